#pragma once
// The start machinery the layer's other ways of starting a program share (a shell execution, a
// service, a start with another user's token): a start request and the start that registers the new
// process as started by this one.

#include "oslayer/Handles.h"
#include "oslayer/processes/Processes.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace oslayer::internals {

/// A start of a program by this process.
struct StartRequest {
    std::string program;           ///< a path, or a bare name searched in PATH
    std::vector<std::string> argv; ///< the whole argv, argv[0] included
    std::string workingDirectory;  ///< empty: the caller's
    /// Host user and group ids the new process runs with. Only a process running as root can
    /// change ids; for any other the new process keeps the caller's.
    std::optional<std::pair<uid_t, gid_t>> identity;
    bool elevated = false;
    /// The new process's environment ("NAME=value" texts); nothing: the caller's.
    std::optional<std::vector<std::string>> environment;
    /// The SID of the account the new process runs as, when it is not the caller's: ORV_PROCESS_ACCOUNT
    /// is set for LocalSystem and removed for any other account.
    std::optional<std::string> account;
};

/// A request for CreateProcess-style arguments: argv split from the command line by Windows'
/// rules (the application name alone when the line is empty), the program being the application
/// name or else argv[0]. Empty when the line cannot be split (the last error says why).
std::optional<StartRequest> startRequestFromCommandLine(const std::string& applicationName,
                                                        const std::string& commandLine,
                                                        const std::string& currentDirectory);

/// Starts the program and registers it as a started process (reaped by its waiter, or by its last
/// handle's close): a process handle with all rights, or NULL_HANDLE with the last error of startProcess.
Handle startChild(const StartRequest& request) noexcept;

/// startChild for the CreateProcess family: fills the process information on success; false
/// with the last error of startProcess.
bool startChild(const StartRequest& request, ProcessInformation& information) noexcept;

} // namespace oslayer::internals
