/*
 * Installs, starts, stops, queries and removes Windows services by talking to the service control
 * manager through the oslayer wrappers. State passes between the functions through the service
 * control manager, not through objects kept here. Installation is the longest path: find the
 * executable, check its signature, create the service, then set its description and access list,
 * deleting it again if one of those last steps fails. A service that is already there is stopped
 * and deleted, or its pending deletion is awaited, before a single second attempt. The waiting
 * loops take clock and sleep from ServiceControlTiming, so tests can run them quickly.
 */
#include "updater/service_client/SystemService.h"

#include "foundation/ScopedAction.h"
#include "logging/LogTemplate.h"
#include "oslayer/processes/CommandLine.h"
#include "oslayer/processes/Processes.h"
#include "updater/service_client/AuthenticodeVerifier.h"
#include "updater/protocol/ServiceController.h"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>

namespace holvex::operating_system::system_service {
namespace {

using oslayer::getLastError;

// Being noreturn, this lets serviceExecutable end without a return value and lets the switch cases
// in startService end without a break. Callers pass getLastError() as an argument, so it is read
// before the formatting starts.
template <typename... Args>
[[noreturn]] void raise(fmt::format_string<Args...> format, Args&&... args)
{
    throw OperatingSystemError(fmt::format(format, std::forward<Args>(args)...));
}

bool fileExists(const std::string& path)
{
    // The error_code overload keeps exists() from throwing on, say, a denied folder; such a
    // failure counts as "not there". An empty path also gives false, which isServiceRegistered
    // relies on.
    std::error_code error;
    return std::filesystem::exists(path, error);
}

/// The service executable for installation, per the rules of installService steps 1 and 2.
std::string serviceExecutable(const std::string& executableDirectory, const ServiceControlTiming& timing)
{
    // An empty directory means "next to the running program". A given directory is the only place
    // searched, with no fallback to the program's folder.
    if (executableDirectory.empty()) {
        std::string program = timing.runningExecutable;
        // The path from timing wins; the operating system is asked only when that is empty.
        if (program.empty() && oslayer::getModuleFileName(program) == 0) {
            throw OperatingSystemError("Failed finding path to executable.");
        }
        std::string folder;
        try {
            folder = std::filesystem::absolute(program).parent_path().string();
        } catch (const std::exception& cause) {
            throw OperatingSystemError(cause, "Failed finding path to current directory.");
        }
        // A program in a drive's root has a parent that keeps its separator: "C:\setup.exe" gives
        // "C:\", trimmed here to "C:", so the candidate becomes "C:/HolvexClientService.exe"
        // without a doubled separator. The size check stops the loop from emptying a folder that
        // is a lone "/".
        while (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/')) {
            folder.pop_back();
        }
        const std::string candidate = folder + "/" + serviceExecutableName;
        if (fileExists(candidate)) {
            return candidate;
        }
    } else {
        const std::string candidate = executableDirectory + "/" + serviceExecutableName;
        if (fileExists(candidate)) {
            return candidate;
        }
    }
    raise("Could not find service executable '{}' in current directory, or '{}'.", serviceExecutableName,
          executableDirectory);
}

// Declared ahead because installOnce and reinstallAfterPendingDelete call each other.
void installOnce(const std::string& name, const std::string& executableDirectory, const std::string& description,
                 const ServiceControlTiming& timing, bool reinstallAllowed);

// Polls until the name is no longer registered, then installs once more. Registration is tested
// before the deadline, so a deletion that completes during the last sleep still leads to an
// install. With a 20 s limit and 500 ms sleeps that is about 40 sleeps before the timeout is
// raised.
void reinstallAfterPendingDelete(const std::string& name, const std::string& executableDirectory,
                                 const std::string& description, const ServiceControlTiming& timing)
{
    const auto start = timing.clock->now();
    for (;;) {
        if (!isServiceRegistered(name)) {
            // Passing false ends the mutual recursion: if creation is refused again, installOnce
            // raises the error instead of waiting anew.
            installOnce(name, executableDirectory, description, timing, false);
            return;
        }
        if (timing.clock->now() - start >= waitLimit) {
            raise("Timeout waiting for service '{}' to be deleted.", name);
        }
        timing.sleep(pendingDeletePollPeriod);
    }
}

// One attempt at installing. reinstallAllowed says whether an existing or half-deleted service of
// the same name may be cleared away for a further attempt; that further attempt always runs with
// false, so there are two attempts at the most.
void installOnce(const std::string& name, const std::string& executableDirectory, const std::string& description,
                 const ServiceControlTiming& timing, bool reinstallAllowed)
{
    const std::string executable = serviceExecutable(executableDirectory, timing);
    // The binary path is a command line: a quote inside the path would end the program's word early.
    if (executable.find('"') != std::string::npos) {
        raise("Failed to install service '{}' with error {}.", name, oslayer::ERROR_INVALID_NAME);
    }
    logging::logInformation("Installing service using binary path '{}'.", executable);
    if (!oslayer::openScManager(oslayer::SC_MANAGER_ALL_ACCESS)) {
        raise("Failed to get a handle to the service control manager with error {} for service '{}'.", getLastError(),
              name);
    }
    // The signature is checked before createService and before an older service is touched, so a
    // refused executable is never registered and an existing installation stays as it was.
    if (!AuthenticodeVerifier(timing.runningExecutable).verifyFile(executable)) {
        raise("Signature verification failed during service installation: {}.", executable);
    }
    oslayer::ServiceConfig config;
    config.name = name;
    config.displayName = name;
    // The quotes keep a path with spaces one word: "C:/Program Files/..." without them could be
    // read as the program "C:/Program". serviceExecutablePath strips them again when reading the
    // configuration.
    config.binaryPath = "\"" + executable + "\"";
    config.serviceType = oslayer::SERVICE_WIN32_OWN_PROCESS;
    config.startType = oslayer::SERVICE_DEMAND_START;
    oslayer::ServiceHandle service;
    // WRITE_DAC is asked for because grantServicePermissions writes the access list through this
    // same handle; generic read covers reading the list first.
    if (oslayer::createService(config,
                               oslayer::SERVICE_GENERIC_READ | oslayer::SERVICE_GENERIC_EXECUTE |
                                   oslayer::SERVICE_WRITE_DAC,
                               service)) {
        // From here on the service exists, so leaving this block by an exception must delete it
        // again, or a service without its description or access rights would remain.
        fundamentals::ScopedAction cleanUp("Delete Service Upon Install Failure", [&] {
            try {
                // This runs while another exception may be unwinding the stack. A second one
                // escaping would end the process, so a failed removal is only logged and the first
                // error reaches the caller.
                removeService(name, waitLimit, timing);
            } catch (const std::exception&) {
                logging::logError("Failed to delete newly created service after failure.");
            }
        });
        setServiceDescription(name, description);
        if (!(timing.grantPermissions ? timing.grantPermissions(service) : grantServicePermissions(service))) {
            throw OperatingSystemError("Failed to grant permissions to service.");
        }
        logging::logInformation("Service '{}' installed.", name);
        // Disarmed only after the last step that can fail; earlier, a failure would leave the new
        // service behind.
        cleanUp.disarm();
        return;
    }
    // Stored at once, because the logging and service calls below can overwrite the last error,
    // and the final message needs the code from createService.
    const oslayer::ErrorCode error = getLastError();
    if (error == oslayer::ERROR_SERVICE_EXISTS && reinstallAllowed) {
        logging::logInformation("Service '{}' is already installed, attempting to delete.", name);
        // The stop comes before the delete because Windows keeps a deleted service's entry while
        // it still runs. If the stop times out, the exception leaves the old service registered.
        stopService(name, timing);
        removeService(name, waitLimit, timing);
        installOnce(name, executableDirectory, description, timing, false);
        return;
    }
    if (error == oslayer::ERROR_SERVICE_MARKED_FOR_DELETE && reinstallAllowed) {
        logging::logInformation("Service '{}' is already marked for delete; attempting to wait for it to occur.",
                                name);
        reinstallAfterPendingDelete(name, executableDirectory, description, timing);
        return;
    }
    raise("Failed to install service '{}' with error {}.", name, error);
}

} // namespace

// The function-local static is built once, on first use and thread-safely, and lives until the
// program ends. Default arguments can therefore bind to the reference for as long as a call lasts.
const ServiceControlTiming& defaultTiming()
{
    static const ServiceControlTiming timing;
    return timing;
}

// Answers false for every failure, not just for an unknown name. Only the unknown name is an
// expected answer; other errors are logged so that the two can be told apart in the log.
bool serviceExists(const std::string& name)
{
    oslayer::ServiceHandle service;
    if (oslayer::openScManager(oslayer::SC_MANAGER_CONNECT) &&
        oslayer::openService(name, oslayer::SERVICE_QUERY_STATUS, service)) {
        return true;
    }
    if (getLastError() != oslayer::ERROR_SERVICE_DOES_NOT_EXIST) {
        logging::logError("Failed to open service handle for checking existence of '{}' with error code {}.", name,
                          getLastError());
    }
    return false;
}

// Starts the service and treats "already running" as success. A disabled service is switched to
// demand start and tried exactly once more; other failures are raised with their error code.
void startService(const std::string& name)
{
    oslayer::ServiceHandle service;
    if (!oslayer::openScManager(oslayer::SC_MANAGER_CONNECT) ||
        !oslayer::openService(name, oslayer::SERVICE_START, service)) {
        raise("ServiceController could not open {}. ErrorCode: {}.", name, getLastError());
    }
    if (oslayer::startService(service)) {
        logging::logInformation("{} started properly.", name);
        return;
    }
    // Kept before the switch, since serviceExecutablePath and enableService make system calls of
    // their own that can change the last error.
    const oslayer::ErrorCode error = getLastError();
    switch (error) {
    case oslayer::ERROR_FILE_NOT_FOUND:
    case oslayer::ERROR_PATH_NOT_FOUND: {
        // The configured path is looked up only to make the message useful: it shows whether the
        // registration points to a missing file or the file is present and the cause lies
        // elsewhere.
        const std::string path = serviceExecutablePath(name);
        raise("ServiceController could not start {} due to ERROR_{}_NOT_FOUND. Service is installed under '{}', the "
              "file {}.",
              name, error == oslayer::ERROR_FILE_NOT_FOUND ? "FILE" : "PATH", path,
              fileExists(path) ? "exists" : "doesn't exist");
    }
    case oslayer::ERROR_SERVICE_ALREADY_RUNNING:
        logging::logDebug("Detected service {} is already running while starting. Returning success.", name);
        return;
    case oslayer::ERROR_SERVICE_DISABLED:
        if (enableService(name)) {
            logging::logInformation("Detected service {} is disabled while starting and successfully re-enabled.",
                                    name);
            // The handle opened with SERVICE_START is still good for the retry; enableService
            // changed the configuration through a handle of its own.
            if (!oslayer::startService(service)) {
                raise("ServiceController could not start {}. ErrorCode: {}.", name, getLastError());
            }
            return;
        }
        logging::logWarning("Detected service {} is disabled while starting and failed to re-enable.", name);
        raise("ServiceController could not start {}. ErrorCode: {}.", name, error);
    default:
        raise("ServiceController could not start {}. ErrorCode: {}.", name, error);
    }
}

// Sets the start type to demand start. Failures are logged and answered with false, so that
// startService can still raise its original error.
bool enableService(const std::string& name)
{
    logging::logInformation("Attempting to enable service {}.", name);
    oslayer::ServiceHandle service;
    if (!oslayer::openScManager(oslayer::SC_MANAGER_CONNECT) ||
        !oslayer::openService(name, oslayer::SERVICE_START | oslayer::SERVICE_CHANGE_CONFIG, service)) {
        logging::logError("ServiceController could not open {}. ErrorCode: {}.", name, getLastError());
        return false;
    }
    if (!oslayer::changeServiceStartType(service, oslayer::SERVICE_DEMAND_START)) {
        logging::logError("Service {} could not be enabled, error {}.", name, getLastError());
        return false;
    }
    logging::logInformation("Service {} enabled.", name);
    return true;
}

void requestServiceStop(const std::string& name)
{
    oslayer::ServiceHandle service;
    if (!oslayer::openScManager(oslayer::SC_MANAGER_CONNECT) ||
        !oslayer::openService(name, oslayer::SERVICE_GENERIC_READ | oslayer::SERVICE_STOP, service)) {
        raise("ServiceController failed to open {}. ErrorCode: {}.", name, getLastError());
    }
    oslayer::ServiceStatus status;
    // Only a service in the running state gets the command. One that is stopped or already
    // stopping would refuse it, so it is left alone without an error.
    if (oslayer::queryServiceStatus(service, status) && status.currentState == oslayer::SERVICE_RUNNING) {
        if (!oslayer::controlServiceStop(service, status)) {
            raise("ServiceController could not stop {}. ErrorCode: {}.", name, getLastError());
        }
        logging::logInformation("Service {} stop command issued.", name);
    }
}

// Sends one stop request and then polls every 30 ms for up to 20 s. The timeout is turned into an
// OperatingSystemError, so callers have one error type to handle.
void stopService(const std::string& name, const ServiceControlTiming& timing)
{
    requestServiceStop(name);
    try {
        scheduling::waitWhile([&] { return isServiceRunning(name); }, *timing.clock, pollPeriod,
                              std::chrono::duration_cast<std::chrono::milliseconds>(waitLimit), timing.sleep);
    } catch (const fundamentals::TimeoutError&) {
        throw OperatingSystemError("Failed waiting for service '" + name + "' to stop.");
    }
}

// Stops through the controller, repeating the request and reporting a timeout as false. The state
// is read before the deadline is tested, so a service that stopped during the last sleep counts as
// stopped, and one that was never running returns true without a stop request.
bool stopServiceSynchronously(service_library::ServiceController& controller, std::chrono::seconds limit,
                              const ServiceControlTiming& timing)
{
    const auto start = timing.clock->now();
    for (std::uint64_t poll = 0;; ++poll) {
        if (poll > 0) {
            timing.sleep(pollPeriod);
        }
        if (!controller.isRunning()) {
            logging::logInformation("Service {} stopped synchronously.", controller.name());
            return true;
        }
        if (timing.clock->now() - start > limit) {
            logging::logError("Failed waiting for service {} to stop!", controller.name());
            return false;
        }
        // Requests go out on polls 0, 100, 200 and so on; at 30 ms a poll that is roughly one
        // every 3 s, which leaves the service time to react in between.
        if (poll % 100 == 0) {
            logging::logInformation("Trying to stop service {} again...", controller.name());
            controller.stop();
        }
    }
}

bool isServiceRunning(const std::string& name)
{
    oslayer::ServiceHandle service;
    if (!oslayer::openScManager(oslayer::SC_MANAGER_CONNECT) ||
        !oslayer::openService(name, oslayer::SERVICE_GENERIC_READ | oslayer::SERVICE_QUERY_STATUS, service)) {
        logging::logError("ServiceController failed to open {}. ErrorCode: {}.", name, getLastError());
        return false;
    }
    oslayer::ServiceStatus status;
    if (!oslayer::queryServiceStatus(service, status)) {
        logging::logError("ServiceController failed query status of {}. ErrorCode: {}.", name, getLastError());
        return false;
    }
    // Everything but the stopped state counts as running, including "stop pending", so stopService
    // keeps waiting until the stop has completed.
    return status.currentState != oslayer::SERVICE_STOPPED;
}

// Stricter than serviceExists: the configured executable must be on disk too. A configuration that
// cannot be read yields an empty path and so also ends in false.
bool isServiceRegistered(const std::string& name)
{
    if (!serviceExists(name)) {
        logging::logInformation("The service {} is currently not registered.", name);
        return false;
    }
    if (!fileExists(serviceExecutablePath(name))) {
        logging::logWarning("Service is currently installed, but its executable file does not exist.");
        return false;
    }
    return true;
}

std::string serviceExecutablePath(const std::string& name)
{
    oslayer::ServiceHandle service;
    if (!oslayer::openScManager(oslayer::SC_MANAGER_CONNECT) ||
        !oslayer::openService(name, oslayer::SERVICE_QUERY_CONFIG, service)) {
        logging::logError("ServiceController could not open {}. ErrorCode: {}.", name, getLastError());
        return {};
    }
    oslayer::ServiceConfig config;
    if (!oslayer::queryServiceConfig(service, config)) {
        logging::logWarning("QueryServiceConfig failed for service {}. Error Code: {}.", name, getLastError());
        return {};
    }
    std::string path = config.binaryPath;
    // Undoes the quoting done at installation, so that the result can be handed to the file
    // system: "\"C:/App/x.exe\"" becomes "C:/App/x.exe".
    path.erase(std::remove(path.begin(), path.end(), '"'), path.end());
    return path;
}

void setServiceDescription(const std::string& name, const std::string& description)
{
    if (!oslayer::openScManager(oslayer::SC_MANAGER_ALL_ACCESS)) {
        raise("Failed at getting manager handle for service '{}' with error code {}.", name, getLastError());
    }
    oslayer::ServiceHandle service;
    if (!oslayer::openService(name, oslayer::SERVICE_ALL_ACCESS, service)) {
        raise("Failed to get handle to service '{}' with error code {}.", name, getLastError());
    }
    if (!oslayer::changeServiceDescription(service, description)) {
        raise("Error setting service '{}' description with error code {}.", name, getLastError());
    }
}

// Reads the access list, changes it and writes it back, so the handle must carry the rights to
// read and to write it.
bool grantServicePermissions(const oslayer::ServiceHandle& service)
{
    std::vector<oslayer::ServiceAccessEntry> entries;
    if (!oslayer::queryServiceAccessList(service, entries)) {
        logging::logError("Initial QueryServiceObjectSecurity failed with error ({}).", getLastError());
        return false;
    }
    // Merge: the world SID's entry is replaced, every other entry stays.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const auto& entry) { return entry.sid == oslayer::worldSid; }),
                  entries.end());
    // All earlier world entries are gone by now, so repeated calls leave exactly one and do not
    // pile up duplicates or keep wider rights from before.
    entries.push_back({oslayer::worldSid, worldServiceRights});
    if (!oslayer::setServiceAccessList(service, entries)) {
        logging::logError("SetServiceObjectSecurity failed({}).", getLastError());
        return false;
    }
    logging::logInformation("Service DACL updated successfully.");
    return true;
}

