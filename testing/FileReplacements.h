#pragma once
// Counts how often a file is written whole, by watching its folder for files moved over it (the
// durable writer and the settings class replace a file so) and for the file closed after a write.

#include <sys/inotify.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testing_support {

class FileReplacements {
public:
    explicit FileReplacements(const std::filesystem::path& file)
        : name_(file.filename().string()), watcher_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (watcher_ < 0 || ::inotify_add_watch(watcher_, file.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
            throw std::runtime_error("cannot watch the folder of " + file.string());
        }
    }
    ~FileReplacements() { ::close(watcher_); }
    FileReplacements(const FileReplacements&) = delete;
    FileReplacements& operator=(const FileReplacements&) = delete;

    /// The writes seen since the watch began.
    int count()
    {
        alignas(inotify_event) char events[64 * 1024];
        for (ssize_t length; (length = ::read(watcher_, events, sizeof events)) > 0;) {
            for (std::size_t at = 0; at < static_cast<std::size_t>(length);) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->len > 0 && name_ == event->name) {
                    ++count_;
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
        return count_;
    }

private:
    std::string name_;
    int watcher_;
    int count_ = 0;
};

} // namespace testing_support
