// The process table: the seeded one of a machine root (the "processes" document) or this host's
// /proc, what else that document seeds, and the sessions of the table's processes.

#include "oslayer/processes/Processes.h"
#include "oslayer/processes/ProcessTableInternal.h"

#include "oslayer/security/Accounts.h"
#include "oslayer/machine/MachineRoot.h"
#include "oslayer/machine/MachineSeeds.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace oslayer {

using internals::findRecord;
using internals::hostConsoleSession;
using internals::hostProcess;
using internals::processesSeed;
using internals::readFailures;
using internals::seededTable;

namespace {

// --- Seeds -------------------------------------------------------------------------------------

std::uint32_t jsonUnsigned(const Poco::JSON::Object::Ptr& object, const std::string& key, std::uint32_t otherwise)
{
    if (!object->has(key) || object->isNull(key)) {
        return otherwise;
    }
    return static_cast<std::uint32_t>(object->getValue<Poco::Int64>(key));
}

ProcessRecord readRecord(const Poco::JSON::Object::Ptr& entry)
{
    ProcessRecord record;
    record.processId = jsonUnsigned(entry, "pid", 0);
    record.parentProcessId = jsonUnsigned(entry, "parent", 0);
    record.exeFile = entry->optValue<std::string>("name", "");
    record.sessionId = jsonUnsigned(entry, "session", hostConsoleSession);
    record.userSid = entry->optValue<std::string>("user", "");
    record.elevated = entry->optValue<bool>("elevated", false);
    if (entry->has("created") && !entry->isNull("created")) {
        record.creationTime = entry->getValue<Poco::UInt64>("created");
    }
    record.failures = readFailures(entry);
    return record;
}

/// The account the document names for a process of this host, if any.
void applySeededUser(ProcessRecord& record, const Poco::JSON::Object::Ptr& document)
{
    if (document.isNull() || !document->has("processUsers")) {
        return;
    }
    const auto users = document->getObject("processUsers");
    const std::string key = std::to_string(record.processId);
    if (!users.isNull() && users->has(key)) {
        record.userSid = users->getValue<std::string>(key);
    }
}

Poco::JSON::Object::Ptr readProcessSeed() noexcept
{
    try {
        return seeds::readSeed(processesSeed);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// --- The host's processes ----------------------------------------------------------------------

bool currentProcessElevation()
{
    if (currentProcessIsLocalSystem()) {
        return true;
    }
    if (const auto seeded = seededCurrentProcessElevated()) {
        return *seeded;
    }
    return ::geteuid() == 0;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The ids of the host's processes, in order.
std::vector<ProcessId> hostProcessIds()
{
    std::vector<ProcessId> ids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            ids.push_back(static_cast<ProcessId>(std::stoul(name)));
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<ProcessRecord> hostTable(const Poco::JSON::Object::Ptr& document)
{
    std::vector<ProcessRecord> table;
    for (const ProcessId id : hostProcessIds()) {
        if (auto record = hostProcess(id)) {
            applySeededUser(*record, document);
            table.push_back(std::move(*record));
        }
    }
    return table;
}

/// The value of a "name value" line of /proc/stat; nothing without one.
std::optional<std::uint64_t> procStatValue(const std::string& name)
{
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ' ') {
            std::uint64_t value = 0;
            if (std::istringstream(line.substr(name.size() + 1)) >> value) {
                return value;
            }
        }
    }
    return std::nullopt;
}

/// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t unixEpochSeconds = 11644473600ULL;
constexpr std::uint64_t fileTimeTicksPerSecond = 10000000ULL;

} // namespace

namespace internals {

std::map<std::string, ErrorCode> readFailures(const Poco::JSON::Object::Ptr& object)
{
    std::map<std::string, ErrorCode> failures;
    if (object.isNull() || !object->has("failures")) {
        return failures;
    }
    const auto entries = object->getObject("failures");
    if (entries.isNull()) {
        throw std::runtime_error("malformed failures in the process seed");
    }
    for (const auto& name : entries->getNames()) {
        failures[name] = static_cast<ErrorCode>(entries->getValue<Poco::Int64>(name));
    }
    return failures;
}

std::optional<std::vector<ProcessRecord>> seededTable(const Poco::JSON::Object::Ptr& document)
{
    if (document.isNull() || !document->has("processes")) {
        return std::nullopt;
    }
    const auto entries = document->getArray("processes");
    if (entries.isNull()) {
        throw std::runtime_error("malformed process table seed");
    }
    std::vector<ProcessRecord> table;
    for (std::size_t index = 0; index < entries->size(); ++index) {
        const auto entry = entries->getObject(static_cast<unsigned>(index));
        if (entry.isNull()) {
            throw std::runtime_error("malformed process table seed");
        }
        table.push_back(readRecord(entry));
    }
    return table;
}

/// The program path of a /proc entry ("self" or a pid), without the suffix of a replaced file.
std::optional<std::string> procExecutable(const std::string& entry, ErrorCode& error)
{
    std::error_code failure;
    const auto executable = std::filesystem::read_symlink("/proc/" + entry + "/exe", failure);
    if (failure) {
        error = failure.value() == ENOENT ? ERROR_INVALID_PARAMETER : fromErrno(failure.value());
        return std::nullopt;
    }
    std::string path = executable.string();
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.erase(path.size() - deleted.size());
    }
    return path;
}

std::optional<ProcStat> readProcStat(const std::string& entry)
{
    const std::string stat = readFile("/proc/" + entry + "/stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    ProcStat result;
    result.command = stat.substr(open + 1, close - open - 1);
    // After the command: state, parent, fields 5 to 8, the flags (9), four more, user and kernel
    // time (14, 15), six more, the start time (22), and later where the environment ends (51).
    std::istringstream rest(stat.substr(close + 1));
    long parent = 0;
    rest >> result.state >> parent;
    std::string skipped;
    for (int field = 5; field <= 8; ++field) {
        rest >> skipped;
    }
    rest >> result.flags;
    for (int field = 10; field <= 13; ++field) {
        rest >> skipped;
    }
    rest >> result.userTicks >> result.kernelTicks;
    for (int field = 16; field <= 21; ++field) {
        rest >> skipped;
    }
    rest >> result.startTicks;
    if (!rest) {
        return std::nullopt;
    }
    result.parent = static_cast<ProcessId>(parent);
    for (int field = 23; field <= 50; ++field) {
        rest >> skipped;
    }
    if (!(rest >> result.environmentEnd)) {
        result.environmentEnd = 0;
    }
    return result;
}

FileTime machineBootTime()
{
    // Read again at most once a second, not for each process asked about: the kernel moves it only
    // when the wall clock is set.
    static std::mutex mutex;
    static FileTime bootTime = 0;
    static std::chrono::steady_clock::time_point readAt;
    const std::lock_guard<std::mutex> lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (bootTime == 0 || now - readAt >= std::chrono::seconds(1)) {
        const auto seconds = procStatValue("btime");
        bootTime = seconds ? (*seconds + unixEpochSeconds) * fileTimeTicksPerSecond : 0;
        readAt = now;
    }
    return bootTime;
}

FileTime ticksToFileTime(std::uint64_t ticks)
{
    static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const auto perSecond = static_cast<std::uint64_t>(ticksPerSecond > 0 ? ticksPerSecond : 100);
    return ticks / perSecond * fileTimeTicksPerSecond + ticks % perSecond * fileTimeTicksPerSecond / perSecond;
}

FileTime creationTimeOf(const ProcStat& stat)
{
    return machineBootTime() + ticksToFileTime(stat.startTicks);
}

FileTime currentFileTime()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<std::uint64_t>(now.tv_sec) + unixEpochSeconds) * fileTimeTicksPerSecond
           + static_cast<std::uint64_t>(now.tv_nsec) / 100;
}

bool signalKnownProcess(ProcessId processId, int signal, const std::function<bool()>& isIt)
{
    const auto pid = static_cast<pid_t>(processId);
    // A process file descriptor names the process it was opened on for good, whatever the id names
    // later: asked about after it is open, the answer holds for the signal it carries.
    const int pinned = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pinned < 0) {
        if (errno != ENOSYS) {
            return false;
        }
        // A kernel without process file descriptors: the look right before the signal is all
        // there is.
        if (!isIt()) {
            errno = ESRCH;
            return false;
        }
        return ::kill(pid, signal) == 0;
    }
    bool sent = false;
    if (isIt()) {
        sent = ::syscall(SYS_pidfd_send_signal, pinned, signal, nullptr, 0) == 0;
    } else {
        errno = ESRCH;
    }
    const int error = errno;
    ::close(pinned);
    errno = error;
    return sent;
}

