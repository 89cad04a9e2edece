#pragma once
// Processes and sessions: process snapshots (CreateToolhelp32Snapshot), the active console session,
// opening a process by id, its times, exit codes and waiting, and starting a program.
//
// The process table is this host's /proc, or, under a machine root, a seeded table (the "processes"
// document) together with the host's processes that run on that machine (started with the machine
// root in their environment: its programs and what they start): each seeded entry with its id,
// parent, executable name, session, user SID, elevation, creation time and the failures to inject
// ("openProcess", "processIdToSessionId", "openProcessToken", "duplicateToken",
// "getTokenInformation", each with a Windows error number). The same document may seed the active
// console session, whether the calling process is elevated, the account that a process of this host
// counts as run by ("processUsers"), and machine-wide failures ("createSnapshot", "walkSnapshot":
// the walk ends with that error instead of ERROR_NO_MORE_FILES).
//
// On this host every process runs in console session 1, a process's user is its real uid's SID and
// it is elevated when its effective uid is 0 (a process this process started counts as elevated as
// it was started: with the caller's elevation, or elevated by the "runas" verb). A process running
// as LocalSystem (oslayer/security/Security.h) is elevated.
//
// A machine root may seed programs that need elevation (the "elevationRequired" entry of the
// "processes" document: a program path and ERROR_ELEVATION_REQUIRED or
// ERROR_ACCESS_DISABLED_BY_POLICY): a start of such a program with a token that is not elevated
// fails with the seeded error, as Windows refuses a program whose manifest asks for administrator
// rights. A process's exit
// code is the low 8 bits of its exit status sign-extended (an exit with -27 reads as -27, not 229);
// a process ended by signal N reads as 128 + N, one ended by terminateProcess as the code given.
// A process that has ended but was not yet reaped (a zombie) counts as ended.
//
// One waiter thread per started process records its end as it ends, and reaps it then only when no
// handle names it; otherwise the last handle's close reaps it. Nothing else in the programs may reap
// children. As on Windows, a started process that has ended stays reachable by its id
// (openProcess) while a handle to it is open; beyond Windows, it also stays reachable after every
// handle was closed until its exit code has been asked for (getExitCodeProcess) once after the end.
// It is let go when both are over: its exit code was asked for and no handle to it is open.
//
// A process's creation time (getProcessTimes) is the kernel's start time of the process, to its clock
// tick, on the wall clock the machine was booted by (what /proc/stat tells as btime): it stays the
// same for the process's whole life and, as on Windows, with an id it names no other process ever.
// Setting the wall clock does not change a start time that Windows recorded; on this host the
// answer moves with the boot time the kernel then reports.
//
// By facility: ProcessTable.cpp (the table and the sessions), ProcessSnapshots.cpp, ProcessHandles.cpp
// (opening, asking, waiting, ending), ProcessStart.cpp with ProcessChildren.cpp (starting, and the
// started processes' exit state).

#include "oslayer/Handles.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace oslayer {

using ProcessId = std::uint32_t;
using SessionId = std::uint32_t;
/// A point in time as Windows gives it (FILETIME): 100-nanosecond ticks since 1601-01-01 UTC; a
/// duration in the same ticks.
using FileTime = std::uint64_t;

inline constexpr std::uint32_t TH32CS_SNAPPROCESS = 0x00000002;

inline constexpr std::uint32_t PROCESS_TERMINATE = 0x0001;
inline constexpr std::uint32_t PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr std::uint32_t PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr std::uint32_t SYNCHRONIZE = 0x00100000;
inline constexpr std::uint32_t PROCESS_ALL_ACCESS = 0x001FFFFF;

inline constexpr std::uint32_t STILL_ACTIVE = 259;
inline constexpr std::uint32_t INFINITE = 0xFFFFFFFF;
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0;
inline constexpr std::uint32_t WAIT_TIMEOUT = 258;
inline constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFF;
/// What WTSGetActiveConsoleSessionId answers when no session is attached to the console.
inline constexpr SessionId NO_CONSOLE_SESSION = 0xFFFFFFFF;

/// One entry of the process table.
struct ProcessRecord {
    ProcessId processId = 0;
    ProcessId parentProcessId = 0;
    std::string exeFile; ///< executable file name, e.g. "explorer.exe"
    SessionId sessionId = 1;
    std::string userSid; ///< empty: the calling process's user
    bool elevated = false;
    FileTime creationTime = 0; ///< when it was created (0: a seeded process without one)
    std::map<std::string, ErrorCode> failures; ///< injected failures by operation
};

/// One entry as Process32First/Process32Next return it.
struct ProcessEntry {
    ProcessId processId = 0;
    ProcessId parentProcessId = 0;
    std::string exeFile;
};

/// CreateToolhelp32Snapshot: a snapshot of the process table (processes only with
/// TH32CS_SNAPPROCESS), or INVALID_HANDLE_VALUE with the last error.
Handle createToolhelp32Snapshot(std::uint32_t flags, ProcessId processId) noexcept;
/// Process32First / Process32Next: false with ERROR_NO_MORE_FILES after the last entry,
/// ERROR_INVALID_HANDLE for a handle that is not a snapshot.
bool process32First(Handle snapshot, ProcessEntry& entry) noexcept;
bool process32Next(Handle snapshot, ProcessEntry& entry) noexcept;

