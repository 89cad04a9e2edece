/*
 * Carries one updater run from its command line options to a return code. runUpdateStrategy
 * resolves the strategy and picks a route: Ready starts a follow-up run, the background strategies
 * only log their code, and Rollback, Move, Normal and Prefetch go through performStrategy and may
 * end in a DisplayError run. performStrategy wraps the work of performResolvedStrategy and changes
 * its outcome when the OS layer's refusal counter moved meanwhile. The update state on disk is
 * reset last, after the work, under a lock taken anew. Starter, elevation, the updates switch and
 * the lock come in through RunnerEnvironment, so a caller can replace them.
 */
#include "updater/app/StrategyRunner.h"

#include "updater/shared/UpdaterProblemReports.h"
#include "foundation/files/Path.h"
#include "foundation/ScopedAction.h"
#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "online/SslManager.h"
#include "oslayer/files/RedirectionTrust.h"
#include "platform/ProcessQueries.h"
#include "installation/LauncherEnvironment.h"
#include "updater/app/ReadyStrategy.h"
#include "updater/app/ReturnCodes.h"
#include "updater/install/CrashPointObserver.h"
#include "updater/install/UpdateStateFile.h"
#include "updater/install/UpdateTransaction.h"
#include "updater/shared/UpdatableComponent.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

