#pragma once
// A file that keeps turning into a pipe nobody writes to and back: the bytes it should hold and a
// FIFO are renamed over its path in turn, every few dozen microseconds, while the object lives. A
// reader that checks the path and opens it later meets the pipe at its open sooner or later, and
// blocks there for good; a reader that opens once and checks what it opened never does.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testing_support {

class PipeSwapper {
public:
    PipeSwapper(std::filesystem::path file, std::string content)
        : file_(std::move(file)), content_(std::move(content)), thread_([this] { swap(); })
    {
    }

    /// Stops swapping and leaves the file holding its bytes. A reader still blocked on a pipe is
    /// released first (the pipes get a writer), so that a failing test ends.
    ~PipeSwapper()
    {
        stop_ = true;
        thread_.join();
        placeFile();
    }

    PipeSwapper(const PipeSwapper&) = delete;
    PipeSwapper& operator=(const PipeSwapper&) = delete;

    /// How many times the path has turned into a pipe.
    int pipes() const { return pipes_.load(); }

    /// Whether a reader that has made `attempts` reads, `whole` of them whole, goes on: a hundred
    /// reads across twenty pipes at least, and until one read is whole (for up to 10 s), since on a
    /// loaded machine the swapper may sleep through a hundred quick refusals of one pipe.
    bool keepReading(int attempts, int whole) const
    {
        return attempts < 100 || pipes() < 20
               || (whole == 0 && std::chrono::steady_clock::now() - started_ < std::chrono::seconds(10));
    }

    /// Gives the pipe a writer and ends it at once, releasing a reader blocked on it.
    void releaseReaders()
    {
        const int writer = ::open(pipeName().c_str(), O_RDWR | O_NONBLOCK);
        if (writer >= 0) {
            ::close(writer);
        }
    }

    /// Whether the work ends within the limit. A work still blocked then is released (the pipe gets
    /// writers) until it ends, so that a failing test ends too.
    template <typename Result>
    bool endsWithin(std::future<Result>& work, std::chrono::milliseconds limit)
    {
        const bool inTime = work.wait_for(limit) == std::future_status::ready;
        while (work.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            releaseReaders();
        }
        return inTime;
    }

private:
    std::string pipeName() const { return file_.string() + ".pipe"; }

    void placeFile()
    {
        const std::filesystem::path next = file_.string() + ".next";
        std::ofstream(next, std::ios::binary) << content_;
        std::error_code ignored;
        std::filesystem::rename(next, file_, ignored);
    }

    void swap()
    {
        // One pipe, linked in again each time under the file's name: it keeps a name of its own,
        // by which releaseReaders reaches it.
        ::mkfifo(pipeName().c_str(), 0600);
        const std::string linked = file_.string() + ".link";
        while (!stop_) {
            placeFile();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            ::unlink(linked.c_str());
            if (::link(pipeName().c_str(), linked.c_str()) == 0) {
                std::error_code ignored;
                std::filesystem::rename(linked, file_, ignored);
                ++pipes_;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::filesystem::path file_;
    std::string content_;
    std::atomic<bool> stop_{false};
    std::atomic<int> pipes_{0};
    std::thread thread_;
};

} // namespace testing_support
