#include "oslayer/Processes.h"

#include "oslayer/CommandLine.h"
#include "oslayer/MachineSeeds.h"
#include "oslayer/Security.h"

#include <Poco/JSON/Array.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace oslayer {

namespace {

constexpr const char* processesSeed = "processes";
/// Either right lets a handle ask about its process.
constexpr std::uint32_t queryRights = PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION;
constexpr SessionId hostConsoleSession = 1;

const std::vector<std::string> processOperations = {"openProcess", "processIdToSessionId", "openProcessToken",
                                                    "duplicateToken", "getTokenInformation"};
const std::vector<std::string> machineOperations = {"createSnapshot", "walkSnapshot"};

// --- Seeds -------------------------------------------------------------------------------------

std::uint32_t jsonUnsigned(const Poco::JSON::Object::Ptr& object, const std::string& key, std::uint32_t otherwise)
{
    if (!object->has(key) || object->isNull(key)) {
        return otherwise;
    }
    return static_cast<std::uint32_t>(object->getValue<Poco::Int64>(key));
}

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

Poco::JSON::Object::Ptr writeFailures(const std::map<std::string, ErrorCode>& failures)
{
    Poco::JSON::Object::Ptr entries(new Poco::JSON::Object);
    for (const auto& [name, error] : failures) {
        entries->set(name, static_cast<Poco::Int64>(error));
    }
    return entries;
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
    record.failures = readFailures(entry);
    return record;
}

Poco::JSON::Object::Ptr writeRecord(const ProcessRecord& record)
{
    Poco::JSON::Object::Ptr entry(new Poco::JSON::Object);
    entry->set("pid", static_cast<Poco::Int64>(record.processId));
    entry->set("parent", static_cast<Poco::Int64>(record.parentProcessId));
    entry->set("name", record.exeFile);
    entry->set("session", static_cast<Poco::Int64>(record.sessionId));
    if (!record.userSid.empty()) {
        entry->set("user", record.userSid);
    }
    entry->set("elevated", record.elevated);
    if (!record.failures.empty()) {
        entry->set("failures", writeFailures(record.failures));
    }
    return entry;
}

/// The seeded table, or nothing when the table is not seeded.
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

void writeTable(Poco::JSON::Object::Ptr& document, const std::vector<ProcessRecord>& table)
{
    Poco::JSON::Array::Ptr entries(new Poco::JSON::Array);
    for (const auto& record : table) {
        entries->add(writeRecord(record));
    }
    document->set("processes", entries);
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


bool currentProcessElevated()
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

/// The record of a process of /proc, or nothing when it does not exist (or is a zombie, or the id
/// is that of a thread other than a process's main one).
std::optional<ProcessRecord> hostProcess(ProcessId processId)
{
    const std::string folder = "/proc/" + std::to_string(processId);
    const std::string stat = readFile(folder + "/stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    ProcessRecord record;
    record.processId = processId;
    record.exeFile = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    char state = '?';
    long parent = 0;
    rest >> state >> parent;
    if (state == 'Z' || state == 'X') {
        return std::nullopt;
    }
    record.parentProcessId = static_cast<ProcessId>(parent);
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
        record.elevated = currentProcessElevated();
    }
    return record;
}

std::vector<ProcessRecord> hostTable()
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
    std::vector<ProcessRecord> table;
    for (const ProcessId id : ids) {
        if (auto record = hostProcess(id)) {
            table.push_back(std::move(*record));
        }
    }
    return table;
}

// --- Processes this process started ------------------------------------------------------------

// Started processes by id. An entry stays after the process ended until its exit code was asked
// for, so that the code can still be had by id once every handle is closed.
std::mutex childrenMutex;
std::unordered_map<ProcessId, std::shared_ptr<internal::ChildState>>& children()
{
    static std::unordered_map<ProcessId, std::shared_ptr<internal::ChildState>> table;
    return table;
}

std::shared_ptr<internal::ChildState> findChild(ProcessId processId)
{
    std::lock_guard<std::mutex> lock(childrenMutex);
    const auto found = children().find(processId);
    return found == children().end() ? nullptr : found->second;
}

/// Drops the entry of a started process, when it still is this state.
void forgetChild(ProcessId processId, const std::shared_ptr<internal::ChildState>& child)
{
    std::lock_guard<std::mutex> lock(childrenMutex);
    const auto found = children().find(processId);
    if (found != children().end() && found->second == child) {
        children().erase(found);
    }
}

bool childExited(internal::ChildState& child)
{
    std::lock_guard<std::mutex> lock(child.mutex);
    return child.exited;
}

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

// --- Snapshots ---------------------------------------------------------------------------------

class SnapshotObject : public KernelObject {
public:
    SnapshotObject(std::vector<ProcessEntry> entries, ErrorCode endError)
        : entries_(std::move(entries)), endError_(endError)
    {
    }

