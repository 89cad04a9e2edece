/*
 * Starts a program the way its elevation mode asks for and keeps track of the one started last, so
 * that it can later be waited for or ended. The public launch decides whether elevation is needed
 * and follows a failed elevated attempt with one without it. A start records the process id
 * together with the creation time, and waitForExit and kill use that time because Windows gives
 * the ids of ended processes to new ones. stop and adopt share a mutex, so a process that reaches
 * adopt after a stop is not recorded.
 */
#include "updater/service_client/ElevateableProcessLauncher.h"

#include "foundation/windows/InteractiveUser.h"
#include "foundation/StringUtils.h"
#include "foundation/windows/WindowsRegistry.h"
#include "installation/UpdaterProblemMessages.h"
#include "logging/LogTemplate.h"
#include "diagnostics/ProblemMessageSender.h"
#include "oslayer/processes/CommandLine.h"
#include "oslayer/processes/Desktop.h"
#include "oslayer/processes/Processes.h"
#include "platform/ProcessLauncherImpl.h"
#include "platform/ProcessQueries.h"
#include "updater/service_client/ClientServiceInterface.h"
#include "updater/service_client/UserSessionProcess.h"

#include <Poco/Path.h>

#include <stdexcept>

namespace holvex::operating_system {

using oslayer::getLastError;
using process_launching::ElevationMode;
using process_launching::Pid;
using process_launching::ProcessArguments;
using process_launching::ProcessError;

namespace {

// The longest launchElevated holds its caller while a new program prepares its message loop.
// Running out of time costs a warning and the raising of the window, not the launch.
constexpr std::uint32_t windowWaitMilliseconds = 5000;
/// The exit code a killed process reads as.
constexpr std::uint32_t killedExitCode = 1;

/// isRunBySystem, asked once per process.
bool runBySystemOnce()
{
    // Initialised at the first call, under the language's own guard against concurrent callers;
    // later calls return the stored answer.
    static const bool runBySystem = isRunBySystem();
    return runBySystem;
}

// Fills each empty function with the real one. Calling an empty std::function throws
// std::bad_function_call, so the constructor runs this once and the other methods can call the
// parts without testing them.
ProcessLauncherSurroundings completed(ProcessLauncherSurroundings surroundings)
{
    if (!surroundings.currentProcessElevated) {
        surroundings.currentProcessElevated = &process_launching::isCurrentProcessElevated;
    }
    if (!surroundings.runBySystem) {
        surroundings.runBySystem = &runBySystemOnce;
    }
    if (!surroundings.messageSender) {
        surroundings.messageSender = &problem_reports::problemMessageSender;
    }
    return surroundings;
}

/// A handle to the process; 0 and WAIT_FAILED checks as the launch's last step.
void checkLaunched(const std::string& command, Pid pid)
{
    // SYNCHRONIZE is the one right the wait below needs.
    const UniqueHandle process(oslayer::openProcess(oslayer::SYNCHRONIZE, false, pid.value()));
    if (!process.isValid()) {
        throw ProcessError("Failed opening process: " + command);
    }
    // A timeout of 0 asks for the state without blocking. WAIT_TIMEOUT means the process still
    // runs and WAIT_OBJECT_0 that it has already ended; both count as launched, since a
    // short-lived program may finish before this check.
    const std::uint32_t result = oslayer::waitForSingleObject(process.get(), 0);
    if (result == oslayer::WAIT_TIMEOUT || result == oslayer::WAIT_OBJECT_0) {
        return;
    }
    // The last error is only meaningful after WAIT_FAILED, so other results get no such suffix.
    // WAIT_FAILED is 0xFFFFFFFF, so the message shows it as 4294967295.
    const std::string lastError =
        result == oslayer::WAIT_FAILED ? fmt::format(", last error code '{}'", getLastError()) : std::string();
    throw ProcessError(fmt::format("Failed checking process '{}', return error code '{}'{}.", command, result, lastError));
}

// Callback for enumWindows: true goes on to the next window, false ends the enumeration. The
// parameter carries a pointer to a pair of the wanted process id and the outcome.
bool raiseFirstWindowOf(oslayer::Window window, std::intptr_t parameter)
{
    auto* search = reinterpret_cast<std::pair<oslayer::ProcessId, bool>*>(parameter);
    oslayer::ProcessId owner = 0;
    if (oslayer::getWindowThreadProcessId(window, &owner) == 0 || owner != search->first) {
        return true;
    }
    // The outcome is what setForegroundWindow answers, so a window that was found but that Windows
    // refused to raise also leaves false.
    search->second = oslayer::setForegroundWindow(window);
    // Ending the enumeration early makes EnumWindows itself report failure; clearing the last
    // error keeps an old code from being read as its cause.
    oslayer::setLastError(oslayer::ERROR_SUCCESS);
    return false;
}

} // namespace

ProcessArguments withQuotedCommand(const std::string& command, const ProcessArguments& arguments)
{
    ProcessArguments quoted;
    quoted.reserve(arguments.size() + 1);
    // The program goes first, as a command line expects, and is marked not sensitive, so
    // launchDeelevated does not shorten it in the logged text.
    quoted.push_back({oslayer::quoteProgram(command, true), false});
    quoted.insert(quoted.end(), arguments.begin(), arguments.end());
    return quoted;
}

std::string joinCommandLine(const ProcessArguments& arguments)
{
    std::string text = service_message_interchange::joinProcessArguments(arguments);
    // pop_back on an empty string is undefined, so an empty argument list has to skip it. Two
    // arguments joined as "a.exe -x " come out as "a.exe -x".
    if (!text.empty()) {
        text.pop_back(); // the blank after the last argument
    }
    return text;
}

Pid launchWithDesktopShellToken(const std::string& command, const std::string& commandLine,
                                const std::string& workingDirectory)
{
    auto started = process_launching::internals::startHeldWithDesktopShellToken(command, commandLine, workingDirectory);
    // Only the id leaves this function; everything else the start returned is released with the
    // local object.
    return started.pid;
}

bool bringProcessWindowsToForeground(Pid pid)
{
    std::pair<oslayer::ProcessId, bool> search{pid.value(), false};
    // enumWindows calls back before it returns, so passing the address of a local is sound. The
    // pair keeps its initial false when no window belongs to the process.
    oslayer::enumWindows(&raiseFirstWindowOf, reinterpret_cast<std::intptr_t>(&search));
    return search.second;
}

namespace internals {

ElevateableProcessLauncherImpl::ElevateableProcessLauncherImpl(ProcessElevatorFactory elevatorFactory,
                                                               ProcessLauncherSurroundings surroundings)
    : elevatorFactory_(std::move(elevatorFactory)), surroundings_(completed(std::move(surroundings)))
{
}

ElevateableProcessLauncherImpl::~ElevateableProcessLauncherImpl() = default;

problem_reports::ProblemMessageSender& ElevateableProcessLauncherImpl::messageSender()
{
    return surroundings_.messageSender();
}

bool ElevateableProcessLauncherImpl::adopt(Pid pid, oslayer::Handle process)
{
    // stop sets its flag under the same mutex, so a process is either recorded before the stop or
    // refused after it, never half of each. A refusal does not end the process: it runs on without
    // being the current one.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopRequested_.load()) {
        return false;
    }
    note(pid, process);
    return true;
}

void ElevateableProcessLauncherImpl::note(Pid pid, oslayer::Handle process)
{
    std::uint64_t creation = 0;
    if (process != oslayer::NULL_HANDLE) {
        creation = process_launching::creationTimeOf(process);
    } else {
        // Opened by its id right after the start; one that cannot be opened leaves its id alone to
        // stand for it (0).
        const UniqueHandle opened(oslayer::openProcess(oslayer::PROCESS_QUERY_LIMITED_INFORMATION, false, pid.value()));
        if (opened.isValid()) {
            creation = process_launching::creationTimeOf(opened.get());
        }
    }
    // The creation time is stored before the id, while waitForExit and kill load the id first. A
    // reader that sees the new id therefore does not pair it with the previous process's creation
    // time.
    processCreation_.store(creation);
    processId_.store(pid.value());
}

bool ElevateableProcessLauncherImpl::isCurrentProcess(oslayer::Handle process) const
{
    const std::uint64_t known = processCreation_.load();
    // An unknown time (0) matches every process, leaving the id to decide alone. endedBeforeKnown
    // is all ones, which no real creation time equals, so it matches none.
    return known == 0 || process_launching::creationTimeOf(process) == known;
}

bool ElevateableProcessLauncherImpl::idNamesAnotherProcess(Pid pid) const
{
    if (processCreation_.load() == 0) {
        return false;
    }
    // Suppose id 4120 was recorded with creation time T1 and that process ended. If a new process
    // now has 4120 and creation time T2, the open succeeds, the times differ and the answer is
    // true. If no process has the id, the open fails and the answer is false.
    const UniqueHandle process(oslayer::openProcess(oslayer::PROCESS_QUERY_LIMITED_INFORMATION, false, pid.value()));
    return process.isValid() && !isCurrentProcess(process.get());
}

bool ElevateableProcessLauncherImpl::requiresElevation(ElevationMode elevationMode, const std::string& command)
{
    if (elevationMode == ElevationMode::Elevate || elevationMode == ElevationMode::ElevateAllowSystemImpersonation) {
        return true;
    }
    // RUNASADMIN is the compatibility setting Windows keeps for "Run this program as an
    // administrator". It counts in all the remaining modes, Deelevate included.
    return hasCompatibilityFlag(command, "RUNASADMIN");
}

void ElevateableProcessLauncherImpl::launch(const std::string& command, const ProcessArguments& arguments,
                                            const std::string& workingDirectory, ElevationMode elevationMode, bool,
                                            Pid& pid, bool& elevated, bool waitForExit)
{
    // Set first, so that the caller reads false on every way out except a completed start through
    // launchElevated.
    elevated = false;
    // CreateProcess cannot run a shortcut, so it is opened as a document, with the first argument
    // or a blank one. Poco returns the extension without its dot, and case is ignored, so
    // "Tool.LNK" takes this branch too. The elevation mode is not looked at here.
    if (fundamentals::equalsIgnoreCase(Poco::Path(command).getExtension(), "lnk")) {
        const process_launching::ProcessArgument first =
            arguments.empty() ? process_launching::ProcessArgument{} : arguments.front();
        const Pid started = process_launching::launchDocument(command, first, workingDirectory);
        if (adopt(started)) {
            pid = started;
        }
    } else {
        // Deelevate is the highest mode accepted, so a number cast to the enum from outside the
        // range is rejected before anything starts.
        if (static_cast<std::int32_t>(elevationMode) > static_cast<std::int32_t>(ElevationMode::Deelevate)
            || static_cast<std::int32_t>(elevationMode) < 0) {
            throw std::logic_error("Unknown elevation mode " + process_launching::toString(elevationMode));
        }
        // Without elevation there are no extra rights to shed, so Deelevate then takes the plain
        // start below, where the child inherits this process's rights.
        if (elevationMode == ElevationMode::Deelevate && surroundings_.currentProcessElevated()) {
            logging::logInformation("Starting deelevated process ({}) from an elevated one.",
                                    logging::outsideText(command));
            launchDeelevated(command, arguments, workingDirectory, pid);
        } else {
            const std::string commandLine = oslayer::quoteProgram(command)
                + (arguments.empty() ? std::string()
                                     : " " + process_launching::internals::commandLineArguments(arguments));
            oslayer::ProcessInformation started;
            if (!oslayer::createProcess(command, commandLine, workingDirectory, started)) {
                const oslayer::ErrorCode error = getLastError();
                // CreateProcess does not prompt: a program whose manifest demands administrator
                // rights fails with ERROR_ELEVATION_REQUIRED (740). Those two codes lead to the
                // helper; any other becomes a ProcessError. The code was saved right after the
                // failure because later calls may overwrite it.
                if (error == oslayer::ERROR_ELEVATION_REQUIRED || error == oslayer::ERROR_ACCESS_DISABLED_BY_POLICY) {
                    logging::logInformation("Launching '{}' with administrator privileges because it requires "
                                            "elevation.",
                                            logging::outsideText(command));
                    problem_reports::sendUnexpectedElevationRequired(messageSender(), Poco::Path(command).getFileName(),
                                                                     command, process_launching::toString(arguments));
                    // Sent to the service as the user's own start, never with SYSTEM's rights.
                    launchElevated(command, arguments, workingDirectory, true, pid, waitForExit, false);
                    // Reached only when launchElevated did not throw. That call has already
                    // recorded the process and set pid, so the check at the end is skipped.
                    elevated = true;
                    return;
                }
                throw ProcessError(fmt::format("Failed launching process '{}', supplied error code: {}.", command, error));
            }
            // Its creation time is read through the start's own handle: the process may end at once.
            const bool adopted = adopt(Pid(started.processId), started.process);
            oslayer::closeHandle(started.process);
            if (adopted) {
                pid = Pid(started.processId);
            }
        }
    }
    checkLaunched(command, pid);
}

void ElevateableProcessLauncherImpl::launchElevated(const std::string& command, const ProcessArguments& arguments,
                                                    const std::string& workingDirectory, bool waitForWindow, Pid& pid,
                                                    bool, bool allowSystemImpersonation)
{
    // A fresh elevator for this one call; it is released on return or throw, and later operations
    // reach the process by its id.
    const std::unique_ptr<ProcessElevator> elevator = elevatorFactory_();
    const ProcessArguments quoted = withQuotedCommand(command, arguments);
    Pid started;
    const auto result =
        elevator->runProcess(command, quoted, workingDirectory, true, started, allowSystemImpersonation);
    switch (result) {
    case service_library::ServiceRunProcessResult::Success: {
        // The helper answers with an id only, so a handle is opened here to read the creation time
        // and to wait for the window.
        const UniqueHandle process(oslayer::openProcess(oslayer::MAXIMUM_ALLOWED, false, started.value()));
        // The last error is read only after a failed open. ERROR_INVALID_PARAMETER is how
        // OpenProcess reports an id without a process; another failure, such as denied access,
        // leaves the process possibly running, so note still records it.
        if (!process.isValid() && getLastError() == oslayer::ERROR_INVALID_PARAMETER) {
            // No process has the id: the started one ended before the answer came, and its id, free
            // now, may be given to another process, which is not to be ended or waited for as ours.
            processCreation_.store(endedBeforeKnown);
            processId_.store(started.value());
        } else {
            note(started, process.get());
        }
        pid = started;
        if (!process.isValid()) {
            logging::logWarning("Failed to open handle to spawned process {}, error code {}.", started, getLastError());
            return;
        }
        if (waitForWindow) {
            // Returns 0 once the program waits for user input; a timeout or a failure is nonzero.
            // Raising comes after this because a program still starting up may not have created
            // its window. Trouble here is only logged, since the process is already running.
            const std::uint32_t waited = oslayer::waitForInputIdle(process.get(), windowWaitMilliseconds);
            if (waited != 0) {
                logging::logWarning("Failed waiting for process initialization of '{}', error status: {}.",
                                    logging::outsideText(command), waited);
            } else if (!bringProcessWindowsToForeground(started)) {
                logging::logWarning("Failed to bring process {} to the top.", started);
            }
        }
        return;
    }
    case service_library::ServiceRunProcessResult::Unauthorized: {
        logging::logWarning("Failed launching '{}' due to elevation failure; attempting UAC-based launch.",
                            logging::outsideText(command));
        auto process = shellExecuteElevated(fundamentals::toWideString(command), u"",
                                            fundamentals::toWideString(joinCommandLine(quoted)));
        if (process && process->isValid()) {
            const Pid uacPid(oslayer::getProcessId(process->get()));
            // Recorded through the prompt's own handle, before it is closed, so the creation time
            // can be read even if the program has already ended.
            note(uacPid, process->get());
            pid = uacPid;
            logging::logDebug("UAC launch succeeded with PID {}.", uacPid);
            // release gives up ownership, so the handle is closed once, here, where a failure can
            // be logged, and not again by the destructor.
            if (!oslayer::closeHandle(process->release())) {
                logging::logError("Failed to close process handle during service elevation launch, last error {}.",
                                  getLastError());
            }
            return;
        }
        logging::logWarning("UAC launch failed; aborting.");
        // Reported only once both the helper and the consent prompt have failed to start the
        // program.
        problem_reports::sendProcessRequireElevationFailure(messageSender(), command,
                                                            process_launching::toString(arguments), workingDirectory);
        throw ProcessError("Failed launching process which requires elevation.");
    }
    default:
        // ServiceRunProcessResult::Failure lands here and travels as code 1 in the error. The
        // consent prompt is not tried for it, only for Unauthorized.
        throw ProcessError("Failed launching process '" + command + "' via service.", static_cast<std::int32_t>(result));
    }
}

void ElevateableProcessLauncherImpl::launchDeelevated(const std::string& command, const ProcessArguments& arguments,
                                                      const std::string& workingDirectory, Pid& pid)
{
    const std::string commandLine = joinCommandLine(withQuotedCommand(command, arguments));
    logging::logDebug("Launching process '{}' with arguments '{}'.", logging::outsideText(command),
                      logging::outsideText(process_launching::toString(arguments)));
    Pid started;
    // From SYSTEM the start goes through RunUserProcess; from an elevated user it borrows the
    // desktop shell's token, which carries the rights of the desktop session.
    if (surroundings_.runBySystem()) {
        logging::logInformation("De-elevating while running as system user.");
        // Its log lines show the command line with the secrets shortened.
        ProcessArguments shown = withQuotedCommand(command, arguments);
        // Shortens only this copy; the process gets commandLine, which was built from the full
        // arguments above.
        for (auto& argument : shown) {
            if (argument.sensitive) {
                argument.text = fundamentals::abbreviate(argument.text);
            }
        }
        if (RunUserProcess(command, commandLine, workingDirectory, false, started, false, joinCommandLine(shown))
            != runUserProcessSucceeded) {
            throw ProcessError(fmt::format("Failed to launch process {}.", command));
        }
    } else {
        logging::logInformation("De-elevating while running as admin user.");
        try {
            started = launchWithDesktopShellToken(command, commandLine, workingDirectory);
        } catch (const ProcessError& error) {
            // The original error is passed along as the cause, so the step that failed stays
            // known.
            throw ProcessError(fmt::format("Failed to launch process {}.", command), error);
        }
    }
    // Handed out before adopt, so that the check at the end of launch opens this process even when
    // a stop has been requested.
    pid = started;
    if (adopt(started)) {
        logging::logInformation("Process {} started deelevated successfully.", logging::outsideText(command));
    }
}

std::int32_t ElevateableProcessLauncherImpl::waitForExit(ElevationMode elevationMode, bool elevated)
{
    const std::unique_ptr<ProcessElevator> elevator = elevatorFactory_();
    // The helper waits only if all of this holds: there is one, the mode allowed SYSTEM's rights,
    // the start really was elevated and this process is not. The null test comes first and also
    // guards the call through elevator below.
    const bool shouldElevate = elevator != nullptr && elevationMode == ElevationMode::ElevateAllowSystemImpersonation
        && elevated && !surroundings_.currentProcessElevated();
    logging::logDebug("waitForExit - shouldElevate: {}.", shouldElevate);
    const Pid pid = currentProcessId();
    if (shouldElevate && idNamesAnotherProcess(pid)) {
        // The service knows the process by its id alone: it would wait for the other one.
        logging::logWarning("Failed getting process exit code: process {} has ended and its id names another process.",
                            pid);
        return 0;
    }
    // The local wait is given the creation time besides the id; the helper takes the id alone,
    // hence the check above.
    const fundamentals::Optional<std::int32_t> exitCode =
        shouldElevate ? elevator->waitForExit(pid) : process_launching::waitForExitCode(pid, processCreation_.load());
    if (!exitCode) {
        logging::logWarning("Failed getting process exit code. Returning 0.");
        // 0 stands for an unknown exit code as well as a successful one; only the log tells them
        // apart.
        return 0;
    }
    return *exitCode;
}

void ElevateableProcessLauncherImpl::kill(bool useElevator)
{
    const Pid pid = currentProcessId();
    if (useElevator) {
        // The service ends whatever process has the id: one given it after ours ended is left alone.
        if (idNamesAnotherProcess(pid)) {
            logging::logInformation("Did not kill process PID {}, as it's not running.", pid);
            return;
        }
        const std::unique_ptr<ProcessElevator> elevator = elevatorFactory_();
        if (elevator == nullptr || !elevator->killProcess(pid)) {
            throw ProcessError(fmt::format("Could not kill the process with PID {}.", pid));
        }
        return;
    }
    if (!process_launching::isProcessRunning(pid)) {
        logging::logInformation("Did not kill process PID {}, as it's not running.", pid);
        return;
    }
    // One right to end the process and one to read its creation time. While this handle is open
    // Windows does not reuse the id, so the process compared below is also the one terminated.
    const UniqueHandle process(oslayer::openProcess(
        oslayer::PROCESS_TERMINATE | oslayer::PROCESS_QUERY_LIMITED_INFORMATION, false, pid.value()));
    if (process.isValid() && !isCurrentProcess(process.get())) {
        // The started process ended and its id was given to another one, which is not ours to end.
        logging::logInformation("Did not kill process PID {}, as it's not running.", pid);
        return;
    }
    if (!process.isValid() || !oslayer::terminateProcess(process.get(), killedExitCode)) {
        throw ProcessError(fmt::format("Could not kill the process with PID {}.", pid));
    }
    // Only after a successful termination, so a failed kill keeps the id and can be tried again.
    resetProcessId();
}

void ElevateableProcessLauncherImpl::stop(bool flag)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so once stop returns adopt refuses any further process. A process
    // recorded earlier is not ended here; that takes kill.
    stopRequested_.store(true);
    stopFlag_ = flag;
}