void installService(const std::string& name, const std::string& executableDirectory, const std::string& description,
                    const ServiceControlTiming& timing)
{
    installOnce(name, executableDirectory, description, timing, true);
}

// A delete that is accepted returns at once. Only when the service was already marked for deletion
// does this poll until the name is gone or limit has passed.
void removeService(const std::string& name, std::chrono::seconds limit, const ServiceControlTiming& timing)
{
    if (!oslayer::openScManager(oslayer::SERVICE_GENERIC_READ | oslayer::SERVICE_DELETE)) {
        raise("DeleteService '{}' failed at getting manager handle ({}).", name, getLastError());
    }
    oslayer::ServiceHandle service;
    if (!oslayer::openService(name, oslayer::SERVICE_DELETE, service)) {
        raise("DeleteService '{}' failed at getting handle ({}).", name, getLastError());
    }
    if (oslayer::deleteService(service)) {
        logging::logInformation("Service '{}' deleted successfully.", name);
        return;
    }
    if (getLastError() != oslayer::ERROR_SERVICE_MARKED_FOR_DELETE) {
        raise("DeleteService '{}' failed ({}).", name, getLastError());
    }
    const auto start = timing.clock->now();
    for (;;) {
        timing.sleep(pollPeriod);
        if (timing.clock->now() - start > limit) {
            throw OperatingSystemError("Failed to wait for '" + name + "' to be deleted.");
        }
        if (!serviceExists(name)) {
            logging::logInformation("Service '{}' deleted successfully.", name);
            return;
        }
    }
}

} // namespace holvex::operating_system::system_service
