// The processes this process started: their exit state by id, and the waiter that reaps each one.

#include "oslayer/processes/ProcessChildrenInternal.h"

#include "oslayer/processes/ProcessTableInternal.h"

#include <cerrno>
#include <cstdint>

#include <signal.h>
#include <sys/wait.h>

namespace oslayer {

namespace {

std::uint32_t exitCodeFromStatus(int status)
{
    if (WIFEXITED(status)) {
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(WEXITSTATUS(status))));
    }
    if (WIFSIGNALED(status)) {
        return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    }
    return 0;
}

} // namespace

namespace internals {

// Started processes by id. An entry stays after the process ended until its exit code was asked
// for, so that the code can still be had by id once every handle is closed.
std::mutex childrenMutex;

std::unordered_map<ProcessId, std::shared_ptr<internals::ChildState>>& children()
{
    static std::unordered_map<ProcessId, std::shared_ptr<internals::ChildState>> table;
    return table;
}

std::shared_ptr<internals::ChildState> findChild(ProcessId processId)
{
    std::lock_guard<std::mutex> lock(childrenMutex);
    const auto found = children().find(processId);
    return found == children().end() ? nullptr : found->second;
}

/// Drops the entry of a started process, when it still is this state.
void forgetChild(ProcessId processId, const std::shared_ptr<internals::ChildState>& child)
{
    std::lock_guard<std::mutex> lock(childrenMutex);
    const auto found = children().find(processId);
    if (found != children().end() && found->second == child) {
        children().erase(found);
    }
}

bool childExited(internals::ChildState& child)
{
    std::lock_guard<std::mutex> lock(child.mutex);
    return child.exited;
}

/// Waits for a started process to end, records its exit code and only then reaps it, under the
/// state's lock: until the record is made the process stays a zombie, so its id cannot be reused
/// while terminateProcess may still signal it.
void watchChild(pid_t pid, std::shared_ptr<internals::ChildState> child)
{
    siginfo_t info{};
    int result = 0;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    // Its times while it is still there to be asked, as a zombie.
    const auto stat = readProcStat(std::to_string(pid));
    const FileTime exitTime = currentFileTime();
    std::lock_guard<std::mutex> lock(child->mutex);
    if (stat) {
        child->creationTime = creationTimeOf(*stat);
    }
    child->exitTime = exitTime;
    int status = 0;
    pid_t reaped = 0;
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    child->exited = true;
    child->exitCode = reaped == pid ? exitCodeFromStatus(status) : 0;
    if (child->terminateCode && reaped == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        child->exitCode = *child->terminateCode;
    }
    child->ended.notify_all();
}

} // namespace internals

} // namespace oslayer