namespace holvex::updater_shared {

using fundamentals::ReturnCode;
using fundamentals::returnCodeMessage;
using fundamentals::toInt;
using fundamentals::toReturnCode;
using updater_metadata::UpdateStrategy;

namespace {

using namespace fundamentals::return_codes;

// Serves a log line only: nothing is quoted, so an argument with a blank in it looks like two. The
// blank goes in once the text is non-empty, so "a" and "b" give "a b", and empty arguments at the
// front leave no trace.
std::string joined(const std::vector<std::string>& arguments)
{
    std::string text;
    for (const std::string& argument : arguments) {
        if (!text.empty()) {
            text += ' ';
        }
        text += argument;
    }
    return text;
}

/// Holds the TLS set-up of the application for a strategy; the updater's configuration carries no
/// context of its own.
std::unique_ptr<http::SslManager> holdTlsSetUp()
{
    // Without a client context the answer is null, and the caller then holds nothing.
    if (Poco::Net::Context::Ptr context = http::SslManager::clientContext()) {
        return std::make_unique<http::SslManager>(context, "Updater");
    }
    return nullptr;
}

/// Whether any of the state's files may stand: a look that fails says nothing, so it counts as one.
bool stateMayStand(const updater_metadata::UpdateStateFile& stateFile)
{
    for (const std::string* path :
         {&stateFile.versionFilePath(), &stateFile.legacyVersionFilePath(), &stateFile.inProgressMarkerPath()}) {
        std::error_code error;
        // symlink_status does not follow links, so a dangling link at the path still counts as
        // standing. A failed look gives file_type::none rather than not_found, which is why the
        // error code itself need not be read.
        if (std::filesystem::symlink_status(*path, error).type() != std::filesystem::file_type::not_found) {
            return true;
        }
    }
    return false;
}

// Looks without the lock, takes the lock, asks whether an interrupted move still needs the state,
// and only then deletes. Each early return leaves the files as they are; the run's return code is
// settled before this is called and does not change.
void resetUpdateState(const IUpdaterConfiguration& configuration, const RunnerEnvironment& environment)
{
    const updater_metadata::UpdateStateFile stateFile(configuration.downloadFolder());
    // Most runs (every hourly check that finds nothing new) leave no state: nothing to reset, and
    // no lock to take for it. State another updater writes after this look is its own anyway.
    if (!stateMayStand(stateFile)) {
        return;
    }
    // The work let the lock go when it ended: an updater that took it since owns the state now.
    orv::instance::UpdaterInstance& guard =
        environment.instance ? *environment.instance : orv::instance::UpdaterInstance::instance();
    // A lock that cannot be had shows as an exception. The reset is then dropped, not tried again.
    try {
        guard.lock();
    } catch (const std::exception& exception) {
        logging::logInformation("Another updater runs; the update state is left to it. {}", exceptionText(exception));
        return;
    }
    // Set up only after lock() succeeded, so a failed lock is not followed by an unlock. From here
    // on, each way out gives the lock back, an exception included.
    const fundamentals::ScopedAction unlock("Unlock Updater instance global mutex", [&guard] { guard.unlock(); });
    if (orv::updater_components::UpdateTransaction::unfinishedMoveWaits(configuration.options())) {
        // Rollback needs the state to find the interrupted move again.
        logging::logInformation("An interrupted move is still there; the update state is kept.");
        return;
    }
    // The marker goes before the state files: a stop between the two steps leaves state files
    // without a marker, not a marker whose state is gone.
    stateFile.deleteInProgressMarker();
    orv::updater_components::moveStepDone("in-progress marker deleted");
    stateFile.deleteStateFiles();
}

bool updatesEnabled(const RunnerEnvironment& environment)
{
    if (!environment.updatesEnabled || environment.updatesEnabled()) {
        return true;
    }
    logging::logInformation("Updates are disabled in environment.ini; nothing is checked or downloaded.");
    return false;
}

// An empty isElevated counts as not elevated, the opposite of an empty updatesEnabled, which
// counts as enabled. A RunnerEnvironment without it lets the background strategies run only with
// the noElevationRequired option.
bool mayProceedUnelevated(const IUpdaterConfiguration& configuration, const RunnerEnvironment& environment)
{
    if (configuration.options().noElevationRequired()) {
        return true;
    }
    if (environment.isElevated && environment.isElevated()) {
        return true;
    }
    logging::logCritical("Updater is not elevated. Cannot proceed further.");
    return false;
}

// Works outside performStrategy, so no refusals are compared here and no update state is reset.
// launchingUpdater means that ready.run returned without an exception; it says nothing about how
// the started update ends.
ReturnCode runReady(const IUpdaterConfiguration& configuration, const commandline::CmdlineOptions& options,
                    const std::string& componentName, const std::string& dataFolder,
                    const std::string& executableName, const RunnerEnvironment& environment)
{
    try {
        ReadyStrategy ready(file_system::appendPath(configuration.prefetchFolder(), componentName), executableName,
                            configuration.downloadFolder(), options, environment.starter);
        const UpdateStrategy started = ready.run(!options.noElevationRequired());
        logging::logInformation("Ready strategy determined that the update strategy '{}' should proceed.", started);
        return launchingUpdater;
    } catch (const std::exception& exception) {
        logging::logError("Failed to run the ready strategy. {}", exceptionText(exception));
        relaunchWithDisplayError(options, dataFolder, executableName, environment.starter);
        return invalidParameters;
    }
}

/// Has the player shown the failure a run ended with (a run of its own, DisplayError), unless the
/// run succeeded, found the install up to date, or waits for a run with the user's own rights.
void displayFailure(ReturnCode result, const commandline::CmdlineOptions& options, const std::string& dataFolder,
                    const std::string& executableName, const RunnerEnvironment& environment)
{
    // 3 is the up-to-date answer and counts as no failure. For example, -53 passes both tests and
    // starts a DisplayError run, while deelevationNeeded (-31) stops at the first branch with a
    // warning.
    const int code = toInt(result);
    if (result == deelevationNeeded) {
        // Nothing is wrong that the player could mend at this start: the update waits for a run
        // with the user's own rights.
        logging::logWarning("No error is displayed: {}", returnCodeMessage(result));
    } else if (code != 0 && code != 3) {
        logging::logError("Displaying error because of {}.", returnCodeMessage(result));
        relaunchWithDisplayError(options, dataFolder, executableName, environment.starter);
    }
}

} // namespace

RunnerEnvironment defaultRunnerEnvironment()
{
    // The members are filled by position, so this order must follow the struct: starter,
    // isElevated, updatesEnabled, instance. The lambda reads the flag under its mutex at the
    // moment it is asked, not when this object is built. The null instance makes resetUpdateState
    // fall back to UpdaterInstance::instance().
    return RunnerEnvironment{launchUpdaterRun, process_launching::isCurrentProcessElevated, [] {
                                 orv::launcher::LauncherEnvironment& environment = orv::launcher::launcherEnvironment();
                                 std::lock_guard<std::mutex> lock(environment.mutex);
                                 return environment.updatesEnabled;
                             },
                             nullptr};
}

ReturnCode runUpdateStrategy(const IUpdaterConfiguration& configuration, ComponentManagerInterface& componentManager,
                             IProgressVisualization& visualization, const commandline::CmdlineOptions& options,
                             const std::string& componentName, const std::string& dataFolder,
                             const std::string& executableName, const RunnerEnvironment& environment)
{
    const UpdateStrategy strategy = resolveUpdateStrategy(options);
    logging::logInformation("Updater strategy resolved '{}' update strategy to perform.", strategy);

    ReturnCode result{0};
    switch (strategy) {
    case UpdateStrategy::Abandon: return invalidParameters;
    case UpdateStrategy::BackgroundNormal:
    case UpdateStrategy::BackgroundPrefetch:
        return runBackgroundStrategy(configuration, componentManager, visualization, environment);
    // Does no update work and answers 0, so the DisplayError run started after a failure cannot
    // start another one.
    case UpdateStrategy::DisplayError: return toReturnCode(0);
    case UpdateStrategy::Ready:
        return runReady(configuration, options, componentName, dataFolder, executableName, environment);
    case UpdateStrategy::Rollback:
        // Returns before the reset below: whatever code a Rollback ends with, this function leaves
        // the state files to it.
        result = performStrategy(configuration, componentManager, visualization, environment);
        displayFailure(result, options, dataFolder, executableName, environment);
        return result;
    case UpdateStrategy::Move:
    case UpdateStrategy::Normal:
    case UpdateStrategy::Prefetch:
        result = performStrategy(configuration, componentManager, visualization, environment);
        break;
    default:
        logging::logWarning("Unknown update strategy: {}", static_cast<int>(strategy));
        return unsupportedCommand;
    }

    // Only 0, 3 and -53 lead to a reset. A Move that answers -31 keeps its state for a later run,
    // while -53 resets the state and still has its failure displayed. The reset is over, and its
    // lock released, before displayFailure may start another process.
    const int code = toInt(result);
    // A Prefetch run handed the update to the copy it started, which takes the lock at once.
    if (strategy != UpdateStrategy::Prefetch && (code == 0 || code == 3 || code == -53)) {
        resetUpdateState(configuration, environment);
    }
    displayFailure(result, options, dataFolder, executableName, environment);
    logging::logInformation("The updater exited ({}) with return code {}, {}.", strategy, code,
                            returnCodeMessage(result));
    return result;
}

ReturnCode runBackgroundStrategy(const IUpdaterConfiguration& configuration,
                                 ComponentManagerInterface& componentManager, IProgressVisualization& visualization,
                                 const RunnerEnvironment& environment)
{
    const ReturnCode result = performStrategy(configuration, componentManager, visualization, environment);
    logging::logInformation("Background exit code {}: {}.", toInt(result), returnCodeMessage(result));
    return result;
}

namespace {

/// performStrategy's work, before it looks at the layer's refusals.
ReturnCode performResolvedStrategy(const IUpdaterConfiguration& configuration,
                                   ComponentManagerInterface& componentManager, IProgressVisualization& visualization,
                                   const RunnerEnvironment& environment);

/// -31 after a logged error, the answer of a run the layer refused a path through a link.
ReturnCode refusedThroughALink(const std::string& outcome)
{
    logging::logError("A symbolic link or junction was put on the way to a file of this elevated run after it "
                      "looked, and nothing was written through it ({}); the update waits for a run with the user's "
                      "own rights.",
                      outcome);
    return deelevationNeeded;
}

} // namespace

ReturnCode performStrategy(const IUpdaterConfiguration& configuration, ComponentManagerInterface& componentManager,
                           IProgressVisualization& visualization, const RunnerEnvironment& environment)
{
    // Read before the work, so that only refusals during this run count: 4 before and 5 after
    // means a path was refused, 4 and 4 means none was.
    const std::uint64_t refusals = oslayer::untrustedMountPointRefusals();
    try {
        const ReturnCode result = performResolvedStrategy(configuration, componentManager, visualization, environment);
        // A result that already is deelevationNeeded passes unchanged, which spares a second log
        // entry. Others, success included, are replaced when the counter moved, and
        // runUpdateStrategy then neither resets the state nor starts a DisplayError run.
        if (oslayer::untrustedMountPointRefusals() == refusals || result == deelevationNeeded) {
            return result;
        }
        return refusedThroughALink(returnCodeMessage(result));
    } catch (const std::exception& exception) {
        if (oslayer::untrustedMountPointRefusals() == refusals) {
            throw;
        }
        return refusedThroughALink(exceptionText(exception));
    }
}

namespace {

ReturnCode performResolvedStrategy(const IUpdaterConfiguration& configuration,
                                   ComponentManagerInterface& componentManager, IProgressVisualization& visualization,
                                   const RunnerEnvironment& environment)
{
    // The strategy is resolved from the configuration's options, while runUpdateStrategy resolves
    // it from its own argument. Both must name the same strategy, or the reset and error display
    // there would not fit the work done here.
    const commandline::CmdlineOptions& options = configuration.options();
    const UpdateStrategy strategy = resolveUpdateStrategy(options);
    logging::logInformation("Performing a {} process with command line options '{}'.", strategy,
                            logging::outsideText(joined(options.toArguments())));
    // A named local ahead of the switch, so that the TLS set-up lasts until the chosen work has
    // returned.
    const std::unique_ptr<http::SslManager> tls = holdTlsSetUp();

    switch (strategy) {
    case UpdateStrategy::BackgroundNormal:
        // Elevation is asked first: an unelevated run with updates disabled answers
        // elevationRequired, not upToDate.
        if (!mayProceedUnelevated(configuration, environment)) {
            return elevationRequired;
        }
        if (!updatesEnabled(environment)) {
            return upToDate;
        }
        return componentManager.downloadAllComponents(visualization);
    case UpdateStrategy::BackgroundPrefetch:
    case UpdateStrategy::Prefetch: {
        const bool background = strategy == UpdateStrategy::BackgroundPrefetch;
        if (background && !mayProceedUnelevated(configuration, environment)) {
            return elevationRequired;
        }
        if (background && !updatesEnabled(environment)) {
            return upToDate;
        }
        try {
            // The flag is true for Prefetch and false for BackgroundPrefetch.
            return componentManager.prefetchUpdater(visualization, !background);
        } catch (const std::exception& exception) {
            logging::logError("Exception during {} strategy: {}", strategy, exceptionText(exception));
            // Becomes an ordinary result, so performStrategy can still replace it with
            // deelevationNeeded when a path was refused.
            return prefetchFailed;
        }
    }
    case UpdateStrategy::Normal: {
        if (!updatesEnabled(environment)) {
            return upToDate;
        }
        // 0 means nothing was downloaded and 1 that files are ready to move. Other codes end the
        // run as they are: -5 would be returned unchanged, with nothing moved.
        const ReturnCode downloaded = componentManager.downloadAllComponents(visualization);
        // With nothing downloaded there is nothing to move: the install is up to date.
        if (toInt(downloaded) == 0) {
            return upToDate;
        }
        if (toInt(downloaded) != 1) {
            return downloaded;
        }
        // The move of a Normal run reports to this object; the caller's visualization follows only
        // the download.
        NullVisualizator moveVisualization;
        return componentManager.moveAllComponents(moveVisualization);
    }
    case UpdateStrategy::Move:
        try {
            // 0 lets the move go ahead. Another code, such as 3, becomes the run's answer and
            // nothing is moved.
            const ReturnCode checked = componentManager.checkPendingUpdate();
            if (toInt(checked) != 0) {
                return checked;
            }
            return componentManager.moveAllComponents(visualization);
        } catch (const std::exception& exception) {
            logging::logError("Exception during {} strategy: {}", strategy, exceptionText(exception));
            return movingFailed;
        }
    case UpdateStrategy::Rollback:
        // No check against the manifests: undoing (or finishing) an interrupted move needs neither
        // the network nor the download.
        return componentManager.rollbackAllComponents(visualization);
    default:
        logging::logWarning("Unknown update strategy: {}", strategy);
        return unsupportedCommand;
    }
}

} // namespace

void relaunchWithDisplayError(const commandline::CmdlineOptions& options, const std::string& dataFolder,
                              const std::string& executableName, const ProcessStarter& starter)
{
    logging::logInformation("Re-launching updater with DisplayError strategy.");
    // A failed start must not hide the failure being reported: the exception ends here and the
    // caller still returns its own code.
    try {
        // A copy, so the caller's options keep their strategy and the started run gets the other
        // options unchanged.
        commandline::CmdlineOptions displayOptions(options);
        displayOptions.setUpdateStrategy(updater_metadata::toString(UpdateStrategy::DisplayError));

        starter(updaterStartInfo(dataFolder, executableName, displayOptions,
                                 process_launching::ElevationMode::Deelevate, false));
    } catch (const std::exception& exception) {
        logging::logWarning("Failed to run updater with strategy '{}'. {}", UpdateStrategy::DisplayError,
                            exceptionText(exception));
    }
}

} // namespace holvex::updater_shared
