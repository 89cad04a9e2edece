/*
 * Starts a child by one of four routes: the shell for shortcuts, plain process creation, the
 * desktop shell's token or a UAC request. Each route fills in the process id and passes the handle
 * to adopt, which makes it the current process; waitForExit, kill and resetProcessId then work on
 * that handle. One mutex guards the shared pointers, but waiting and killing happen outside it on
 * copies, so a blocked wait does not hold up a kill. After stop, adopt records nothing more.
 */
#include "platform/ProcessLauncherImpl.h"

#include "foundation/windows/InteractiveUser.h"
#include "foundation/StringUtils.h"
#include "foundation/windows/WindowsRegistry.h"
#include "logging/LogTemplate.h"
#include "oslayer/processes/CommandLine.h"
#include "oslayer/processes/Processes.h"

#include <Poco/Path.h>

namespace holvex::process_launching::internals {

using oslayer::getLastError;
using operating_system::UniqueHandle;

namespace {

/// The code a killed process exits with: a failure for every caller that only accepts 0.
constexpr std::uint32_t killedExitCode = 1;

} // namespace

std::string commandLineArguments(const ProcessArguments& arguments)
{
    std::string text;
    for (const auto& argument : arguments) {
        // The blank goes before each argument but the first, so none is added at either end;
        // callers put their own between the program and this text.
        if (!text.empty()) {
            text += ' ';
        }
        text += oslayer::quoteArgument(argument.text);
    }
    return text;
}

ProcessLauncherImpl::ProcessLauncherImpl(std::function<bool()> currentProcessElevated)
    : currentProcessElevated_(currentProcessElevated ? std::move(currentProcessElevated)
                                                     : std::function<bool()>(&isCurrentProcessElevated))
{
}

bool ProcessLauncherImpl::requiresElevation(ElevationMode elevationMode, const std::string& command)
{
    if (elevationMode == ElevationMode::Elevate || elevationMode == ElevationMode::ElevateAllowSystemImpersonation) {
        return true;
    }
    // A compatibility setting can demand elevation on its own, so a DontChange or Deelevate
    // request can also answer true.
    return operating_system::hasCompatibilityFlag(command, "RUNASADMIN");
}

void ProcessLauncherImpl::adopt(HeldProcess process, bool throughElevation)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested under the mutex that stop also takes, so no process becomes current once stop has
    // returned. The child itself keeps running.
    if (stopped_.load()) {
        return;
    }
    currentProcess_.store(process.pid.value());
    held_ = std::make_shared<HeldProcess>(std::move(process));
    awaited_ = held_;
    heldThroughElevation_ = throughElevation;
}

std::shared_ptr<HeldProcess> ProcessLauncherImpl::heldProcess() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

void ProcessLauncherImpl::launch(const std::string& command, const ProcessArguments& arguments,
                                 const std::string& initialDirectory, ElevationMode elevationMode,
                                 bool bringToForeground, Pid& pid, bool& elevated, bool waitForExit)
{
    elevated = false;
    // A shortcut is a document and not a program, so plain process creation cannot run it; the
    // shell opens it, with at most the first argument. The elevation mode plays no part on this
    // route.
    if (fundamentals::equalsIgnoreCase(Poco::Path(command).getExtension(), "lnk")) {
        const ProcessArgument first = arguments.empty() ? ProcessArgument{} : arguments.front();
        HeldProcess started = launchHeldDocument(command, first, initialDirectory);
        pid = started.pid;
        adopt(std::move(started));
    } else {
        switch (elevationMode) {
        case ElevationMode::Elevate:
        case ElevationMode::ElevateAllowSystemImpersonation:
            logging::logError("Changing to use elevation for the command, '{}'.", logging::outsideText(command));
            launchElevated(command, arguments, initialDirectory, bringToForeground, pid, waitForExit, false);
            break;
        case ElevationMode::Deelevate:
            // A caller that is not elevated has nothing to shed, so it falls through and starts
            // the child with its own token.
            if (currentProcessElevated_()) {
                logging::logInformation("Starting deelevated process ({}) from an elevated one.",
                                        logging::outsideText(command));
                launchDeelevated(command, arguments, initialDirectory, pid);
                break;
            }
            [[fallthrough]];
        case ElevationMode::DontChange: {
            // The program is repeated at the front because a child conventionally takes the first
            // word of its command line as its own name; without it the first real argument would
            // be taken for that.
            const std::string commandLine = oslayer::quoteProgram(command)
                + (arguments.empty() ? std::string() : " " + commandLineArguments(arguments));
            oslayer::ProcessInformation started;
            if (!oslayer::createProcess(command, commandLine, initialDirectory, started)) {
                throw ProcessError(
                    fmt::format("Failed launching process '{}', supplied error code: {}.", command, getLastError()));
            }
            pid = Pid(started.processId);
            adopt(HeldProcess{pid, UniqueHandle(started.process)});
            break;
        }
        default:
            toString(elevationMode); // throws the logic error of an unknown mode
            throw std::logic_error("Unknown elevation mode.");
        }
    }
    checkLaunched(command, pid);
}

