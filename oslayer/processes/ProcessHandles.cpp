// Process handles: opening a process by id, what a handle tells (id, exit code, program path),
// waiting for a process to end, and ending it.

#include "oslayer/processes/Processes.h"
#include "oslayer/processes/ProcessHandlesInternal.h"

#include "oslayer/security/Accounts.h"
#include "oslayer/processes/ProcessChildrenInternal.h"
#include "oslayer/processes/ProcessTableInternal.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace oslayer {

using internals::childExited;
using internals::creationTimeOf;
using internals::currentProcessElevated;
using internals::findChild;
using internals::findRecord;
using internals::forgetChild;
using internals::hostProcess;
using internals::procExecutable;
using internals::readProcStat;
using internals::ticksToFileTime;

namespace {

/// Either right lets a handle ask about its process.
constexpr std::uint32_t queryRights = PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION;

/// Whether the stat line is of the process the handle was opened on: its start in clock ticks since
/// boot tells it from a later process given its id. (A creation time worked out anew from the boot
/// time would not: the kernel moves that when the wall clock is set.)
bool isOpenedProcess(const internals::ProcessObject& object, const internals::ProcStat& stat)
{
    if (object.startTicks() != 0) {
        return stat.startTicks == object.startTicks();
    }
    return object.record().creationTime != 0 && creationTimeOf(stat) == object.record().creationTime;
}

/// Whether the host process a handle was opened on still runs. A process given its id after it
/// ended is another one, which a Windows handle never reaches.
bool openedProcessRuns(const internals::ProcessObject& object)
{
    const ProcessRecord& opened = object.record();
    if (object.startTicks() == 0 && opened.creationTime == 0) {
        return hostProcess(opened.processId).has_value();
    }
    const auto stat = readProcStat(std::to_string(opened.processId));
    return stat && stat->state != 'Z' && stat->state != 'X' && isOpenedProcess(object, *stat);
}

} // namespace

