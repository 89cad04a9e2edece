/*
 * Answers questions about processes by their id (elevation, program path, identity, whether one
 * runs, its exit code) and starts programs with the desktop shell's token or through the shell's
 * document launch. A query opens its own handle from the id; where a missing process is told apart
 * from other failures, the sign is ERROR_INVALID_PARAMETER from that opening. Elevation answers
 * are shared through one mutex-guarded table. The starts in internals return the id together with
 * the process handle, and their public forms keep just the id. Failures are reported differently:
 * some functions throw, others log or return an empty result.
 */
#include "platform/ProcessQueries.h"

#include "foundation/windows/OperatingSystem.h"
#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "oslayer/security/AccessLists.h"
#include "oslayer/processes/Desktop.h"
#include "oslayer/Memory.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/security/Security.h"
#include "oslayer/processes/Shell.h"

#include <QFileInfo>

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

namespace holvex::process_launching {

using oslayer::getLastError;
using operating_system::UniqueHandle;

namespace {

/// The elevation of the last processes asked, in 256 slots; a slot's time stamp is its last
/// insertion or hit (0: never used).
class ElevationCache {
public:
    std::optional<bool> find(Pid pid)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t slot = 0; slot < slotCount; ++slot) {
            if (entries_[slot] && entries_[slot]->pid == pid) {
                // A hit counts as a use, so the slot becomes the newest and the search in insert
                // sees it as such. This write is why even a lookup needs the lock.
                stamps_[slot] = nextStamp();
                return entries_[slot]->elevated;
            }
        }
        return std::nullopt;
    }

    void insert(Pid pid, bool elevated)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t target = slotCount;
        for (std::size_t slot = 0; slot < slotCount; ++slot) {
            if (entries_[slot] && entries_[slot]->pid == pid) {
                target = slot;
                break;
            }
        }
        if (target == slotCount) {
            // The first slot, from the second on, older than the one before it: the table fills
            // from the front and, once full, is replaced in ring order.
            target = 0;
            // With stamps 10, 20, 0, 0 slot 2 is taken, as 0 < 20; in a full table with 500, 510,
            // 300, 310 it is slot 2 again, as 300 < 510. Stamps that rise to the end, or are all
            // 0, leave the target at slot 0. The search stops at the first drop and does not look
            // for the smallest stamp.
            for (std::size_t slot = 1; slot < slotCount; ++slot) {
                if (stamps_[slot] < stamps_[slot - 1]) {
                    target = slot;
                    break;
                }
            }
        }
        entries_[target] = Entry{pid, elevated};
        stamps_[target] = nextStamp();
    }

    void remove(Pid pid)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t slot = 0; slot < slotCount; ++slot) {
            if (entries_[slot] && entries_[slot]->pid == pid) {
                entries_[slot].reset();
                // The stamp goes back to 0 with the entry, so that the slot counts as older than a
                // used one before it and can be filled again.
                stamps_[slot] = 0;
            }
        }
    }

private:
    static constexpr std::size_t slotCount = 256;
    struct Entry {
        Pid pid;
        bool elevated = false;
    };

    /// Steady-clock nanoseconds, strictly rising so that two insertions never tie.
    std::uint64_t nextStamp()
    {
        // The caller must hold mutex_, since lastStamp_ changes here without a lock of its own. If
        // the clock reads 1000 twice, the stamps are 1000 and 1001, and a third reading of 1000
        // gives 1002.
        const auto now = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
        lastStamp_ = now > lastStamp_ ? now : lastStamp_ + 1;
        return lastStamp_;
    }

    std::mutex mutex_;
    std::array<std::optional<Entry>, slotCount> entries_{};
    std::array<std::uint64_t, slotCount> stamps_{};
    std::uint64_t lastStamp_ = 0;
};

ElevationCache& elevationCache()
{
    static ElevationCache cache;
    return cache;
}

std::uint32_t queryAccess()
{
    // Windows XP does not know the limited right, which came with Vista. Later systems use it
    // because it is granted for more processes, among them elevated ones asked from a caller that
    // is not.
    return operating_system::detectOperatingSystem() == operating_system::OperatingSystem::WinXp
        ? oslayer::PROCESS_QUERY_INFORMATION
        : oslayer::PROCESS_QUERY_LIMITED_INFORMATION;
}