void ProcessLauncherImpl::checkLaunched(const std::string& command, Pid pid)
{
    // Opened afresh by id, so this tests the id handed to the caller and not the adopted handle.
    // While that handle is open, Windows does not give the id to another process.
    const UniqueHandle process(oslayer::openProcess(oslayer::SYNCHRONIZE, false, pid.value()));
    if (!process.isValid()) {
        throw ProcessError("Failed opening process '" + command + "' after launching.");
    }
    // A wait of 0 returns at once. A child that has already ended gives WAIT_OBJECT_0 and one
    // still running gives WAIT_TIMEOUT; both count as launched, and other results are errors.
    const std::uint32_t result = oslayer::waitForSingleObject(process.get(), 0);
    if (result == oslayer::WAIT_OBJECT_0 || result == oslayer::WAIT_TIMEOUT) {
        return;
    }
    const std::string lastError =
        result == oslayer::WAIT_FAILED ? fmt::format(", last error code '{}'", getLastError()) : std::string();
    throw ProcessError(fmt::format("Failed checking process '{}', return error code '{}'{}.", command, result, lastError));
}

void ProcessLauncherImpl::launchDeelevated(const std::string& command, const ProcessArguments& arguments,
                                           const std::string& initialDirectory, Pid& pid)
{
    // The log shows sensitive arguments shortened; the process receives them whole.
    logging::logDebug("Launching process '{}' with arguments '{}'.", logging::outsideText(command),
                      logging::outsideText(toString(arguments)));
    HeldProcess started;
    try {
        started = startHeldWithDesktopShellToken(
            command, oslayer::quoteProgram(command, true) + " " + commandLineArguments(arguments), initialDirectory);
    } catch (const ProcessError& error) {
        throw ProcessError(fmt::format("Failed to launch process '{}'.", command), error);
    }
    pid = started.pid;
    adopt(std::move(started));
    logging::logInformation("Process '{}' started deelevated successfully.", logging::outsideText(command));
}

void ProcessLauncherImpl::launchElevated(const std::string& command, const ProcessArguments& arguments,
                                        const std::string& initialDirectory, bool bringToForeground, Pid& pid,
                                        bool waitForExit, bool)
{
    // The arguments only: the shell passes the file as the program itself.
    const std::string parameters = commandLineArguments(arguments);
    if (currentProcessElevated_()) {
        logging::logDebug("Process is currently elevated will skip using UAC.");
        bool ignored = false;
        // DontChange keeps this call from coming back here: an Elevate request from an elevated
        // caller goes from launch to launchElevated and back to launch, which starts the child
        // without asking again. The child gets its elevation from this process's own token.
        launch(command, arguments, initialDirectory, ElevationMode::DontChange, bringToForeground, pid, ignored,
               waitForExit);
        return;
    }
    logging::logInformation("Launching '{}' using a UAC-based launch.", logging::outsideText(command));
    auto process = operating_system::shellExecuteElevated(fundamentals::toWideString(command), u"",
                                                          fundamentals::toWideString(parameters));
    // Without a handle there is nothing to wait for or kill, so this counts as a failed launch,
    // for example when the user declines the UAC prompt.
    if (!process || !process->isValid()) {
        throw ProcessError("Failed launching process which requires elevation.");
    }
    pid = Pid(oslayer::getProcessId(process->get()));
    adopt(HeldProcess{pid, std::move(*process)}, true);
    logging::logInformation("UAC launch succeeded under PID {}.", pid);
}

