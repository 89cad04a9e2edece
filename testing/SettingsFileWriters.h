#pragma once
// Another program writing a shared settings file while the program under test does, in one of the
// two ways programs write files: in place (the file opened, read, cut, its first half written, a
// pause, the rest) or replaced (read, written beside, then renamed over it). It keeps one line of its own, "count=<n>" in
// a group of its own, counting up from its own memory, and changes nothing else: each turn it reads
// the file, puts its next count in place of its line and writes the result. Before each write it
// looks for the texts the test names as kept and for its own last count, and notes what it missed,
// without putting anything back. Writers given the same turns mutex take turns with each other.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class SettingsFileWriter {
public:
    enum class Way { InPlace, Replacing };

    /// Starts writing at once. `group` is the header of its line's group ("[Editor]"), which the file
    /// holds with "count=0" under it; `pause` is the time between its turns and, in place, between
    /// the two halves.
    SettingsFileWriter(std::filesystem::path file, Way way, std::string group, std::vector<std::string> kept,
                       std::mutex& turns, std::chrono::milliseconds pause);
    ~SettingsFileWriter();
    SettingsFileWriter(const SettingsFileWriter&) = delete;
    SettingsFileWriter& operator=(const SettingsFileWriter&) = delete;

    /// Ends the writing after the turn under way.
    void stop();
    /// The line it wrote last ("[Editor]\ncount=17\n").
    std::string lastLines() const;
    int writes() const;
    /// What it missed at its reads, one text each: a kept text gone, its group gone.
    std::vector<std::string> losses() const;
    /// How often it found an older count than its last: a write of its that another writer undid.
    int rollbacks() const;

private:
    void run();
    void writeInPlace(int descriptor, const std::string& text) const;
    void replace(const std::string& text) const;

    const std::filesystem::path file_;
    const Way way_;
    const std::string group_;
    const std::vector<std::string> kept_;
    std::mutex& turns_;
    const std::chrono::milliseconds pause_;

    mutable std::mutex mutex_;
    int count_ = 0;
    int writes_ = 0;
    int rollbacks_ = 0;
    std::vector<std::string> losses_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace testing_support
