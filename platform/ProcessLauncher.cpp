/*
 * Carries a launch from request to result. launch records the request, asks the implementation
 * whether elevation is needed and hands over to launchProcess, which starts the child, emits the
 * signals and, if asked, waits and judges the exit code. The recorded request is shared with kill,
 * which may run on another thread, so it is read and replaced under its mutex and handed out as a
 * copy. It is cleared again when a launch ends, fails or is killed.
 */
#include "platform/ProcessLauncher.h"

#include "foundation/ScopedAction.h"
#include "logging/LogTemplate.h"
#include "platform/ProcessLauncherImpl.h"
#include "platform/ProcessQueries.h"

namespace holvex::process_launching {

namespace {

void registerMetaTypes()
{
    // Qt looks these types up by name when a signal is queued to another thread, and a signature
    // may spell them with or without the namespace, so both spellings are registered. The static
    // limits this to once per process.
    static const bool registered = [] {
        qRegisterMetaType<StartInfo>("holvex::process_launching::StartInfo");
        qRegisterMetaType<LaunchedInfo>("holvex::process_launching::LaunchedInfo");
        qRegisterMetaType<StartInfo>("StartInfo");
        qRegisterMetaType<LaunchedInfo>("LaunchedInfo");
        return true;
    }();
    (void)registered;
}

} // namespace

ProcessLauncherImplementationInterface::~ProcessLauncherImplementationInterface() = default;

ProcessLauncher::ProcessLauncher() : ProcessLauncher(std::make_unique<internals::ProcessLauncherImpl>())
{
}

ProcessLauncher::ProcessLauncher(std::unique_ptr<ProcessLauncherImplementationInterface> implementation)
    : QObject(nullptr), implementation_(std::move(implementation))
{
    registerMetaTypes();
}

ProcessLauncher::~ProcessLauncher()
{
    // An exception leaving a destructor would end the program, so a failing stop is only logged.
    try {
        implementation_->stop(true);
    } catch (const std::exception& error) {
        logging::logError("Failed to stop the process launcher: {}", error.what());
    } catch (...) {
        logging::logError("Failed to stop the process launcher.");
    }
    implementation_.reset();
    setCurrentRequest(std::nullopt);
}

std::optional<StartInfo> ProcessLauncher::currentRequest() const
{
    std::lock_guard<std::mutex> lock(requestMutex_);
    return currentRequest_;
}

void ProcessLauncher::setCurrentRequest(std::optional<StartInfo> request)
{
    std::lock_guard<std::mutex> lock(requestMutex_);
    currentRequest_ = std::move(request);
}

LaunchedInfo ProcessLauncher::launch(const StartInfo& startInfo)
{
    setCurrentRequest(startInfo);
    logging::logInformation("Launching process: {}.", logging::outsideText(toString(startInfo)));
    try {
        const bool elevationRequired = implementation_->requiresElevation(startInfo.elevationMode, startInfo.command);
        return launchProcess(elevationRequired);
    } catch (const std::exception&) {
        // requiresElevation can throw before launchProcess has set up its own reset, so the
        // request is cleared here too. That happens before the signal, so a directly connected
        // handler finds no current request.
        setCurrentRequest(std::nullopt);
        emit processFailed(startInfo);
        throw;
    }
}

LaunchedInfo ProcessLauncher::launchProcess(bool requiresElevation)
{
    // Runs on the way out, by return or by exception, so the next launch does not start with an
    // old process or request.
    const fundamentals::ScopedAction resetting("Resetting Process Launcher", [this] {
        implementation_->resetProcessId();
        setCurrentRequest(std::nullopt);
    });
    // A copy, so a kill that clears the shared request during the wait does not disturb this
    // launch.
    const auto request = currentRequest();
    if (!request) {
        throw ProcessError("No process launch has been requested.");
    }

    Pid pid;
    bool elevated = false;
    if (requiresElevation) {
        implementation_->launchElevated(request->command, request->arguments, request->initialDirectory,
                                       request->bringToForeground, pid, request->waitForExit,
                                       request->elevationMode == ElevationMode::ElevateAllowSystemImpersonation);
        elevated = true;
    } else {
        implementation_->launch(request->command, request->arguments, request->initialDirectory,
                                request->elevationMode, request->bringToForeground, pid, elevated,
                                request->waitForExit);
    }

    // The exit code 0 is only a starting value: without waiting it is returned as it stands and
    // says nothing about the child.
    LaunchedInfo launched{pid, 0, elevated};
    emit processLaunched(launched);

    if (request->waitForExit) {
        const std::int32_t exitCode = implementation_->waitForExit(request->elevationMode, elevated);
        // With this system's implementation a killed child exits with 1, so a request that accepts
        // only 0 ends in the exception and then in processFailed.
        if (!isSuccess(request->successRange, exitCode)) {
            throw ProcessError(pid,
                               fmt::format("The execution of '{}' exited with a failure code. The exit code was "
                                           "expected to be {}.",
                                           request->command, toString(request->successRange)),
                               exitCode);
        }
        logging::logInformation("Process finished successfully with exit code {}. {}", exitCode,
                                logging::outsideText(toString(*request)));
        launched.exitCode = exitCode;
        // The child has already succeeded, so a throwing handler is logged and does not turn the
        // launch into a failure.
        try {
            emit processTerminated(launched);
        } catch (const std::exception& error) {
            logging::logError("Error while handling processTerminated signal: {}", error.what());
        } catch (...) {
            logging::logError("Unknown error while handling processTerminated signal.");
        }
    }
    return launched;
}

void ProcessLauncher::kill()
{
    const auto request = currentRequest();
    const bool elevatedKill = !isCurrentProcessElevated() && request
        && implementation_->requiresElevation(request->elevationMode, request->command);
    implementation_->kill(elevatedKill);
    // Reached only when the kill did not throw; after a failed kill the request is still there for
    // another attempt.
    implementation_->resetProcessId();
    setCurrentRequest(std::nullopt);
}

} // namespace holvex::process_launching