std::int32_t ProcessLauncherImpl::waitForExit(ElevationMode elevationMode, bool elevated)
{
    // Only logged: the wait below is the same for either value.
    const bool shouldUseClientService =
        elevationMode == ElevationMode::ElevateAllowSystemImpersonation && elevated && !currentProcessElevated_();
    logging::logDebug("waitForExit - shouldUseClientService: {}.", shouldUseClientService);
    std::shared_ptr<HeldProcess> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Moving the pointer out means a launch can be waited for once; a second call finds
        // nothing and throws. The local owner keeps the handle open even if a kill resets the
        // launcher during the wait.
        held = std::move(awaited_);
    }
    fundamentals::Optional<std::int32_t> exitCode;
    if (held != nullptr && held->handle.isValid()) {
        exitCode = internals::waitForExitCode(held->handle);
    }
    if (!exitCode) {
        logging::logWarning("Failed getting process exit code.");
        throw ProcessError(Pid(currentProcess_.load()), "Failed getting the exit code of the process.");
    }
    return *exitCode;
}

void ProcessLauncherImpl::kill(bool)
{
    const auto held = heldProcess();
    const Pid pid = held != nullptr ? held->pid : Pid(currentProcess_.load());
    // The zero wait tells whether the child still runs: only WAIT_TIMEOUT says so, and a child
    // that has ended is left alone without an error.
    if (held == nullptr || !held->handle.isValid()
        || oslayer::waitForSingleObject(held->handle.get(), 0) != oslayer::WAIT_TIMEOUT) {
        logging::logInformation("Did not kill process PID {}, as it's not running.", pid);
        return;
    }
    // Windows may return from this call before the child is gone. A thread blocked in waitForExit
    // wakes once it has ended and then gets killedExitCode, which is 1.
    if (!oslayer::terminateProcess(held->handle.get(), killedExitCode)) {
        // One that ended in the meantime needs no killing.
        if (oslayer::waitForSingleObject(held->handle.get(), 0) == oslayer::WAIT_OBJECT_0) {
            logging::logInformation("Did not kill process PID {}, as it's not running.", pid);
            return;
        }
        throw ProcessError(fmt::format("Could not kill the process with PID {}.", pid));
    }
    // The local held is still an owner here, so the reset does not close the handle; that happens
    // when the last owner lets go, at the earliest when this method returns.
    resetProcessId();
}

void ProcessLauncherImpl::stop(bool flag)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_.exchange(true);
    stopFlag_ = flag;
}

void ProcessLauncherImpl::resetProcessId()
{
    std::shared_ptr<HeldProcess> released;
    bool throughElevation = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        currentProcess_.store(0);
        // Leaves held_ empty, so a second reset, such as the one at the end of a launch that was
        // killed, finds nothing to release.
        released = std::move(held_);
        throughElevation = heldThroughElevation_;
        heldThroughElevation_ = false;
    }
    // The handle of an elevated start is closed here, at the end of its launch; a kill that still
    // uses it closes it when done.
    if (throughElevation && released != nullptr && released.use_count() == 1 && released->handle.isValid()) {
        // release gives up ownership first, so the destructor does not close the handle again, and
        // closing it by hand lets a failure be logged.
        const oslayer::Handle handle = released->handle.release();
        if (!oslayer::closeHandle(handle)) {
            logging::logError("Failed to close process handle during elevation launch, last error {}.", getLastError());
        }
    }
}

} // namespace holvex::process_launching::internals