/// The id of a held process handle (0 for none).
Pid pidOf(const UniqueHandle& process)
{
    // A launch can succeed without giving a process handle; the id is then 0 and the system is not
    // asked.
    return Pid(process.isValid() ? oslayer::getProcessId(process.get()) : 0);
}

} // namespace

Pid currentProcessId()
{
    return Pid(oslayer::getCurrentProcessId());
}

bool isProcessElevated(Pid pid)
{
    // The process is opened before the table is consulted, so an id that no longer names a process
    // throws and loses its entry instead of being answered from memory.
    const UniqueHandle process(oslayer::openProcess(queryAccess(), true, pid.value()));
    if (!process.isValid()) {
        const oslayer::ErrorCode error = getLastError();
        if (error == oslayer::ERROR_INVALID_PARAMETER) {
            elevationCache().remove(pid);
            throw NonExistentProcessError(pid, "Will not proceed with process elevation determination.");
        }
        throw ProcessError(fmt::format("Could not open process while getting elevation (PID: {}), error code {}.", pid, error));
    }
    if (const auto cached = elevationCache().find(pid)) {
        return *cached;
    }
    oslayer::Handle tokenHandle = oslayer::NULL_HANDLE;
    if (!oslayer::openProcessToken(process.get(), oslayer::TOKEN_QUERY, tokenHandle)) {
        throw ProcessError(fmt::format("Failed to open a process token during elevation check for process {}, error code {}.",
                                       pid, getLastError()));
    }
    const UniqueHandle token(tokenHandle);
    oslayer::TokenElevationInformation elevation;
    std::uint32_t size = 0;
    if (!oslayer::getTokenInformation(token.get(), oslayer::TokenElevation, &elevation, sizeof elevation, size)) {
        throw ProcessError(fmt::format("Failed to get token elevation information for process {}, error code {}.", pid,
                                       getLastError()));
    }
    const bool elevated = elevation.tokenIsElevated != 0;
    // Stored after both token calls have succeeded, so a failed query leaves no entry and the next
    // call asks again.
    elevationCache().insert(pid, elevated);
    return elevated;
}

bool isCurrentProcessElevated()
{
    // A process keeps its token's elevation for life, so one query is enough. If it throws, the
    // static stays uninitialised and the next call tries again.
    static const bool elevated = isProcessElevated(currentProcessId());
    return elevated;
}

std::string processPath(Pid pid)
{
    const std::uint32_t access = operating_system::isVistaOrLater() ? oslayer::PROCESS_QUERY_LIMITED_INFORMATION
                                                                     : oslayer::PROCESS_QUERY_INFORMATION;
    const UniqueHandle process(oslayer::openProcess(access, false, pid.value()));
    if (!process.isValid()) {
        const oslayer::ErrorCode error = getLastError();
        if (error == oslayer::ERROR_INVALID_PARAMETER) {
            throw NonExistentProcessError(pid, "Will not proceed with process path determination.");
        }
        throw ProcessError(fmt::format("Could not open process while getting path (PID: {}), error code {}.", pid, error));
    }
    std::string path;
    if (!oslayer::queryFullProcessImageName(process.get(), path)) {
        throw ProcessError(fmt::format("Failed to find the valid path for the process: {}. Error: {}", pid, getLastError()));
    }
    return path;
}

namespace {

/// The text of the token's user; empty when it cannot be asked.
std::string tokenUserSid(oslayer::Handle process)
{
    oslayer::Handle opened = oslayer::NULL_HANDLE;
    if (!oslayer::openProcessToken(process, oslayer::TOKEN_QUERY, opened)) {
        return {};
    }
    const UniqueHandle token(opened);
    std::uint32_t size = 0;
    // This call is meant to fail: without a buffer the system reports ERROR_INSUFFICIENT_BUFFER
    // and stores the needed size. Success or another error leaves no usable size.
    if (oslayer::getTokenInformation(token.get(), oslayer::TokenUser, nullptr, 0, size)
        || getLastError() != oslayer::ERROR_INSUFFICIENT_BUFFER) {
        return {};
    }
    std::vector<std::uint8_t> buffer(size);
    if (!oslayer::getTokenInformation(token.get(), oslayer::TokenUser, buffer.data(), size, size)) {
        return {};
    }
    // The SID read below points into buffer, which must therefore outlive the conversion. The
    // converted text is allocated by the system, so it is copied before localFree releases it.
    char* text = nullptr;
    if (!oslayer::convertSidToStringSid(reinterpret_cast<oslayer::TokenUserInformation*>(buffer.data())->user.sid,
                                        text)) {
        return {};
    }
    std::string sid(text);
    oslayer::localFree(text);
    return sid;
}

} // namespace