    bool entry(bool first, ProcessEntry& out)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (first) {
            next_ = 0;
        }
        if (next_ >= entries_.size()) {
            setLastError(endError_);
            return false;
        }
        out = entries_[next_++];
        return true;
    }

private:
    std::mutex mutex_;
    std::vector<ProcessEntry> entries_;
    std::size_t next_ = 0;
    ErrorCode endError_;
};

bool walkSnapshot(Handle snapshot, bool first, ProcessEntry& entry) noexcept
{
    try {
        const auto object = lookupHandleAs<SnapshotObject>(snapshot);
        return object != nullptr && object->entry(first, entry);
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

std::optional<ProcessRecord> findRecord(ProcessId processId, bool& seeded)
{
    seeded = false;
    if (const auto table = seededTable(readProcessSeed())) {
        for (const auto& record : *table) {
            if (record.processId == processId) {
                seeded = true;
                return record;
            }
        }
    }
    return hostProcess(processId);
}

} // namespace

namespace internal {

std::optional<StartRequest> startRequestFromCommandLine(const std::string& applicationName,
                                                        const std::string& commandLine,
                                                        const std::string& currentDirectory)
{
    StartRequest request;
    if (commandLine.empty()) {
        request.argv.push_back(applicationName);
    } else {
        auto words = commandLineToArgv(commandLine);
        if (!words) {
            return std::nullopt;
        }
        request.argv = std::move(*words);
    }
    request.program = applicationName.empty() ? request.argv.front() : applicationName;
    request.workingDirectory = currentDirectory;
    return request;
}

bool currentProcessElevated()
{
    return ::oslayer::currentProcessElevated();
}

ProcessObject::ProcessObject(ProcessRecord record, std::uint32_t grantedAccess, bool seeded,
                             std::shared_ptr<ChildState> child)
    : record_(std::move(record)), grantedAccess_(grantedAccess), seeded_(seeded), child_(std::move(child))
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
        letGo = --child_->openObjects == 0 && child_->exited && child_->exitCodeAsked;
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

ErrorCode seededFailure(const ProcessRecord& record, const std::string& operation) noexcept
{
    const auto found = record.failures.find(operation);
    return found == record.failures.end() ? ERROR_SUCCESS : found->second;
}

} // namespace internal

Handle createToolhelp32Snapshot(std::uint32_t flags, ProcessId) noexcept
{
    try {
        const auto failures = machineFailures();
        if (const auto failure = failures.find("createSnapshot"); failure != failures.end() && failure->second != 0) {
            setLastError(failure->second);
            return INVALID_HANDLE_VALUE;
        }
        std::vector<ProcessEntry> entries;
        if ((flags & TH32CS_SNAPPROCESS) != 0) {
            for (const auto& record : processTable()) {
                entries.push_back(ProcessEntry{record.processId, record.parentProcessId, record.exeFile});
            }
        }
        ErrorCode endError = ERROR_NO_MORE_FILES;
        if (const auto failure = failures.find("walkSnapshot"); failure != failures.end() && failure->second != 0) {
            endError = failure->second;
        }
        return insertHandle(std::make_shared<SnapshotObject>(std::move(entries), endError));
    } catch (...) {
        setLastError(ERROR_INVALID_DATA);
        return INVALID_HANDLE_VALUE;
    }
}

bool process32First(Handle snapshot, ProcessEntry& entry) noexcept
{
    return walkSnapshot(snapshot, true, entry);
}

bool process32Next(Handle snapshot, ProcessEntry& entry) noexcept
{
    return walkSnapshot(snapshot, false, entry);
}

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
        if (const ErrorCode failure = internal::seededFailure(*record, "processIdToSessionId")) {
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

Handle openProcess(std::uint32_t desiredAccess, bool, ProcessId processId) noexcept
{
    try {
        bool seeded = false;
        auto record = findRecord(processId, seeded);
        auto child = seeded ? nullptr : findChild(processId);
        if (child != nullptr && childExited(*child) && record) {
            // The started process ended and its id now belongs to another process.
            forgetChild(processId, child);
            child = nullptr;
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
        }
        if (child != nullptr) {
            record->elevated = child->elevated;
        }
        if (const ErrorCode failure = internal::seededFailure(*record, "openProcess")) {
            setLastError(failure);
            return NULL_HANDLE;
        }
        if (!seeded && child == nullptr && !record->userSid.empty() && record->userSid != currentUserSid()
            && !currentProcessElevated()) {
            setLastError(ERROR_ACCESS_DENIED);
            return NULL_HANDLE;
        }
        const std::uint32_t granted = (desiredAccess & MAXIMUM_ALLOWED) != 0 ? PROCESS_ALL_ACCESS : desiredAccess;
        return insertHandle(std::make_shared<internal::ProcessObject>(std::move(*record), granted, seeded, child));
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
        const auto object = internal::processObject(process);
        return object == nullptr ? 0 : object->record().processId;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

bool getExitCodeProcess(Handle process, std::uint32_t& exitCode) noexcept
{
    try {
        const auto object = internal::processObjectWithAccess(process, queryRights);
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
        if (object->seeded() || process == getCurrentProcess() || hostProcess(object->record().processId)) {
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
        const auto object = internal::processObjectWithAccess(handle, SYNCHRONIZE);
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
        return internal::pollUntil(milliseconds, [&]() -> std::optional<std::uint32_t> {
            if (!endless && !hostProcess(object->record().processId)) {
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
        const auto object = internal::processObjectWithAccess(process, queryRights);
        if (object == nullptr) {
            return false;
        }
        if (object->seeded()) {
            setLastError(ERROR_NOT_SUPPORTED);
            return false;
        }
        const std::string entry = process == getCurrentProcess() ? "self" : std::to_string(object->record().processId);
        ErrorCode error = ERROR_SUCCESS;
        if (auto executable = procExecutable(entry, error)) {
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

bool terminateProcess(Handle process, std::uint32_t exitCode) noexcept
{
    try {
        const auto object = internal::processObjectWithAccess(process, PROCESS_TERMINATE);
        if (object == nullptr) {
            return false;
        }
        if (object->seeded()) {
            setLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        const pid_t pid = static_cast<pid_t>(object->record().processId);
        if (const auto& child = object->child()) {
            // Under the state's lock the process is not reaped yet (its waiter reaps it only under
            // this lock), so the id still names it.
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
        if (!hostProcess(object->record().processId)) {
            setLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        if (::kill(pid, SIGKILL) != 0) {
            setLastError(errno == ESRCH ? ERROR_ACCESS_DENIED : fromErrno(errno));
            return false;
        }
        return true;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

namespace {

/// The program file a start runs: found in PATH for a bare name, else made absolute against the
/// caller's folder (the working folder changes before the program is found). Empty with the last
/// error when it cannot run.
std::optional<std::string> resolveProgram(const std::string& program)
{
    if (program.empty()) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return std::nullopt;
    }
    std::vector<std::string> candidates;
    if (program.find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        std::istringstream folders(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
        std::string folder;
        while (std::getline(folders, folder, ':')) {
            candidates.push_back((std::filesystem::path(folder.empty() ? "." : folder) / program).string());
        }
    } else {
        candidates.push_back(program.front() == '/' ? program : (std::filesystem::current_path() / program).string());
    }
    ErrorCode failure = ERROR_FILE_NOT_FOUND;
    for (const auto& candidate : candidates) {
        std::error_code error;
        if (!std::filesystem::exists(candidate, error)) {
            continue;
        }
        if (std::filesystem::is_directory(candidate, error) || ::access(candidate.c_str(), X_OK) != 0) {
            failure = ERROR_ACCESS_DENIED;
            continue;
        }
        return std::filesystem::absolute(candidate, error).string();
    }
    setLastError(failure);
    return std::nullopt;
}

/// Supplementary groups of a host user (none when the account is unknown).
std::vector<gid_t> groupsOf(uid_t uid, gid_t gid)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return {gid};
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(entry.pw_name, gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(entry.pw_name, gid, groups.data(), &count) < 0) {
            return {gid};
        }
    }
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

/// Starts with other ids: fork, drop the ids, change folder, exec; a failure of the child before
/// exec comes back through a pipe closed by the exec. Answers 0 with the errno in `error`.
pid_t spawnAs(const std::string& file, std::vector<char*>& argv, std::vector<char*>& envp, const std::string& folder,
              uid_t uid, gid_t gid, int& error)
{
    const std::vector<gid_t> groups = groupsOf(uid, gid);
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        error = errno;
        return 0;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        return 0;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        int failure = 0;
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            failure = errno;
        } else if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
            failure = errno;
        } else {
            ::execve(file.c_str(), argv.data(), envp.data());
            failure = errno;
        }
        [[maybe_unused]] const auto written = ::write(channel[1], &failure, sizeof failure);
        ::_exit(127);
    }
    ::close(channel[1]);
    int failure = 0;
    ssize_t got = 0;
    do {
        got = ::read(channel[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(channel[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        error = failure;
        return 0;
    }
    return pid;
}

/// The environment a start hands over: the request's or the caller's, with the account variable
/// set for a LocalSystem start and removed for a start as another account.
std::vector<std::string> childEnvironment(const internal::StartRequest& request)
{
    std::vector<std::string> variables;
    if (request.environment) {
        variables = *request.environment;
    } else {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            variables.emplace_back(*entry);
        }
    }
    if (request.account) {
        const std::string prefix = std::string(processAccountVariable) + "=";
        variables.erase(std::remove_if(variables.begin(), variables.end(),
                                       [&](const std::string& variable) { return variable.rfind(prefix, 0) == 0; }),
                        variables.end());
        if (*request.account == localSystemSid) {
            variables.push_back(prefix + localSystemSid);
        }
    }
    return variables;
}

/// Waits for a started process to end, records its exit code and only then reaps it, under the
/// state's lock: until the record is made the process stays a zombie, so its id cannot be reused
/// while terminateProcess may still signal it.
void watchChild(pid_t pid, std::shared_ptr<internal::ChildState> child)
{
    siginfo_t info{};
    int result = 0;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    std::lock_guard<std::mutex> lock(child->mutex);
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

} // namespace

namespace internal {

Handle startChild(const StartRequest& request) noexcept
{
    try {
        if (!request.workingDirectory.empty()) {
            std::error_code error;
            if (!std::filesystem::is_directory(request.workingDirectory, error)) {
                setLastError(ERROR_DIRECTORY);
                return NULL_HANDLE;
            }
        }
        const auto file = resolveProgram(request.program);
        if (!file) {
            return NULL_HANDLE;
        }
        if (!request.elevated) {
            if (const ErrorCode refusal = elevationRequiredError(*file)) {
                setLastError(refusal);
                return NULL_HANDLE;
            }
        }
        std::vector<std::string> variables = childEnvironment(request);
        std::vector<char*> envp;
        for (auto& variable : variables) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> words = request.argv;
        if (words.empty()) {
            words.push_back(request.program);
        }
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);

        auto child = std::make_shared<internal::ChildState>();
        child->elevated = request.elevated;
        child->imagePath = *file;
        pid_t pid = 0;
        int result = 0;
        // Holding the table's lock over the start keeps a fast-ending process from being looked up
        // before it is registered.
        std::unique_lock<std::mutex> tableLock(childrenMutex);
        const bool changeIds = request.identity && ::geteuid() == 0
            && (request.identity->first != ::getuid() || request.identity->second != ::getgid());
        if (changeIds) {
            pid = spawnAs(*file, argv, envp, request.workingDirectory, request.identity->first, request.identity->second,
                          result);
        } else {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            if (!request.workingDirectory.empty()) {
                posix_spawn_file_actions_addchdir_np(&actions, request.workingDirectory.c_str());
            }
            result = ::posix_spawn(&pid, file->c_str(), &actions, nullptr, argv.data(), envp.data());
            posix_spawn_file_actions_destroy(&actions);
        }
        if (result != 0 || pid <= 0) {
            setLastError(result == ENOEXEC ? ERROR_BAD_EXE_FORMAT : fromErrno(result));
            return NULL_HANDLE;
        }
        children()[static_cast<ProcessId>(pid)] = child;
        tableLock.unlock();
        std::thread(watchChild, pid, child).detach();

        ProcessRecord record;
        record.processId = static_cast<ProcessId>(pid);
        record.parentProcessId = getCurrentProcessId();
        record.exeFile = std::filesystem::path(*file).filename().string();
        record.sessionId = hostConsoleSession;
        record.userSid = request.account ? *request.account
                                         : (changeIds ? sidForUid(request.identity->first) : currentUserSid());
        record.elevated = request.elevated;
        return insertHandle(std::make_shared<internal::ProcessObject>(std::move(record), PROCESS_ALL_ACCESS, false, child));
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL_HANDLE;
    }
}

bool startChild(const StartRequest& request, ProcessInformation& information) noexcept
{
    const Handle process = startChild(request);
    if (process == NULL_HANDLE) {
        return false;
    }
    information.process = process;
    information.processId = getProcessId(process);
    return true;
}

} // namespace internal

Handle startProcess(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& workingDirectory) noexcept
{
    try {
        internal::StartRequest request;
        request.program = program;
        request.argv.push_back(program);
        request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
        request.workingDirectory = workingDirectory;
        request.elevated = currentProcessElevated();
        return internal::startChild(request);
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL_HANDLE;
    }
}

bool createProcess(const std::string& applicationName, const std::string& commandLine,
                   const std::string& currentDirectory, ProcessInformation& information) noexcept
{
    try {
        auto prepared = internal::startRequestFromCommandLine(applicationName, commandLine, currentDirectory);
        if (!prepared) {
            return false;
        }
        internal::StartRequest& request = *prepared;
        request.elevated = currentProcessElevated();
        return internal::startChild(request, information);
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

std::vector<ProcessRecord> processTable()
{
    if (auto table = seededTable(seeds::readSeed(processesSeed))) {
        return std::move(*table);
    }
    return hostTable();
}

bool processTableSeeded()
{
    const auto document = seeds::readSeed(processesSeed);
    return !document.isNull() && document->has("processes");
}

void seedProcess(const ProcessRecord& record)
{
    auto document = seeds::readSeedForChange(processesSeed);
    auto table = seededTable(document).value_or(std::vector<ProcessRecord>{});
    const auto existing = std::find_if(table.begin(), table.end(),
                                       [&](const ProcessRecord& entry) { return entry.processId == record.processId; });
    if (existing != table.end()) {
        *existing = record;
    } else {
        table.push_back(record);
    }
    writeTable(document, table);
    seeds::writeSeed(processesSeed, document);
}

bool unseedProcess(ProcessId processId)
{
    auto document = seeds::readSeedForChange(processesSeed);
    auto table = seededTable(document).value_or(std::vector<ProcessRecord>{});
    const auto end = std::remove_if(table.begin(), table.end(),
                                    [&](const ProcessRecord& entry) { return entry.processId == processId; });
    if (end == table.end()) {
        return false;
    }
    table.erase(end, table.end());
    writeTable(document, table);
    seeds::writeSeed(processesSeed, document);
    return true;
}

void seedEmptyProcessTable()
{
    auto document = seeds::readSeedForChange(processesSeed);
    writeTable(document, {});
    seeds::writeSeed(processesSeed, document);
}

void clearProcessSeed()
{
    auto document = seeds::readSeedForChange(processesSeed);
    document->remove("processes");
    seeds::writeSeed(processesSeed, document);
}

void seedActiveConsoleSession(std::optional<SessionId> session)
{
    auto document = seeds::readSeedForChange(processesSeed);
    if (session) {
        document->set("activeConsoleSession", static_cast<Poco::Int64>(*session));
    } else {
        document->remove("activeConsoleSession");
    }
    seeds::writeSeed(processesSeed, document);
}

void seedCurrentProcessElevated(std::optional<bool> elevated)
{
    auto document = seeds::readSeedForChange(processesSeed);
    if (elevated) {
        document->set("currentProcessElevated", *elevated);
    } else {
        document->remove("currentProcessElevated");
    }
    seeds::writeSeed(processesSeed, document);
}

void seedElevationRequired(const std::string& program, ErrorCode error)
{
    auto document = seeds::readSeedForChange(processesSeed);
    Poco::JSON::Object::Ptr programs = document->has("elevationRequired") ? document->getObject("elevationRequired")
                                                                          : nullptr;
    if (programs.isNull()) {
        programs = new Poco::JSON::Object;
    }
    if (error == 0) {
        programs->remove(program);
    } else {
        programs->set(program, static_cast<Poco::Int64>(error));
    }
    document->set("elevationRequired", programs);
    seeds::writeSeed(processesSeed, document);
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

bool seedProcessFailure(ProcessId processId, const std::string& operation, ErrorCode error)
{
    auto document = seeds::readSeedForChange(processesSeed);
    auto table = seededTable(document);
    if (!table) {
        return false;
    }
    for (auto& record : *table) {
        if (record.processId == processId) {
            if (error == 0) {
                record.failures.erase(operation);
            } else {
                record.failures[operation] = error;
            }
            writeTable(document, *table);
            seeds::writeSeed(processesSeed, document);
            return true;
        }
    }
    return false;
}

void seedMachineFailure(const std::string& operation, ErrorCode error)
{
    auto document = seeds::readSeedForChange(processesSeed);
    auto failures = readFailures(document);
    if (error == 0) {
        failures.erase(operation);
    } else {
        failures[operation] = error;
    }
    document->set("failures", writeFailures(failures));
    seeds::writeSeed(processesSeed, document);
}

std::map<std::string, ErrorCode> machineFailures()
{
    return readFailures(seeds::readSeed(processesSeed));
}

const std::vector<std::string>& processFailureOperations()
{
    return processOperations;
}

const std::vector<std::string>& machineFailureOperations()
{
    return machineOperations;
}

} // namespace oslayer