std::optional<ProcessRecord> hostProcess(ProcessId processId, std::uint64_t* startTicks)
{
    const std::string folder = "/proc/" + std::to_string(processId);
    const auto stat = readProcStat(std::to_string(processId));
    if (!stat || stat->state == 'Z' || stat->state == 'X') {
        return std::nullopt;
    }
    ProcessRecord record;
    record.processId = processId;
    record.exeFile = stat->command;
    record.parentProcessId = stat->parent;
    record.creationTime = creationTimeOf(*stat);
    if (startTicks != nullptr) {
        *startTicks = stat->startTicks;
    }
    // The executable's real name is longer than the kernel's 15-character command name.
    ErrorCode error = ERROR_SUCCESS;
    if (const auto executable = procExecutable(std::to_string(processId), error)) {
        const std::string name = std::filesystem::path(*executable).filename().string();
        if (!name.empty()) {
            record.exeFile = name;
        }
    }
    record.sessionId = hostConsoleSession;
    std::istringstream status(readFile(folder + "/status"));
    std::string line;
    ProcessId threadGroup = 0;
    while (std::getline(status, line)) {
        if (line.rfind("Tgid:", 0) == 0) {
            std::istringstream(line.substr(5)) >> threadGroup;
        } else if (line.rfind("Uid:", 0) == 0) {
            std::istringstream ids(line.substr(4));
            uid_t realUid = 0;
            uid_t effectiveUid = 0;
            ids >> realUid >> effectiveUid;
            record.userSid = sidForUid(realUid);
            record.elevated = effectiveUid == 0;
        }
    }
    if (threadGroup != processId) {
        // /proc also answers for the id of any thread, which names no process (or it ended).
        return std::nullopt;
    }
    if (processId == static_cast<ProcessId>(::getpid())) {
        record.elevated = currentProcessElevation();
    }
    return record;
}

