/*
 * Builds start requests for updater processes, hands them to a launcher, and checks that an
 * updater copy can run. The launch functions create a launcher for each call and let its
 * exceptions through. The check instead runs the copy on a second thread, ends it when the limit
 * passes, and turns every std::exception into a logged, reported false.
 */
#include "updater/app/UpdaterLaunching.h"

#include "updater/shared/UpdaterProblemReports.h"
#include "foundation/CmdlineOptions.h"
#include "foundation/files/Path.h"
#include "installation/LaunchingUpdaterFailedReport.h"
#include "installation/UpdateFailureReason.h"
#include "logging/LogTemplate.h"
#include "platform/ProcessLauncher.h"
#include "updater/service_client/ElevateableProcessLauncher.h"
#include "updater/service_client/ServiceProcessLauncher.h"

#include <future>

namespace holvex::updater_shared {

using process_launching::LaunchedInfo;
using process_launching::StartInfo;

StartInfo updaterStartInfo(const std::string& folder, const std::string& fileName,
                           const commandline::CmdlineOptions& options, process_launching::ElevationMode elevationMode,
                           bool waitForExit)
{
    StartInfo startInfo;
    startInfo.command = file_system::appendPath(folder, fileName);
    startInfo.initialDirectory = folder;
    startInfo.arguments = process_launching::toProcessArguments(options);
    startInfo.elevationMode = elevationMode;
    // Only a run that nobody waits for is raised, so the check below, which waits, does not ask
    // for the foreground.
    startInfo.bringToForeground = !waitForExit;
    startInfo.waitForExit = waitForExit;
    startInfo.successRange = process_launching::SuccessRange::Zero;
    return startInfo;
}

LaunchedInfo launchUpdaterRun(const StartInfo& startInfo)
{
    service_message_interchange::ServiceProcessLauncher launcher;
    return launcher.launch(startInfo);
}

LaunchedInfo launchPlainly(const StartInfo& startInfo)
{
    process_launching::ProcessLauncher launcher;
    return launcher.launch(startInfo);
}

bool bringWindowsToForeground(process_launching::Pid pid)
{
    return operating_system::bringProcessWindowsToForeground(pid);
}

} // namespace holvex::updater_shared

namespace holvex::updater_metadata {

using updater_shared::exceptionText;

bool verifyUpdaterWithin(const std::string& folder, const std::string& fileName, std::chrono::milliseconds limit)
{
    commandline::CmdlineOptions options({});
    options.setVerify();
    // The check keeps the current elevation and waits for the exit, which makes the exit code
    // available.
    const process_launching::StartInfo startInfo = updater_shared::updaterStartInfo(
        folder, fileName, options, process_launching::ElevationMode::DontChange, true);
    try {
        // Declared before the future on purpose: the destructor of a future from std::async waits
        // for its thread, so the launcher outlives the thread that uses it, also when an exception
        // leaves this block.
        process_launching::ProcessLauncher launcher;
        // The launch waits for the copy's end on a thread of its own, so that a copy that does not
        // end is ended here at the limit: its killed exit code fails the check.
        std::future<process_launching::LaunchedInfo> launched =
            std::async(std::launch::async, [&launcher, &startInfo] { return launcher.launch(startInfo); });
        // A limit of 1500 ms gives a copy that ends after 1 s its normal result, while one still
        // running at 1.5 s goes into the kill loop and is logged with 1.5 s.
        if (launched.wait_for(limit) == std::future_status::timeout) {
            logging::logError("The updater copy '{}' did not end its check within {} s; it is ended.",
                              logging::outsideText(startInfo.command), std::chrono::duration<double>(limit).count());
            // Again while it runs on: a kill can come before the launch holds the process.
            do {
                // A kill that throws is logged and tried again after 100 ms. The loop ends once
                // the launch thread has finished, whatever its result.
                try {
                    launcher.kill();
                } catch (const std::exception& exception) {
                    logging::logError("Could not end the updater copy: {}", exceptionText(exception));
                }
            } while (launched.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout);
        }
        // get rethrows here what the launch threw on its thread, which is how launch errors reach
        // the handlers below.
        return launched.get().exitCode == 0;
    } catch (const process_launching::ProcessError& error) {
        logging::logError("Could not run updater immediately! {}", exceptionText(error));
        // ProcessError has its own handler, placed first, because it carries an exit code from
        // which the reported reason is derived. Other exceptions have none and are reported as
        // Unknown.
        const UpdateFailureReason reason = updateFailureReasonOfExitCode(error.exitCode());
        scheduleLaunchingUpdaterFailedReport(fmt::format("Updater failed verification! {}", exceptionText(error)),
                                             toString(reason));
    } catch (const std::exception& exception) {
        logging::logError("Updater failed verification! {}", exceptionText(exception));
        scheduleLaunchingUpdaterFailedReport(fmt::format("Updater failed verification! {}", exceptionText(exception)),
                                             toString(UpdateFailureReason::Unknown));
    }
    // Reached only after a caught exception; a launch that returns normally has answered above.
    return false;
}

bool verifyUpdater(const std::string& folder, const std::string& fileName)
{
    return verifyUpdaterWithin(folder, fileName, verifyLimit);
}

} // namespace holvex::updater_metadata
