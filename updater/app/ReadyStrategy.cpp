/*
 * Hands a pending update over to a freshly started updater process. The constructor checks the
 * folder, file name and state file once; run then reads the state, maps it to a strategy, builds
 * the start information and passes it to the injected starter. The chosen strategy is returned
 * only if the starter comes back without throwing; a ProcessError or other std::exception from
 * there is reported and becomes Abandon.
 */
#include "updater/app/ReadyStrategy.h"

#include "updater/shared/UpdaterProblemReports.h"
#include "foundation/files/FileOperations.h"
#include "foundation/files/Path.h"
#include "foundation/ReturnCode.h"
#include "foundation/TracedError.h"
#include "installation/LaunchingUpdaterFailedReport.h"
#include "installation/UpdateFailureReason.h"
#include "installation/UpdaterProblemMessages.h"
#include "logging/LogTemplate.h"
#include "diagnostics/ProblemMessageSender.h"

#include <Poco/File.h>

namespace holvex::updater_shared {

using process_launching::StartInfo;
using updater_metadata::UpdateFailureReason;
using updater_metadata::UpdateState;
using updater_metadata::UpdateStrategy;

namespace {

bool isFolder(const std::string& path)
{
    // Poco's isDirectory throws for a path that does not exist, hence exists is asked first. A
    // Poco error while looking counts as no folder, so the constructor answers with its own
    // message.
    try {
        Poco::File file(path);
        return file.exists() && file.isDirectory();
    } catch (const Poco::Exception&) {
        return false;
    }
}

void reportFailedStart(UpdateStrategy strategy, const std::string& error, UpdateFailureReason reason)
{
    const std::string message = fmt::format("Failed to launch updater for '{}' strategy: {}", strategy, error);
    logging::logError("{}", message);
    // Sending sits in its own try so that a std::exception there is only logged and the report
    // below is still scheduled.
    try {
        problem_reports::ProblemMessageSender& sender = problem_reports::problemMessageSender();
        problem_reports::sendLaunchingUpdaterFailed(sender, message, updater_metadata::toString(reason));
        // The run ends right after this; a post still running while the process exits would
        // outlive the TLS library.
        sender.waitForRunningSends();
    } catch (const std::exception& exception) {
        logging::logError("Failed to send the problem message: {}", exceptionText(exception));
    }
    updater_metadata::scheduleLaunchingUpdaterFailedReport(message, updater_metadata::toString(reason));
}

} // namespace

StartInfo makeUpdaterStartInfo(const std::string& downloadPath, const std::string& fileName, UpdateStrategy strategy,
                               bool elevate, const commandline::CmdlineOptions& options)
{
    // Works on a copy, so the caller's options, in run the stored options_, stay as they were
    // given.
    commandline::CmdlineOptions startOptions(options);
    startOptions.setUpdateStrategy(updater_metadata::toString(strategy));
    startOptions.setDisableUpdateMessageBox();

    return updaterStartInfo(downloadPath, fileName, startOptions,
                            elevate ? process_launching::ElevationMode::ElevateAllowSystemImpersonation
                                    : process_launching::ElevationMode::DontChange,
                            false);
}

StartInfo makeUpdaterStartInfo(const std::string& downloadPath, const std::string& fileName, UpdateStrategy strategy,
                               bool elevate)
{
    return makeUpdaterStartInfo(downloadPath, fileName, strategy, elevate,
                                commandline::CmdlineOptions(commandline::getCommandLineArguments()));
}

ReadyStrategy::ReadyStrategy(const std::string& downloadPath, const std::string& updaterFileName,
                             const std::string& stateFolder, commandline::CmdlineOptions options,
                             ProcessStarter starter)
    : downloadPath_(downloadPath), updaterFileName_(updaterFileName), stateFile_(stateFolder),
      options_(std::move(options)), starter_(std::move(starter))
{
    // The empty path gets its own message ahead of the folder test, which would otherwise report
    // it as ''.
    if (downloadPath_.empty()) {
        throw error_handling::TracedError("The download path cannot be empty.");
    }
    if (!isFolder(downloadPath_)) {
        throw error_handling::TracedError("The download path, '" + downloadPath_ +
                                          "', must point to an existing directory.");
    }
    if (updaterFileName_.empty()) {
        throw error_handling::TracedError("The updater file-name cannot be empty.");
    }
    if (!stateFile_.exists()) {
        throw error_handling::TracedError(fmt::format("The update state file does not exist in {}.", stateFolder));
    }
}

UpdateStrategy ReadyStrategy::run(bool elevate)
{
    logging::logDebug("Checking if in-progress state file exists.");
    // Read outside the try below: an unreadable state reaches the caller as an exception, with no
    // failed start reported for it.
    const UpdateState state = stateFile_.readState();
    UpdateStrategy strategy = UpdateStrategy::Rollback;
    switch (state) {
    case UpdateState::Downloaded: strategy = UpdateStrategy::Move; break;
    case UpdateState::InProgress: strategy = UpdateStrategy::Rollback; break;
    // Any other state is logged as critical and keeps the Rollback set above, so a run is started
    // in this case too.
    default:
        logging::logCritical("Unexpected update state in the state file: '{}'.", static_cast<int>(state));
        break;
    }
    logging::logDebug("Selected strategy: {}", strategy);

    // Building the start information is inside the try as well, so a std::exception from it is
    // reported like a failed start. With state Downloaded and a starter that throws, the report
    // names Move while the caller gets Abandon.
    try {
        const StartInfo startInfo = makeUpdaterStartInfo(downloadPath_, updaterFileName_, strategy, elevate, options_);
        const process_launching::LaunchedInfo launched = starter_(startInfo);
        logging::logInformation("Launched updater from '{}'. It has process ID {}, and {} elevated.",
                                startInfo.command, launched.pid, launched.elevated ? "is" : "is not");
        return strategy;
    } catch (const process_launching::ProcessError& error) {
        // A ProcessError carries an exit code from which the failure reason is derived; the other
        // handler has none and gives Unknown.
        reportFailedStart(strategy, exceptionText(error), updater_metadata::updateFailureReasonOfExitCode(error.exitCode()));
    } catch (const std::exception& exception) {
        reportFailedStart(strategy, exceptionText(exception), UpdateFailureReason::Unknown);
    }
    return UpdateStrategy::Abandon;
}

} // namespace holvex::updater_shared
