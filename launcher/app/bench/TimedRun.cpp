/*
 * Starts a program with its output streams joined in one pipe, splits what arrives into
 * time-stamped lines and stops at the first one containing the marker. Once the program has been
 * spawned, every outcome, be it marker, time-out or end of output, leads to the kill of its
 * process group. That cleanup also collects orphaned helpers, which reach this process only if
 * becomeSubreaper() was called before the run.
 */
#include "launcher/app/bench/TimedRun.h"

#include "testing/Polling.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orv::launcher_bench {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::microseconds since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

/// Kills the whole group and waits until none of it is left (the group's orphans come to this
/// process, a subreaper, and are reaped here too). Bounded: a process stuck in the kernel is left.
void killGroup(pid_t group)
{
    ::kill(-group, SIGKILL);
    testing_support::waitUntil(
        [group] {
            // Reaping comes before the probe because an unreaped zombie still counts as a group
            // member, so kill() would keep succeeding. The -1 collects any child of this process,
            // so a caller cannot keep another child whose exit status it needs.
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return ::kill(-group, 0) != 0 && errno == ESRCH;
        },
        std::chrono::seconds(10));
}

} // namespace

void becomeSubreaper()
{
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

RunResult timeUntilLine(const std::vector<std::string>& command, const std::string& marker,
                        std::chrono::seconds timeout)
{
    RunResult result;
    int output[2];
    // The close-on-exec flag keeps the original descriptors out of the program; only the dup2
    // copies survive. With the write end closed here after the spawn, read() reports the end once
    // the last copy is gone.
    if (::pipe2(output, O_CLOEXEC) != 0) {
        result.failure = std::string("cannot create a pipe: ") + std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's pid, which is why killGroup() can take the
    // pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv;
    for (const std::string& argument : command) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    const Clock::time_point start = Clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(output[1]);
    // posix_spawn returns the error number itself instead of setting errno.
    if (spawned != 0) {
        ::close(output[0]);
        result.failure = "cannot start " + command.front() + ": " + std::strerror(spawned);
        return result;
    }

    std::string pending;
    const Clock::time_point deadline = start + timeout;
    while (!result.reached) {
        // Rounded down to whole milliseconds, so a remainder of 0.9 ms already counts as timed
        // out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result.failure = "the line \"" + marker + "\" did not come within " + std::to_string(timeout.count()) + " s";
            break;
        }
        pollfd readable{output[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;
        }
        char buffer[65536];
        const ssize_t count = ::read(output[0], buffer, sizeof buffer);
        const std::chrono::microseconds arrival = since(start);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            result.failure = "the program ended before the line \"" + marker + "\"";
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
        // Only complete lines are recorded: a read of "a\nb\nc" yields a and b with the same
        // arrival, while c waits in pending for its newline. Lines behind the marker in the same
        // read are still kept, but elapsed stays that of the first match.
        for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            result.lines.push_back({arrival, pending.substr(0, end)});
            pending.erase(0, end + 1);
            if (!result.reached && result.lines.back().text.find(marker) != std::string::npos) {
                result.reached = true;
                result.elapsed = arrival;
            }
        }
    }
    ::close(output[0]);
    killGroup(pid);
    return result;
}

} // namespace orv::launcher_bench
