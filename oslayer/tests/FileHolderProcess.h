#pragma once
// orv-file-holder (oslayer/holder/FileHolder.cpp) in a process of its own: one file call of the
// layer done there, its answers read here, and an open it made held until it is let go.

#include "oslayer/WinError.h"

#include <csignal>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace oslayer_tests {

/// orv-file-holder doing one call in a process of its own; an open it made is held until finish().
class OtherProcess {
public:
    explicit OtherProcess(const std::vector<std::string>& arguments)
    {
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        std::vector<std::string> words{ORV_FILE_HOLDER};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        const int error = ::posix_spawn(&pid_, ORV_FILE_HOLDER, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        output_ = ::fdopen(output[0], "r");
        if (error != 0) {
            throw std::runtime_error("cannot start orv-file-holder");
        }
    }
    ~OtherProcess() { finish(); }
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;

    /// The last error its call answered, 0 when it succeeded.
    oslayer::ErrorCode result()
    {
        const auto value = nextNumber();
        if (!value) {
            throw std::runtime_error("orv-file-holder answered nothing");
        }
        return *value;
    }

    /// The next number it wrote, or nothing once it ended.
    std::optional<unsigned> nextNumber()
    {
        unsigned value = 0;
        if (output_ == nullptr || std::fscanf(output_, "%u", &value) != 1) {
            return std::nullopt;
        }
        return value;
    }

    /// Lets go of what it holds and waits for its end.
    void finish()
    {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
        waitForEnd();
    }

    /// Ends it at once, as a crash would.
    void kill()
    {
        ::kill(pid_, SIGKILL);
        waitForEnd();
    }

private:
    void waitForEnd()
    {
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (output_ != nullptr) {
            std::fclose(output_);
            output_ = nullptr;
        }
    }

    pid_t pid_ = -1;
    int input_ = -1;
    std::FILE* output_ = nullptr;
};

/// The last error of one call done in another process.
inline oslayer::ErrorCode inOtherProcess(const std::vector<std::string>& arguments)
{
    OtherProcess other(arguments);
    return other.result();
}

} // namespace oslayer_tests