void ElevateableProcessLauncherImpl::resetProcessId()
{
    processId_.store(0);
    processCreation_.store(0);
}

} // namespace internals

ElevateableProcessLauncher::ElevateableProcessLauncher(ProcessElevatorFactory elevatorFactory,
                                                       ProcessLauncherSurroundings surroundings)
    : ProcessLauncher(std::make_unique<internals::ElevateableProcessLauncherImpl>(elevatorFactory,
                                                                                 std::move(surroundings))),
      elevatorFactory_(std::move(elevatorFactory))
{
}

process_launching::LaunchedInfo ElevateableProcessLauncher::launch(const process_launching::StartInfo& startInfo)
{
    logging::logInformation("Launching process. {}", logging::outsideText(process_launching::toString(startInfo)));
    setCurrentRequest(startInfo);
    const bool useUac = implementation().requiresElevation(startInfo.elevationMode, startInfo.command);
    try {
        return launchProcess(useUac);
    } catch (const std::exception& error) {
        // The attempt was already without elevation, so a second one would only repeat it. The
        // bare throw keeps the original exception type.
        if (!useUac) {
            emit processFailed(startInfo);
            throw;
        }
        logging::logError("Failed to launch the process. {}", logging::outsideText(error.what()));
    }
    // The second attempt starts from the caller's request again, not from what the failed one left
    // behind. If it fails too, the caller gets its error, while the first is only in the log.
    setCurrentRequest(startInfo);
    try {
        return launchProcess(false);
    } catch (const std::exception&) {
        emit processFailed(startInfo);
        throw;
    }
}

} // namespace holvex::operating_system