std::optional<ProcessRecord> findRecord(ProcessId processId, bool& seeded, std::uint64_t* startTicks)
{
    seeded = false;
    const auto document = readProcessSeed();
    if (const auto table = seededTable(document)) {
        for (const auto& record : *table) {
            if (record.processId == processId) {
                seeded = true;
                return record;
            }
        }
    }
    auto record = hostProcess(processId, startTicks);
    if (record) {
        applySeededUser(*record, document);
    }
    return record;
}

bool currentProcessElevated()
{
    return currentProcessElevation();
}

ErrorCode seededFailure(const ProcessRecord& record, const std::string& operation) noexcept
{
    const auto found = record.failures.find(operation);
    return found == record.failures.end() ? ERROR_SUCCESS : found->second;
}

} // namespace internals

SessionId wtsGetActiveConsoleSessionId() noexcept
{
    try {
        const auto document = readProcessSeed();
        if (!document.isNull() && document->has("activeConsoleSession")) {
            return jsonUnsigned(document, "activeConsoleSession", hostConsoleSession);
        }
    } catch (...) {
    }
    return hostConsoleSession;
}

bool processIdToSessionId(ProcessId processId, SessionId& sessionId) noexcept
{
    try {
        bool seeded = false;
        const auto record = findRecord(processId, seeded);
        if (!record) {
            setLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        if (const ErrorCode failure = internals::seededFailure(*record, "processIdToSessionId")) {
            setLastError(failure);
            return false;
        }
        sessionId = record->sessionId;
        return true;
    } catch (...) {
        setLastError(ERROR_INVALID_DATA);
        return false;
    }
}

namespace {

/// Whether the process is in the middle of an exec: its new image is in place (the start that made
/// it may have returned already), but the environment the exec lays out is not yet.
bool betweenImageAndEnvironment(const std::string& entry)
{
    constexpr std::uint64_t exiting = 0x4;           // PF_EXITING
    constexpr std::uint64_t kernelThread = 0x200000; // PF_KTHREAD
    const auto stat = internals::readProcStat(entry);
    return stat && stat->state != 'Z' && stat->state != 'X' && (stat->flags & (exiting | kernelThread)) == 0
           && stat->environmentEnd == 0;
}

/// Whether the host's process runs on the machine: it was started with the machine root in its
/// environment, as every program of the machine is and passes on to what it starts. A process caught
/// in its exec shows no environment for a moment; it is read again once the exec is through, so that
/// a program is listed as soon as the start that made it returns.
bool runsOnMachine(ProcessId processId, const std::string& rootSetting)
{
    const std::string entry = std::to_string(processId);
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        // Another account's process cannot be opened: it is not one of the machine's.
        std::ifstream in("/proc/" + entry + "/environ", std::ios::binary);
        if (!in) {
            return false;
        }
        bool anyVariable = false;
        for (std::string variable; std::getline(in, variable, '\0');) {
            anyVariable = true;
            if (variable == rootSetting) {
                return true;
            }
        }
        if (anyVariable || !betweenImageAndEnvironment(entry) || std::chrono::steady_clock::now() >= giveUpAt) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

std::vector<ProcessRecord> processTable()
{
    const auto document = seeds::readSeed(processesSeed);
    auto table = seededTable(document);
    if (!table) {
        return hostTable(document);
    }
    // A seeded table stands for the machine's other processes; those that the machine's own
    // programs run (a launcher, the game it started) are real and are listed beside them.
    if (const auto root = machineRoot()) {
        const std::string rootSetting = std::string(machineRootVariable) + "=" + root->string();
        for (const ProcessId id : hostProcessIds()) {
            const bool seeded = std::any_of(table->begin(), table->end(),
                                            [id](const ProcessRecord& entry) { return entry.processId == id; });
            if (!seeded && runsOnMachine(id, rootSetting)) {
                if (auto record = hostProcess(id)) {
                    applySeededUser(*record, document);
                    table->push_back(std::move(*record));
                }
            }
        }
    }
    return std::move(*table);
}

ErrorCode elevationRequiredError(const std::string& program)
{
    const auto document = readProcessSeed();
    if (document.isNull() || !document->has("elevationRequired")) {
        return ERROR_SUCCESS;
    }
    const auto programs = document->getObject("elevationRequired");
    if (programs.isNull() || !programs->has(program)) {
        return ERROR_SUCCESS;
    }
    try {
        return static_cast<ErrorCode>(programs->getValue<Poco::Int64>(program));
    } catch (const std::exception&) {
        return ERROR_SUCCESS;
    }
}

std::optional<bool> seededCurrentProcessElevated()
{
    const auto document = readProcessSeed();
    if (document.isNull() || !document->has("currentProcessElevated")) {
        return std::nullopt;
    }
    return document->getValue<bool>("currentProcessElevated");
}

std::map<std::string, ErrorCode> machineFailures()
{
    return readFailures(seeds::readSeed(processesSeed));
}

} // namespace oslayer