// The result is complete or empty: path, creation time and user must each be found. Failures,
// exceptions included, are not logged, so a caller cannot tell an ended process from one it may
// not open.
fundamentals::Optional<ProcessIdentity> processIdentity(Pid pid)
{
    try {
        const UniqueHandle process(
            oslayer::openProcess(oslayer::PROCESS_QUERY_LIMITED_INFORMATION, false, pid.value()));
        if (!process.isValid()) {
            return {};
        }
        ProcessIdentity identity;
        oslayer::FileTime exitTime = 0;
        oslayer::FileTime kernelTime = 0;
        oslayer::FileTime userTime = 0;
        // The times last: they tell that the process still ran after its path was asked (an
        // ended one has an exit time, or none of another's that reused its id).
        if (!oslayer::queryFullProcessImageName(process.get(), identity.programPath)
            || !oslayer::getProcessTimes(process.get(), identity.creationTime, exitTime, kernelTime, userTime)
            || exitTime != 0) {
            return {};
        }
        // Asked through the same handle as the path and times, so the three describe one process
        // even if the id is given away later.
        identity.userSid = tokenUserSid(process.get());
        if (identity.userSid.empty()) {
            return {};
        }
        return identity;
    } catch (const std::exception&) {
        return {};
    }
}

bool isProcessRunning(Pid pid)
{
    const UniqueHandle process(oslayer::openProcess(oslayer::PROCESS_QUERY_LIMITED_INFORMATION, false, pid.value()));
    if (!process.isValid()) {
        const oslayer::ErrorCode error = getLastError();
        if (error == oslayer::ERROR_INVALID_PARAMETER) {
            return false;
        }
        logging::logError("Could not open process while getting arguments (PID: {}), error code {}.", pid, error);
        return true;
    }
    // Opening is no proof of running, because an ended process can still be opened while someone
    // holds a handle to it. The exit code decides. Where the system refuses an answer, the
    // branches above and below report the process as running.
    std::uint32_t exitCode = 0;
    if (!oslayer::getExitCodeProcess(process.get(), exitCode)) {
        logging::logError("Could not get process exit code (PID: {}), error code {}.", pid, getLastError());
        return true;
    }
    return exitCode == oslayer::STILL_ACTIVE;
}

const std::string& currentProcessPath()
{
    // Determined at the first call and kept until the program ends, so the returned reference
    // stays valid. A throw leaves it unset for another try.
    static const std::string path = [] {
        std::string found;
        if (oslayer::getModuleFileName(found) == 0) {
            throw ProcessError(fmt::format("Could not get current process path, error code: {}.", getLastError()));
        }
        return found;
    }();
    return path;
}

fundamentals::Optional<std::int32_t> waitForExitCode(Pid pid, std::uint64_t creationTime)
{
    // SYNCHRONIZE is needed for the wait, the query right for the creation time and the exit code.
    const UniqueHandle process(
        oslayer::openProcess(oslayer::SYNCHRONIZE | oslayer::PROCESS_QUERY_LIMITED_INFORMATION, false, pid.value()));
    if (!process.isValid()) {
        logging::logWarning("Failed getting process exit code: error {}; process may have already exited.", getLastError());
        return {};
    }
    // A creationTime of 0 turns the check off. With 500 expected and 900 found, the result is
    // empty; so it is when the time cannot be read, as creationTimeOf then gives 0. The handle
    // held from here on keeps the id from being reused during the wait.
    if (creationTime != 0 && creationTimeOf(process.get()) != creationTime) {
        // The process ended and its id was given to another one, whose end is not its end.
        logging::logWarning("Failed getting process exit code: process {} has ended and its id names another process.",
                            pid);
        return {};
    }
    return internals::waitForExitCode(process);
}

