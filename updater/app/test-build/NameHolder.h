#pragma once
// Test support only: another program that holds the install's files, as a virus scanner does that
// opens each new name as it appears, or a program that keeps a file open. It lives in the watched
// run of ORVupdater.exe (test-build/KillableUpdaterMain.cpp) and looks for new names at each step
// a move announces (updater/install/CrashPointObserver.h), so that what it holds, and when, is the same in
// every run. The layer's share modes hold between handles of one process as between processes.
//
//   ORV_TEST_HOLD_NAMES=<folder>     the folder whose files are held (its "logs", "config",
//                                    "download", "prefetch" and "locks" folders left out)
//   ORV_TEST_HOLD_SUFFIX=<text>      only files whose path ends so (all when absent)
//   ORV_TEST_HOLD_FROM_STEP=<step>   from the first point of that step on (from the first when absent)
//   ORV_TEST_HOLD_MS=<ms>            how long each is held, counted from its open (0 or absent: until
//                                    the run ends)
//   ORV_TEST_HOLD_SHARE=<bits>       the share mode of the holds (FILE_SHARE_* bits; absent: reading
//                                    and writing shared, deletion not)
//   ORV_TEST_HOLD_NEW_ONLY=1         only files that were not there at the first step held
//
// Each file (a name and the file it names) is held once; a name whose open is refused (the updater
// holds the file for deletion) is tried again at the next step. Each file held is logged as "The
// test holds '<path>'." (information).

#include "logging/LogTemplate.h"
#include "oslayer/files/FileHandles.h"
#include "oslayer/Handles.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_build {

class NameHolder {
public:
    /// Set up from the environment; does nothing when ORV_TEST_HOLD_NAMES is absent.
    NameHolder()
    {
        folder_ = value("ORV_TEST_HOLD_NAMES");
        suffix_ = value("ORV_TEST_HOLD_SUFFIX");
        fromStep_ = value("ORV_TEST_HOLD_FROM_STEP");
        const std::string milliseconds = value("ORV_TEST_HOLD_MS");
        holdFor_ = std::chrono::milliseconds(milliseconds.empty() ? 0 : std::stol(milliseconds));
        const std::string share = value("ORV_TEST_HOLD_SHARE");
        share_ = share.empty() ? oslayer::FILE_SHARE_READ | oslayer::FILE_SHARE_WRITE
                               : static_cast<std::uint32_t>(std::stoul(share, nullptr, 0));
        started_ = fromStep_.empty();
        newOnly_ = value("ORV_TEST_HOLD_NEW_ONLY") == "1";
        if (!folder_.empty() && holdFor_.count() > 0) {
            releaser_ = std::thread([this] { releaseInTime(); });
        }
    }

    ~NameHolder()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        if (releaser_.joinable()) {
            releaser_.join();
        }
        for (const auto& [until, handle] : held_) {
            oslayer::closeHandle(handle);
        }
    }

    NameHolder(const NameHolder&) = delete;
    NameHolder& operator=(const NameHolder&) = delete;

    /// Called at each step of a move: holds the files not held before.
    void step(const std::string& name)
    {
        if (folder_.empty()) {
            return;
        }
        started_ = started_ || name == fromStep_;
        if (!started_) {
            return;
        }
        namespace fs = std::filesystem;
        std::error_code error;
        for (fs::recursive_directory_iterator entry(folder_, error), end; !error && entry != end;
             entry.increment(error)) {
            const fs::path relative = entry->path().lexically_relative(folder_);
            const std::string top = relative.begin()->string();
            if (entry.depth() == 0 && (top == "logs" || top == "config" || top == "download" || top == "prefetch" ||
                                       top == "locks")) {
                entry.disable_recursion_pending();
                continue;
            }
            const std::string path = entry->path().string();
            struct stat information {};
            if (::lstat(path.c_str(), &information) != 0 || !S_ISREG(information.st_mode) ||
                path.size() < suffix_.size() || path.compare(path.size() - suffix_.size(), suffix_.size(), suffix_) != 0) {
                continue;
            }
            const auto identity = std::make_pair(path, static_cast<unsigned long long>(information.st_ino));
            if (done_.count(identity) != 0) {
                continue;
            }
            if (newOnly_ && !scanned_) {
                done_.insert(identity);
                continue;
            }
            const oslayer::Handle handle = oslayer::createFile(path, oslayer::GENERIC_READ, share_,
                                                               oslayer::OPEN_EXISTING,
                                                               oslayer::FILE_FLAG_OPEN_REPARSE_POINT);
            if (handle == oslayer::INVALID_HANDLE_VALUE) {
                continue;
            }
            done_.insert(identity);
            holvex::logging::logInformation("The test holds '{}'.", path);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                held_.emplace_back(std::chrono::steady_clock::now() + holdFor_, handle);
            }
            changed_.notify_all();
        }
        scanned_ = true;
    }

private:
    static std::string value(const char* name)
    {
        const char* text = std::getenv(name);
        return text ? text : "";
    }

    /// Closes each hold when its time is up, whether or not the run announces steps meanwhile.
    void releaseInTime()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ending_) {
            const auto now = std::chrono::steady_clock::now();
            auto next = now + std::chrono::hours(1);
            for (auto hold = held_.begin(); hold != held_.end();) {
                if (hold->first <= now) {
                    oslayer::closeHandle(hold->second);
                    hold = held_.erase(hold);
                } else {
                    next = std::min(next, hold->first);
                    ++hold;
                }
            }
            changed_.wait_until(lock, next);
        }
    }

    std::string folder_;
    std::string suffix_;
    std::string fromStep_;
    std::chrono::milliseconds holdFor_{0};
    std::uint32_t share_ = 0;
    bool started_ = false;
    bool newOnly_ = false;
    bool scanned_ = false;
    std::set<std::pair<std::string, unsigned long long>> done_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ending_ = false;
    std::vector<std::pair<std::chrono::steady_clock::time_point, oslayer::Handle>> held_;
    std::thread releaser_;
};

} // namespace test_build