/// WTSGetActiveConsoleSessionId: 1 on this host, or the seeded session (NO_CONSOLE_SESSION when
/// seeded to none).
SessionId wtsGetActiveConsoleSessionId() noexcept;
/// ProcessIdToSessionId: false with ERROR_INVALID_PARAMETER for an unknown process.
bool processIdToSessionId(ProcessId processId, SessionId& sessionId) noexcept;

/// OpenProcess: a handle with the rights asked for (MAXIMUM_ALLOWED grants all), or NULL_HANDLE with
/// ERROR_INVALID_PARAMETER for an unknown process, ERROR_ACCESS_DENIED for a process of another host
/// user while the caller is not elevated, or the seeded failure. As on Windows, the handle answers
/// for the process it was opened on only: once that one has ended, a process given its id since is
/// never reached through it (by the calls below: waits, exit code, path, times, termination).
Handle openProcess(std::uint32_t desiredAccess, bool inheritHandle, ProcessId processId) noexcept;
/// GetCurrentProcess: the pseudo handle (INVALID_HANDLE_VALUE), with all rights.
Handle getCurrentProcess() noexcept;
ProcessId getCurrentProcessId() noexcept;
/// GetProcessId: 0 with ERROR_INVALID_HANDLE for a handle that is not a process.
ProcessId getProcessId(Handle process) noexcept;
/// GetExitCodeProcess: STILL_ACTIVE while the process runs. Needs a query right. The exit code of a
/// process that this process did not start is not known on this host: once such a process has ended
/// the call fails with ERROR_NOT_SUPPORTED.
bool getExitCodeProcess(Handle process, std::uint32_t& exitCode) noexcept;
/// WaitForSingleObject on a process: WAIT_OBJECT_0 once it has ended, WAIT_TIMEOUT, or WAIT_FAILED
/// (ERROR_INVALID_HANDLE, or ERROR_ACCESS_DENIED without SYNCHRONIZE).
std::uint32_t waitForSingleObject(Handle object, std::uint32_t milliseconds) noexcept;
/// GetModuleFileNameW of the program: its full path (length answered), or 0 with the last error.
/// The " (deleted)" that /proc shows for a program file replaced while it runs is not part of it.
std::uint32_t getModuleFileName(std::string& path) noexcept;
/// QueryFullProcessImageNameW: the process's program path, from /proc (without " (deleted)"); for a
/// started process that has ended, the path it was started from. Needs a query right. Fails with
/// ERROR_ACCESS_DENIED for a process of another host user that /proc does not show, and with
/// ERROR_NOT_SUPPORTED for a seeded process (the seed has no paths).
bool queryFullProcessImageName(Handle process, std::string& path) noexcept;
/// GetProcessTimes: when the process was created, when it ended (0 while it runs) and the time it
/// has spent in kernel and in user mode. Needs a query right. The times are those of the process
/// the handle was opened for, also once its id names another process. A process that this process
/// did not start answers its running times only: once it has ended the call fails with
/// ERROR_NOT_SUPPORTED. A seeded process answers its seeded creation time ("created"), no end and
/// no running times.
bool getProcessTimes(Handle process, FileTime& creationTime, FileTime& exitTime, FileTime& kernelTime,
                     FileTime& userTime) noexcept;
/// TerminateProcess: ends the process (SIGKILL on this host); its exit code then reads as
/// `exitCode`. Needs PROCESS_TERMINATE. A process that has already ended fails with
/// ERROR_ACCESS_DENIED, as on Windows; a started process is never signalled once it has ended, so its
/// id cannot reach a process that reused it. Seeded processes cannot be ended (ERROR_ACCESS_DENIED).
bool terminateProcess(Handle process, std::uint32_t exitCode) noexcept;

/// Starts a program with the given arguments (argv[1]...) in a working folder (empty: the caller's),
/// inheriting the environment. A relative program path is taken relative to the caller's working
/// folder; a bare name is searched in PATH. Answers a process handle with all rights, or NULL_HANDLE
/// with ERROR_FILE_NOT_FOUND, ERROR_DIRECTORY (no such working folder), ERROR_ACCESS_DENIED ...
Handle startProcess(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& workingDirectory) noexcept;

/// PROCESS_INFORMATION without the thread: the new process's handle (the caller closes it) and id.
struct ProcessInformation {
    Handle process = NULL_HANDLE;
    ProcessId processId = 0;
};

/// CreateProcessW: starts a program from a Windows command line, which is split by Windows' rules
/// (commandLineToArgv) into the new process's argv, so the program sees what a Windows program
/// would see. The program file is `applicationName`, or, when that is empty, the command line's
/// first word; an empty command line gives the application name as the only word. The folder and
/// errors are those of startProcess.
bool createProcess(const std::string& applicationName, const std::string& commandLine,
                   const std::string& currentDirectory, ProcessInformation& information) noexcept;

// The table and what is seeded with it (oslayer/seeds/ProcessSeeds.h seeds them).

/// The process table as a snapshot would see it (seeded, or from /proc). With a seeded table under a
/// machine root it may wait up to a second for each host process caught in its exec.
std::vector<ProcessRecord> processTable();
/// Whether the calling process is seeded as elevated or not (nothing: effective uid 0 tells).
std::optional<bool> seededCurrentProcessElevated();
/// The seeded error of starting the program unelevated (0: none).
ErrorCode elevationRequiredError(const std::string& program);
/// The seeded machine-wide failures by operation.
std::map<std::string, ErrorCode> machineFailures();

} // namespace oslayer