std::uint64_t creationTimeOf(oslayer::Handle process)
{
    oslayer::FileTime created = 0;
    oslayer::FileTime exitTime = 0;
    oslayer::FileTime kernelTime = 0;
    oslayer::FileTime userTime = 0;
    return oslayer::getProcessTimes(process, created, exitTime, kernelTime, userTime) ? created : 0;
}

Pid startWithDesktopShellToken(const std::string& command, const std::string& argumentText,
                               const std::string& initialDirectory)
{
    // The program stands first and in quotes, as programs expect of their command line: C:\My
    // Tools\a.exe with -x becomes "C:\My Tools\a.exe" -x. The argument text goes in as it is, so
    // the caller must have quoted it.
    return internals::startHeldWithDesktopShellToken(command, fmt::format("\"{}\" {}", command, argumentText),
                                                    initialDirectory)
        .pid;
}

Pid launchDocument(const std::string& document, const ProcessArgument& argument, const std::string& workingDirectory)
{
    return internals::launchHeldDocument(document, argument, workingDirectory).pid;
}

// Opens the path's folder, or the nearest parent that can be opened: for C:\a\b\c.txt with b
// missing, the third attempt opens C:\a. Only directories reach the shell, so a file is not run.
// ShellExecute reports success by a value above 32.
void openPath(const std::string& path)
{
    constexpr int attempts = 5;
    QString candidate = QString::fromStdString(path);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const QFileInfo info(candidate);
        if (info.isDir()
            && oslayer::shellExecute(oslayer::NULL_HANDLE, "open", info.absoluteFilePath().toStdString(), "", "",
                                     oslayer::SW_SHOWNORMAL)
                > 32) {
            return;
        }
        candidate = info.absolutePath();
    }
    logging::logWarning("Invalid path passed: '{}'.", logging::outsideText(path));
}