namespace internals {

ProcessObject::ProcessObject(ProcessRecord record, std::uint32_t grantedAccess, bool seeded,
                             std::shared_ptr<ChildState> child, std::uint64_t startTicks)
    : record_(std::move(record)), grantedAccess_(grantedAccess), seeded_(seeded), child_(std::move(child)),
      startTicks_(startTicks)
{
    if (child_ != nullptr) {
        std::lock_guard<std::mutex> lock(child_->mutex);
        ++child_->openObjects;
    }
}

ProcessObject::~ProcessObject()
{
    if (child_ == nullptr) {
        return;
    }
    bool letGo = false;
    {
        std::lock_guard<std::mutex> lock(child_->mutex);
        if (--child_->openObjects == 0 && child_->exited) {
            reapChild(static_cast<pid_t>(record_.processId), *child_);
        }
        letGo = child_->openObjects == 0 && child_->exited && child_->exitCodeAsked;
    }
    if (letGo) {
        forgetChild(record_.processId, child_);
    }
}

std::shared_ptr<ProcessObject> processObject(Handle process)
{
    if (process == getCurrentProcess()) {
        ProcessRecord self;
        self.processId = getCurrentProcessId();
        self.parentProcessId = static_cast<ProcessId>(::getppid());
        self.sessionId = hostConsoleSession;
        self.userSid = currentUserSid();
        self.elevated = currentProcessElevated();
        if (auto host = hostProcess(self.processId)) {
            self.exeFile = host->exeFile;
            self.creationTime = host->creationTime;
        }
        return std::make_shared<ProcessObject>(std::move(self), PROCESS_ALL_ACCESS, false, nullptr);
    }
    return lookupHandleAs<ProcessObject>(process);
}

std::shared_ptr<ProcessObject> processObjectWithAccess(Handle process, std::uint32_t rights)
{
    auto object = processObject(process);
    if (object != nullptr && (object->grantedAccess() & rights) == 0) {
        setLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return object;
}

std::uint32_t pollUntil(std::uint32_t milliseconds, const std::function<std::optional<std::uint32_t>()>& check)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (const auto result = check()) {
            return *result;
        }
        if (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline) {
            return WAIT_TIMEOUT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace internals

Handle openProcess(std::uint32_t desiredAccess, bool, ProcessId processId) noexcept
{
    try {
        bool seeded = false;
        // Whether a started process had ended is asked before the host is: a process that ends
        // during the look is seen by it as it ends, not as another process with its id.
        auto child = findChild(processId);
        const bool endedBeforeTheLook = child != nullptr && childExited(*child);
        std::uint64_t startTicks = 0;
        auto record = findRecord(processId, seeded, &startTicks);
        if (seeded) {
            child = nullptr;
        }
        if (child != nullptr && record) {
            if (endedBeforeTheLook) {
                // The started process ended and its id now belongs to another process.
                forgetChild(processId, child);
                child = nullptr;
            } else if (childExited(*child)) {
                // The look saw the started process itself as it ended: its exit state answers.
                record.reset();
            }
        }
        if (!record && child == nullptr) {
            setLastError(ERROR_INVALID_PARAMETER);
            return NULL_HANDLE;
        }
        if (!record) {
            // A started process that has ended (or is ending) is still known through its exit state.
            record = ProcessRecord{};
            record->processId = processId;
            record->parentProcessId = getCurrentProcessId();
            record->exeFile = std::filesystem::path(child->imagePath).filename().string();
            record->userSid = currentUserSid();
            const std::lock_guard<std::mutex> lock(child->mutex);
            record->creationTime = child->creationTime;
        }
        if (child != nullptr) {
            record->elevated = child->elevated;
        }
        if (const ErrorCode failure = internals::seededFailure(*record, "openProcess")) {
            setLastError(failure);
            return NULL_HANDLE;
        }
        if (!seeded && child == nullptr && !record->userSid.empty() && record->userSid != currentUserSid()
            && !currentProcessElevated()) {
            setLastError(ERROR_ACCESS_DENIED);
            return NULL_HANDLE;
        }
        const std::uint32_t granted = (desiredAccess & MAXIMUM_ALLOWED) != 0 ? PROCESS_ALL_ACCESS : desiredAccess;
        return insertHandle(
            std::make_shared<internals::ProcessObject>(std::move(*record), granted, seeded, child, seeded ? 0 : startTicks));
    } catch (...) {
        setLastError(ERROR_INVALID_DATA);
        return NULL_HANDLE;
    }
}

Handle getCurrentProcess() noexcept
{
    return INVALID_HANDLE_VALUE;
}

ProcessId getCurrentProcessId() noexcept
{
    return static_cast<ProcessId>(::getpid());
}

ProcessId getProcessId(Handle process) noexcept
{
    try {
        const auto object = internals::processObject(process);
        return object == nullptr ? 0 : object->record().processId;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

bool getExitCodeProcess(Handle process, std::uint32_t& exitCode) noexcept
{
    try {
        const auto object = internals::processObjectWithAccess(process, queryRights);
        if (object == nullptr) {
            return false;
        }
        if (const auto& child = object->child()) {
            std::unique_lock<std::mutex> lock(child->mutex);
            if (!child->exited && !hostProcess(object->record().processId)) {
                // A zombie has ended: its waiter is about to record the code.
                child->ended.wait_for(lock, std::chrono::seconds(5), [&] { return child->exited; });
            }
            exitCode = child->exited ? child->exitCode : STILL_ACTIVE;
            // Let go once the last handle closes (this one is still open).
            child->exitCodeAsked = child->exitCodeAsked || child->exited;
            return true;
        }
        if (object->seeded() || process == getCurrentProcess() || openedProcessRuns(*object)) {
            exitCode = STILL_ACTIVE;
            return true;
        }
        setLastError(ERROR_NOT_SUPPORTED);
        return false;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

std::uint32_t waitForSingleObject(Handle handle, std::uint32_t milliseconds) noexcept
{
    try {
        const auto object = internals::processObjectWithAccess(handle, SYNCHRONIZE);
        if (object == nullptr) {
            return WAIT_FAILED;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        if (const auto& child = object->child()) {
            std::unique_lock<std::mutex> lock(child->mutex);
            if (milliseconds == INFINITE) {
                child->ended.wait(lock, [&] { return child->exited; });
                return WAIT_OBJECT_0;
            }
            return child->ended.wait_until(lock, deadline, [&] { return child->exited; }) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        }
        // Another process: watched through /proc. Seeded processes and this one never end.
        const bool endless = object->seeded() || handle == getCurrentProcess();
        return internals::pollUntil(milliseconds, [&]() -> std::optional<std::uint32_t> {
            if (!endless && !openedProcessRuns(*object)) {
                return WAIT_OBJECT_0;
            }
            return std::nullopt;
        });
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return WAIT_FAILED;
    }
}

std::uint32_t getModuleFileName(std::string& path) noexcept
{
    try {
        ErrorCode error = ERROR_SUCCESS;
        const auto executable = procExecutable("self", error);
        if (!executable) {
            setLastError(error);
            return 0;
        }
        path = *executable;
        return static_cast<std::uint32_t>(path.size());
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

bool queryFullProcessImageName(Handle process, std::string& path) noexcept
{
    try {
        const auto object = internals::processObjectWithAccess(process, queryRights);
        if (object == nullptr) {
            return false;
        }
        if (object->seeded()) {
            setLastError(ERROR_NOT_SUPPORTED);
            return false;
        }
        const bool self = process == getCurrentProcess();
        const std::string entry = self ? "self" : std::to_string(object->record().processId);
        ErrorCode error = ERROR_SUCCESS;
        auto executable = procExecutable(entry, error);
        // Looked at after the path is read: a process given the id since has a path of its own.
        if (executable && !self && !object->child() && !openedProcessRuns(*object)) {
            executable.reset();
            error = ERROR_INVALID_PARAMETER; // gone, as for an id that names no process
        }
        if (executable) {
            path = std::move(*executable);
            return true;
        }
        if (const auto& child = object->child()) {
            path = child->imagePath;
            return true;
        }
        setLastError(error == ERROR_INVALID_PARAMETER ? ERROR_ACCESS_DENIED : error);
        return false;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool getProcessTimes(Handle process, FileTime& creationTime, FileTime& exitTime, FileTime& kernelTime,
                     FileTime& userTime) noexcept
{
    try {
        const auto object = internals::processObjectWithAccess(process, queryRights);
        if (object == nullptr) {
            return false;
        }
        const ProcessRecord& record = object->record();
        exitTime = 0;
        kernelTime = 0;
        userTime = 0;
        if (object->seeded()) {
            creationTime = record.creationTime;
            return true;
        }
        // Running, and still the process the handle was opened for: its start tells.
        const bool self = process == getCurrentProcess();
        const auto stat = readProcStat(self ? "self" : std::to_string(record.processId));
        // A started process keeps its id while a handle names it; another is asked whether it is
        // still the one opened.
        if (stat && stat->state != 'Z' && stat->state != 'X'
            && (self || object->child() != nullptr || isOpenedProcess(*object, *stat))) {
            creationTime = record.creationTime;
            kernelTime = ticksToFileTime(stat->kernelTicks);
            userTime = ticksToFileTime(stat->userTicks);
            return true;
        }
        if (const auto& child = object->child()) {
            std::unique_lock<std::mutex> lock(child->mutex);
            // A zombie has ended: its waiter is about to note its times.
            child->ended.wait_for(lock, std::chrono::seconds(5), [&] { return child->exited; });
            if (child->exited) {
                creationTime = child->creationTime;
                exitTime = child->exitTime;
                return true;
            }
        }
        setLastError(ERROR_NOT_SUPPORTED);
        return false;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool terminateProcess(Handle process, std::uint32_t exitCode) noexcept
{
    try {
        const auto object = internals::processObjectWithAccess(process, PROCESS_TERMINATE);
        if (object == nullptr) {
            return false;
        }
        if (object->seeded()) {
            setLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        const pid_t pid = static_cast<pid_t>(object->record().processId);
        if (const auto& child = object->child()) {
            // Under the state's lock a process not marked ended is not reaped (it is reaped only
            // under this lock, once ended), so the id still names it.
            std::lock_guard<std::mutex> lock(child->mutex);
            if (child->exited) {
                setLastError(ERROR_ACCESS_DENIED);
                return false;
            }
            if (::kill(pid, SIGKILL) != 0) {
                setLastError(fromErrno(errno));
                return false;
            }
            child->terminateCode = exitCode;
            return true;
        }
        if (process == getCurrentProcess()) {
            std::_Exit(static_cast<int>(exitCode));
        }
        // Only the process the handle was opened on: one that ended since and whose id another
        // process was given is gone for the handle (its start tells them apart).
        const bool sent = internals::signalKnownProcess(object->record().processId, SIGKILL,
                                                        [&object] { return openedProcessRuns(*object); });
        if (!sent) {
            setLastError(errno == ESRCH ? ERROR_ACCESS_DENIED : fromErrno(errno));
            return false;
        }
        return true;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

} // namespace oslayer
