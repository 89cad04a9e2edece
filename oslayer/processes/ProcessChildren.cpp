// The processes this process started: their exit state by id, and the waiter that records each one's end.

#include "oslayer/processes/ProcessChildrenInternal.h"

#include "oslayer/processes/ProcessTableInternal.h"

#include <cerrno>
#include <cstdint>

#include <signal.h>
#include <sys/wait.h>

namespace oslayer {

namespace {

/// The exit code that a process's end reads as, from what waitid tells of it.
std::uint32_t exitCodeFromEnd(const siginfo_t& end)
{
    if (end.si_code == CLD_EXITED) {
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(end.si_status)));
    }
    if (end.si_code == CLD_KILLED || end.si_code == CLD_DUMPED) {
        return 128u + static_cast<std::uint32_t>(end.si_status);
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

void reapChild(pid_t pid, ChildState& child)
{
    if (child.reaped) {
        return;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.reaped = true;
}

/// Waits for a started process to end and records its exit state, under the state's lock. While a
/// handle names the process it stays a zombie, which keeps its id from being given to another
/// process, as an open handle keeps a process's id on Windows; the last handle's close reaps it.
void watchChild(pid_t pid, std::shared_ptr<internals::ChildState> child)
{
    siginfo_t end{};
    int result = 0;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(pid), &end, WEXITED | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    // Its times while it is still there to be asked, as a zombie.
    const auto stat = readProcStat(std::to_string(pid));
    const FileTime exitTime = currentFileTime();
    std::lock_guard<std::mutex> lock(child->mutex);
    if (stat) {
        child->creationTime = creationTimeOf(*stat);
    }
    child->exitTime = exitTime;
    child->exited = true;
    child->exitCode = result == 0 ? exitCodeFromEnd(end) : 0;
    if (child->terminateCode && result == 0 && end.si_code == CLD_KILLED && end.si_status == SIGKILL) {
        child->exitCode = *child->terminateCode;
    }
    if (child->openObjects == 0) {
        reapChild(pid, *child);
    }
    child->ended.notify_all();
}

} // namespace internals

} // namespace oslayer