namespace internals {

fundamentals::Optional<std::int32_t> waitForExitCode(const UniqueHandle& process)
{
    if (oslayer::waitForSingleObject(process.get(), oslayer::INFINITE) == oslayer::WAIT_FAILED) {
        logging::logError("Failed waiting for process: error {}.", getLastError());
        return {};
    }
    std::uint32_t exitCode = 0;
    if (!oslayer::getExitCodeProcess(process.get(), exitCode)) {
        logging::logError("Failed getting process exit code: error {}.", getLastError());
        return {};
    }
    // The system's code is unsigned; the cast turns 0xFFFFFFFF into -1, so that negative codes can
    // be matched by SuccessRange::LessThanZero.
    return static_cast<std::int32_t>(exitCode);
}

HeldProcess startHeldWithDesktopShellToken(const std::string& command, const std::string& commandLine,
                                           const std::string& initialDirectory)
{
    oslayer::Handle handle = oslayer::NULL_HANDLE;
    if (!oslayer::openProcessToken(oslayer::getCurrentProcess(), oslayer::TOKEN_ADJUST_PRIVILEGES, handle)) {
        throw ProcessError(fmt::format("OpenProcessToken failed with code {}.", getLastError()));
    }
    const UniqueHandle ownToken(handle);
    oslayer::TokenPrivileges privileges;
    if (!oslayer::lookupPrivilegeValue("", "SeIncreaseQuotaPrivilege", privileges.privileges[0].luid)) {
        throw ProcessError(fmt::format("LookupPrivilegeValueW failed with code {}.", getLastError()));
    }
    privileges.privilegeCount = 1;
    privileges.privileges[0].attributes = oslayer::SE_PRIVILEGE_ENABLED;
    // The call can report success without having enabled the privilege. The last error tells the
    // difference, so it is tested instead of the result, and no other call may come between.
    oslayer::adjustTokenPrivileges(ownToken.get(), false, &privileges, 0, nullptr, nullptr);
    if (getLastError() != oslayer::ERROR_SUCCESS) {
        throw ProcessError(fmt::format("AdjustTokenPrivileges failed with code {}.", getLastError()));
    }

    // The shell window leads to the shell's process id, that to its process and that to its token.
    // Without a running shell there is no token to borrow, and the start fails.
    const oslayer::Window shellWindow = oslayer::getShellWindow();
    if (shellWindow == oslayer::NULL_WINDOW) {
        throw ProcessError("No desktop shell is present.");
    }
    oslayer::ProcessId shellPid = 0;
    oslayer::getWindowThreadProcessId(shellWindow, &shellPid);
    if (shellPid == 0) {
        throw ProcessError("Unable to get PID of desktop shell.");
    }
    const UniqueHandle shell(oslayer::openProcess(oslayer::PROCESS_QUERY_INFORMATION, false, shellPid));
    if (!shell.isValid()) {
        throw ProcessError(fmt::format("Can't open desktop shell process: error code {}.", getLastError()));
    }
    if (!oslayer::openProcessToken(shell.get(), oslayer::TOKEN_DUPLICATE, handle)) {
        throw ProcessError(fmt::format("Can't get process token of desktop shell: error code {}.", getLastError()));
    }
    const UniqueHandle shellToken(handle);
    constexpr std::uint32_t primaryAccess = oslayer::TOKEN_QUERY | oslayer::TOKEN_DUPLICATE | oslayer::TOKEN_ASSIGN_PRIMARY
        | oslayer::TOKEN_ADJUST_DEFAULT | oslayer::TOKEN_ADJUST_SESSIONID;
    // Creating a process takes a primary token, so the shell's token is duplicated as one, with
    // the rights the start needs.
    if (!oslayer::duplicateTokenEx(shellToken.get(), primaryAccess, nullptr, oslayer::SecurityImpersonation,
                                   oslayer::TokenPrimary, handle)) {
        throw ProcessError(fmt::format("Can't get primary token: error code {}.", getLastError()));
    }
    const UniqueHandle primaryToken(handle);
    oslayer::ProcessInformation started;
    if (!oslayer::createProcessWithToken(primaryToken.get(), 0, command, commandLine, 0, nullptr, initialDirectory,
                                         started)) {
        throw ProcessError(fmt::format("CreateProcessWithTokenW failed with code {}.", getLastError()));
    }
    // The process handle passes to the caller; while it is held, the id cannot come to name
    // another process.
    return HeldProcess{Pid(started.processId), UniqueHandle(started.process)};
}

HeldProcess launchHeldDocument(const std::string& document, const ProcessArgument& argument,
                               const std::string& workingDirectory)
{
    const std::string shownArgument = argument.sensitive ? fundamentals::abbreviate(argument.text) : argument.text;
    try {
        oslayer::ShellExecuteInfo info;
        // Asks the system to leave the process handle in info; without it there would be neither
        // an id to return nor a process to wait for.
        info.mask = oslayer::SEE_MASK_NOCLOSEPROCESS;
        info.window = oslayer::NULL_HANDLE;
        info.file = document;
        info.parameters = argument.text;
        info.directory = workingDirectory;
        info.show = oslayer::SW_SHOWNORMAL;
        if (oslayer::shellExecuteEx(info)) {
            UniqueHandle process(info.process);
            // Read before the handle is moved into the result. It is 0 when the shell opened the
            // document without a new process, for instance in a program already running, so a 0 id
            // alone does not prove failure.
            const Pid pid = pidOf(process);
            logging::logInformation("Successfully launched document='{}' with arguments='{}', workingDir='{}'.",
                                    logging::outsideText(document), logging::outsideText(shownArgument),
                                    logging::outsideText(workingDirectory));
            return HeldProcess{pid, std::move(process)};
        }
        logging::logInformation("Failed to launch document='{}' with arguments='{}', workingDir='{}', error code='{}'.",
                                logging::outsideText(document), logging::outsideText(shownArgument),
                                logging::outsideText(workingDirectory), getLastError());
    } catch (const std::exception& error) {
        logging::logError("Failed to launch document='{}': {}", logging::outsideText(document),
                          logging::outsideText(error.what()));
    }
    // Reached after a refused launch or a caught exception, both logged above: callers get id 0
    // and an empty handle, not a throw.
    return HeldProcess{Pid(0), UniqueHandle()};
}

} // namespace internals

} // namespace holvex::process_launching
