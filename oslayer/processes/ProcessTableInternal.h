#pragma once
// The process table as the layer's parts read it: this host's /proc, or the seeded "processes"
// document (the table, the machine-wide failures, the active console session, the caller's
// elevation, the programs that need elevation, the users signed in to sessions, and the accounts
// that processes of this host count as run by).

#include "oslayer/processes/Processes.h"

#include <Poco/JSON/Object.h>

#include <functional>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace oslayer::internals {

inline constexpr const char* processesSeed = "processes";
/// The session every process of this host runs in.
inline constexpr SessionId hostConsoleSession = 1;

/// The failures of an object of the document (a process's, or the machine-wide ones); throws
/// std::runtime_error for malformed ones.
std::map<std::string, ErrorCode> readFailures(const Poco::JSON::Object::Ptr& object);

/// The seeded table, or nothing when the table is not seeded; throws std::runtime_error for a
/// malformed one.
std::optional<std::vector<ProcessRecord>> seededTable(const Poco::JSON::Object::Ptr& document);

/// The program path of a /proc entry ("self" or a pid), without the suffix of a replaced file;
/// nothing with the error in `error`.
std::optional<std::string> procExecutable(const std::string& entry, ErrorCode& error);

/// What a /proc/<pid>/stat line tells: the command name, the state, the parent, the kernel's flags,
/// the process's start and running times in clock ticks (the start counted from the boot), and where
/// its environment ends (0 while an exec has not laid it out yet, or when the kernel keeps it from us).
struct ProcStat {
    std::string command;
    char state = '?';
    ProcessId parent = 0;
    std::uint64_t flags = 0;
    std::uint64_t userTicks = 0;
    std::uint64_t kernelTicks = 0;
    std::uint64_t startTicks = 0;
    std::uint64_t environmentEnd = 0;
};

/// The stat line of a /proc entry ("self" or a pid), zombies included; nothing when there is none.
std::optional<ProcStat> readProcStat(const std::string& entry);

/// When the machine was booted, as FileTime (what /proc/stat tells as btime, read at most once a
/// second); 0 when unknown.
FileTime machineBootTime();

/// Clock ticks as a FileTime duration.
FileTime ticksToFileTime(std::uint64_t ticks);

/// When the process of the stat line was created, as FileTime.
FileTime creationTimeOf(const ProcStat& stat);

/// The current time as FileTime.
FileTime currentFileTime();

/// The record of a process of /proc, or nothing when it does not exist (or is a zombie, or the id
/// is that of a thread other than a process's main one). Its user is its real uid's (findRecord and
/// the table apply the seeded accounts). `startTicks`, when given, receives its start in clock ticks
/// since boot: unlike its creation time, which is worked out from the boot time that the kernel
/// moves when the wall clock is set, that never changes while it runs.
std::optional<ProcessRecord> hostProcess(ProcessId processId, std::uint64_t* startTicks = nullptr);

/// Sends the signal to the host process with that id only while it is the process `isIt` knows
/// (say, by its creation time). The process is pinned before it is asked about, so that one given
/// the id after an end in between never receives the signal, as a Windows handle never reaches
/// another process; without process file descriptors only the look right before the signal guards
/// it. False with errno set when it was not sent (ESRCH: not that process, or gone).
bool signalKnownProcess(ProcessId processId, int signal, const std::function<bool()>& isIt);

/// The record of a process of the seeded table (`seeded` set) or else of /proc, run by the account
/// the seed names for it ("processUsers"); nothing when there is none. `startTicks` as for
/// hostProcess (untouched for a seeded process).
std::optional<ProcessRecord> findRecord(ProcessId processId, bool& seeded, std::uint64_t* startTicks = nullptr);

/// Whether the calling process counts as elevated (seeded, or effective uid 0).
bool currentProcessElevated();

/// The seeded failure of an operation for a process record (0 when none).
ErrorCode seededFailure(const ProcessRecord& record, const std::string& operation) noexcept;

} // namespace oslayer::internals
