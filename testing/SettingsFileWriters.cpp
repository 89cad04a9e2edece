/*
 * Plays a second program that keeps rewriting one settings file from its own thread and records
 * what it finds missing or undone. The constructor starts run(), which repeats a turn until
 * stop(): read the whole file, look for the kept texts and its own count, write the text back with
 * the next count. Two mutexes are taken in a fixed order: turns_, which writers can share, then
 * mutex_, which guards the counts and losses the getters return.
 */
#include "testing/SettingsFileWriters.h"

#include "testing/FileContents.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

namespace {

void writeAll(int descriptor, const char* bytes, std::size_t length)
{
    // write() may take fewer bytes than offered, so the rest is offered again from where it
    // stopped.
    while (length > 0) {
        const ssize_t written = ::write(descriptor, bytes, length);
        if (written <= 0) {
            throw std::runtime_error("an in-place write failed");
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
}

std::string readAll(int descriptor)
{
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(descriptor, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

} // namespace

// thread_ is declared last in the class, so everything run() uses is built before the thread
// starts.
SettingsFileWriter::SettingsFileWriter(std::filesystem::path file, Way way, std::string group,
                                       std::vector<std::string> kept, std::mutex& turns,
                                       std::chrono::milliseconds pause)
    : file_(std::move(file)), way_(way), group_(std::move(group)), kept_(std::move(kept)), turns_(turns), pause_(pause),
      thread_([this] { run(); })
{
}

SettingsFileWriter::~SettingsFileWriter()
{
    stop();
}

void SettingsFileWriter::stop()
{
    // run() tests the flag between turns, so the join also waits out the sleep after a turn. A
    // second call finds nothing left to join.
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string SettingsFileWriter::lastLines() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return group_ + "\ncount=" + std::to_string(count_) + "\n";
}

int SettingsFileWriter::writes() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

std::vector<std::string> SettingsFileWriter::losses() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return losses_;
}

int SettingsFileWriter::rollbacks() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return rollbacks_;
}

void SettingsFileWriter::run()
{
    const std::string line = group_ + "\ncount=";
    while (!stopping_) {
        {
            const std::lock_guard<std::mutex> turn(turns_);
            // In place, the file is read through the handle it is written through.
            const int descriptor = way_ == Way::InPlace ? ::open(file_.c_str(), O_RDWR | O_CLOEXEC) : -1;
            if (way_ == Way::InPlace && descriptor < 0) {
                throw std::runtime_error("cannot open " + file_.string() + " to write it in place");
            }
            std::string text = way_ == Way::InPlace ? readAll(descriptor) : readFile(file_);
            // Held to the end of the turn, the pause in writeInPlace() included, so a getter
            // called meanwhile waits.
            const std::lock_guard<std::mutex> lock(mutex_);
            for (const std::string& kept : kept_) {
                if (text.find(kept) == std::string::npos) {
                    losses_.push_back(kept);
                }
            }
            const std::size_t at = text.find(line);
            if (at == std::string::npos) {
                losses_.push_back(group_);
            } else {
                // In "[Editor]\ncount=17\n" the digits 17 lie between number and end; with count_
                // at 17 they become 18. Had 15 stood there, that would count as a rollback and 18
                // would be written all the same.
                const std::size_t number = at + line.size();
                const std::size_t end = text.find('\n', number);
                if (text.substr(number, end - number) != std::to_string(count_)) {
                    ++rollbacks_;
                }
                text.replace(number, end - number, std::to_string(count_ + 1));
                if (way_ == Way::InPlace) {
                    writeInPlace(descriptor, text);
                } else {
                    replace(text);
                }
                ++count_;
                ++writes_;
            }
            if (descriptor >= 0) {
                ::close(descriptor);
            }
        }
        std::this_thread::sleep_for(pause_);
    }
}

void SettingsFileWriter::writeInPlace(int descriptor, const std::string& text) const
{
    // readAll() left the offset at the old end; writing from there after the cut would put zero
    // bytes in front.
    if (::ftruncate(descriptor, 0) != 0 || ::lseek(descriptor, 0, SEEK_SET) != 0) {
        throw std::runtime_error("cannot cut " + file_.string());
    }
    const std::size_t half = text.size() / 2;
    writeAll(descriptor, text.data(), half);
    std::this_thread::sleep_for(pause_);
    writeAll(descriptor, text.data() + half, text.size() - half);
}

void SettingsFileWriter::replace(const std::string& text) const
{
    // Same folder, so the rename stays within one file system and swaps the file in one step.
    const std::filesystem::path beside = file_.string() + ".theirs";
    writeFile(beside, text);
    std::filesystem::rename(beside, file_);
}

} // namespace testing_support
