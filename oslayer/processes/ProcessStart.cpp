// Starting programs: a start request (from an argv or a Windows command line), the program's file,
// the ids and environment it runs with, and its registration as a started process.

#include "oslayer/processes/Processes.h"
#include "oslayer/processes/ProcessStartInternal.h"

#include "oslayer/security/Accounts.h"
#include "oslayer/processes/CommandLine.h"
#include "oslayer/processes/ProcessChildrenInternal.h"
#include "oslayer/processes/ProcessHandlesInternal.h"
#include "oslayer/processes/ProcessTableInternal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace oslayer {

using internals::currentProcessElevated;

namespace internals {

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

} // namespace internals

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
std::vector<std::string> childEnvironment(const internals::StartRequest& request)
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

} // namespace

namespace internals {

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

        auto child = std::make_shared<internals::ChildState>();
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
        // Its creation time and its start in clock ticks: read now, while no one can have reaped it,
        // so that the start's handle answers for it as one opened by its id does.
        FileTime creationTime = 0;
        std::uint64_t startTicks = 0;
        if (const auto stat = readProcStat(std::to_string(pid))) {
            creationTime = creationTimeOf(*stat);
            startTicks = stat->startTicks;
            child->creationTime = creationTime;
        }
        children()[static_cast<ProcessId>(pid)] = child;
        tableLock.unlock();

        ProcessRecord record;
        record.processId = static_cast<ProcessId>(pid);
        record.parentProcessId = getCurrentProcessId();
        record.exeFile = std::filesystem::path(*file).filename().string();
        record.sessionId = hostConsoleSession;
        record.userSid = request.account ? *request.account
                                         : (changeIds ? sidForUid(request.identity->first) : currentUserSid());
        record.elevated = request.elevated;
        record.creationTime = creationTime;
        // The start's handle counts before the waiter runs, so a process that ends at once is kept
        // (its id with it) for that handle.
        auto object =
            std::make_shared<internals::ProcessObject>(std::move(record), PROCESS_ALL_ACCESS, false, child, startTicks);
        try {
            std::thread(watchChild, pid, child).detach();
        } catch (...) {
            // Unwatched, its end would never be noted nor the child reaped: a start that reports
            // failure leaves nothing running.
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            const std::lock_guard<std::mutex> lock(childrenMutex);
            children().erase(static_cast<ProcessId>(pid));
            throw;
        }
        return insertHandle(std::move(object));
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

} // namespace internals

Handle startProcess(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& workingDirectory) noexcept
{
    try {
        internals::StartRequest request;
        request.program = program;
        request.argv.push_back(program);
        request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
        request.workingDirectory = workingDirectory;
        request.elevated = currentProcessElevated();
        return internals::startChild(request);
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL_HANDLE;
    }
}

bool createProcess(const std::string& applicationName, const std::string& commandLine,
                   const std::string& currentDirectory, ProcessInformation& information) noexcept
{
    try {
        auto prepared = internals::startRequestFromCommandLine(applicationName, commandLine, currentDirectory);
        if (!prepared) {
            return false;
        }
        internals::StartRequest& request = *prepared;
        request.elevated = currentProcessElevated();
        return internals::startChild(request, information);
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

} // namespace oslayer
