/*
 * Declares the two abstract interfaces through which privileged work is requested, with the plain
 * types that carry their answers; it holds no state. The launcher makes a new ProcessElevator for
 * each operation, so the process id returned by runProcess is what links it to a later waitForExit
 * or killProcess. An id can be reused after its process ends, and the launcher checks for that
 * before passing one on.
 */
#pragma once
// What a launcher asks of a privileged helper: run, wait for and end processes, the privileged
// file and process operations, and the privileged registry writes.
#include "foundation/Optional.h"
#include "foundation/files/Path.h"
#include "platform/ProcessLaunching.h"
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace holvex::process_launching {

/// A process the privileged service knows of.
struct ProcessInfo {
    Pid pid;
    std::string executablePath;
    std::string arguments;
    bool processFlag = false;
};

} // namespace holvex::process_launching

namespace holvex::service_library {

// The launcher acts on the difference: Unauthorized leads it to the consent prompt, while Failure
// ends the launch with a ProcessError.
enum class ServiceRunProcessResult : std::int32_t { Success = 0, Failure = 1, Unauthorized = 2 };

} // namespace holvex::service_library

namespace holvex::service_message_interchange {

enum class MoveAndVerifyResult : std::int32_t { Success = 0, MoveFailure = 1, VerificationFailure = 2, Failure = 3 };

} // namespace holvex::service_message_interchange

namespace holvex::operating_system {

class ProcessElevator {
public:
    // Elevators are held and destroyed as std::unique_ptr<ProcessElevator>, which needs a virtual
    // destructor to reach the derived one.
    virtual ~ProcessElevator() = default;
    virtual bool queryProcessesInfo(const std::vector<process_launching::Pid>& pids,
                                    std::vector<process_launching::ProcessInfo>& processes) = 0;
    // The launcher passes the program twice: as executablePath and, quoted, as the first of the
    // arguments. It reads pid only on Success.
    virtual service_library::ServiceRunProcessResult runProcess(const std::string& executablePath,
                                                                const process_launching::ProcessArguments& arguments,
                                                                const std::string& workingDirectory, bool elevated,
                                                                process_launching::Pid& pid,
                                                                bool allowSystemImpersonation) = 0;
    // Empty when the exit code could not be obtained; the launcher then logs that and reports 0.
    virtual fundamentals::Optional<std::int32_t> waitForExit(process_launching::Pid pid) = 0;
    // On false the launcher throws a ProcessError.
    virtual bool killProcess(process_launching::Pid pid) = 0;
    virtual bool fixDirectoryPrivileges(const std::string& directory) = 0;
    virtual bool createDirectory(const std::string& directory) = 0;
    virtual bool deleteService(const std::string& name) = 0;
    virtual service_message_interchange::MoveAndVerifyResult
    moveAndVerifyGlobalDependency(const std::string& source, const std::string& target, const std::string& signature) = 0;
    virtual bool setUpHolvexFilesAndDirectories() = 0;
    virtual bool deleteLockFiles(const std::vector<std::string>& lockFiles) = 0;
    virtual bool deleteStaleLockFiles() = 0;
    virtual std::set<file_system::Path> removeCompatibilityFlags() = 0;
};

class RegistryElevator {
public:
    virtual ~RegistryElevator() = default;
    virtual bool updateVersionInRegistry() = 0;
    virtual bool writeVulkanRegistryKeys() = 0;
};

} // namespace holvex::operating_system
