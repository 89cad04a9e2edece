/*
 * Ties the general update scheduler to the launcher by supplying the updater's path, options and
 * intervals. When the timer fires, the base class emits aboutToCheck, onAboutToCheck writes the
 * settings stub if it is missing, and the base then asks the parameters to fill in the launch
 * values. The environment's name and update switch are shared with other threads and are read
 * under the environment's mutex. runUpdaterImmediately stands apart from the scheduler: it reuses
 * the same launch values but takes its folder from the caller and does not wait for the updater to
 * end.
 */
#include "launcher/app/update/LauncherUpdateScheduler.h"

#include "installation/LauncherEnvironment.h"
#include "installation/LauncherFolders.h"
#include "installation/LaunchingUpdaterFailedReport.h"
#include "installation/UpdateFailureReason.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "environment/ConfigurationProvider.h"
#include "foundation/settings/SettingsFiles.h"

#include <Poco/Path.h>

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <stdexcept>

namespace orv::launcher_application {

namespace {

using holvex::updater_metadata::UpdateStrategy;

const char* const updaterExecutableName = "ORVupdater.exe";

/// The sleep controller of the launcher's process.
holvex::scheduling::SleepController& processSleepController()
{
    // Made on the first call and kept until the process exits, so schedulers built by the public
    // constructor share one controller.
    static holvex::scheduling::SleepController controller;
    return controller;
}

// Handed to the scheduler as a function, not as a value: it is asked again at each launch attempt,
// so a switch changed while the launcher runs counts from the next attempt on.
bool environmentUpdatesEnabled()
{
    auto& environment = orv::launcher::launcherEnvironment();
    const std::lock_guard<std::mutex> lock(environment.mutex);
    return environment.updatesEnabled;
}

} // namespace

namespace internals {

LauncherUpdateParameters::LauncherUpdateParameters()
    : LauncherUpdateParameters(orv::launcher::launcherDataDirectory().toStdString(),
                               launcherPrefetchFolder().toStdString())
{
}

// The component name given to the base is also the name of the subfolder of the prefetch folder
// from which the scheduler starts the prefetched copy.
LauncherUpdateParameters::LauncherUpdateParameters(std::string launcherFolder, std::string prefetchFolder)
    : UpdaterParameters(updaterComponentName, updaterExecutableName),
      launcherFolder_(std::move(launcherFolder)),
      prefetchFolder_(std::move(prefetchFolder))
{
}

// A value of 0 or -5 gives 3600, 30 gives 60, and 60 or 7200 stay as they are. The scheduler takes
// the timer's period from here once, in start(), but asks again before each launch for the least
// gap since the last check; a changed file therefore affects the gap at once and the period only
// after a restart.
std::int64_t LauncherUpdateParameters::checkInterval() const
{
    constexpr std::int32_t defaultInterval = 3600;
    const std::int32_t seconds =
        holvex::configuration::readIntFromConfigFile("selfUpdateCheckIntervalSeconds", defaultInterval);
    // A timer with no period would fire without pause and start the updater back to back.
    if (seconds < 1) {
        holvex::logging::logWarning("The self-update check interval of {} seconds is not positive; using {} seconds.",
                                    seconds, defaultInterval);
        return defaultInterval;
    }
    // The file is writable by every user of the machine: a tiny interval would run the updater
    // nearly without pause.
    if (seconds < minimumCheckInterval) {
        holvex::logging::logWarning("The self-update check interval of {} seconds is too short; using {} seconds.",
                                    seconds, minimumCheckInterval);
        return minimumCheckInterval;
    }
    return seconds;
}

// The least number of seconds between two announcements of a found update. There is no lower bound
// here: with 0 or less, each update found is announced.
std::int64_t LauncherUpdateParameters::runInterval() const
{
    return holvex::configuration::readIntFromConfigFile("selfUpdateRunIntervalSeconds", 21600);
}

void LauncherUpdateParameters::fillLaunchValues(holvex::commandline::CmdlineOptions& options,
                                                holvex::process_launching::StartInfo& startInfo,
                                                UpdateStrategy strategy) const
{
    // These are the values of a silent background run. The scheduler counts a launch as in
    // progress until the launch call returns, so waitForExit has to stay true for its finish() to
    // wait for the updater itself.
    startInfo.bringToForeground = false;
    startInfo.waitForExit = true;
    startInfo.elevationMode = holvex::process_launching::ElevationMode::DontChange;
    // Folder and command name the installed updater. The scheduler replaces both for the run of
    // the prefetched copy, and runUpdaterImmediately does so for its caller's folder.
    startInfo.initialDirectory = launcherFolder_;
    startInfo.command = joinPaths(launcherFolder_, updaterExecutableName);
    options.setUpdateClient()
        .setClientUpdatePath(launcherFolder_)
        .setUpdateRedist()
        .setRedistUpdatePath(launcherFolder_)
        .setPreviousClientVersion(launcherVersion)
        .setUpdateStrategy(holvex::updater_metadata::toString(strategy))
        .setNoElevationRequired();
}

} // namespace internals

QString composePrefetchFolder(const QString& folder)
{
    // cleanPath removes the doubled separator that a folder with a trailing one leaves:
    // "/data/orv/" gives "/data/orv/prefetch".
    return QDir::cleanPath(folder + QDir::separator() + QStringLiteral("prefetch"));
}

const QString& launcherPrefetchFolder()
{
    static const QString folder = composePrefetchFolder(orv::launcher::launcherDataDirectory());
    return folder;
}

std::string joinPaths(const std::string& first, const std::string& second)
{
    Poco::Path base(first);
    // Without this the last part of a folder given without a trailing separator counts as a file
    // name. Made a directory, "/opt/orv" joined with "ORVupdater.exe" gives
    // "/opt/orv/ORVupdater.exe".
    base.makeDirectory();
    return Poco::Path(base, Poco::Path(second)).toString();
}

// Looks twice: once before anything is logged or opened, and once inside the edit, where the state
// found decides. The first look needs the separate link test because exists() follows a link and
// answers false for one whose target is missing.
bool writeSelfUpdateSettingsStub(const QString& path, const std::string& environmentName)
{
    // A link, folder or empty file there counts as existing: the updater owns whatever is there.
    if (QFileInfo(path).exists() || QFileInfo(path).isSymLink()) {
        return false;
    }
    holvex::logging::logInformation("Updater settings do not exist. Creating a stub for version '{}'.",
                                    launcherVersion);
    const QString channel = QString::fromStdString(environmentName);
    bool written = false;
    const bool done = holvex::file_system::editSettingsFile(
        path.toStdString(),
        [&](QSettings& settings, holvex::file_system::SettingsFileState found) {
            // The updater may have written the file since the look above: what it wrote stays.
            if (found != holvex::file_system::SettingsFileState::Missing) {
                return false;
            }
            for (const char* component : {launcherComponentName, updaterComponentName}) {
                settings.beginGroup(QStringLiteral("mount-point-") + QString::fromLatin1(component));
                settings.setValue(QStringLiteral("channel"), channel);
                settings.setValue(QStringLiteral("version"), QString::fromLatin1(launcherVersion));
                settings.endGroup();
            }
            written = true;
            return true;
        },
        holvex::file_system::DamagedSettingsFile::Refuse);
    // The flag is set only after both groups are filled in, so an edit that was declined is not
    // taken for a written stub, whatever the edit itself answers.
    return done && written;
}

LauncherUpdateScheduler::LauncherUpdateScheduler(orv::launcher::TickTimePoint lastCheck)
    : LauncherUpdateScheduler(std::make_unique<internals::LauncherUpdateParameters>(),
                              std::make_unique<holvex::process_launching::ProcessLauncher>(), lastCheck,
                              processSleepController(), environmentUpdatesEnabled,
                              holvex::updater_metadata::UpdateSchedulerSystem::real())
{
}

// The timer does not exist before start() is called, so the slot connected here misses no firing.
// With the flag for going on after death set, the base's destructor does not kill a running
// updater.
LauncherUpdateScheduler::LauncherUpdateScheduler(
    std::unique_ptr<internals::LauncherUpdateParameters> parameters,
    std::unique_ptr<holvex::process_launching::ProcessLauncher> processLauncher, orv::launcher::TickTimePoint lastCheck,
    holvex::scheduling::SleepController& sleepController, std::function<bool()> updatesEnabled,
    holvex::updater_metadata::UpdateSchedulerSystem system)
    : UpdateScheduler(std::move(parameters), std::move(processLauncher), lastCheck, sleepController,
                      holvex::updater_metadata::ContinueExecutionUponDeath(true), std::move(updatesEnabled),
                      std::move(system))
{
    // On the timer's thread, before the prefetch run starts: the updater reads the stub at once.
    connect(this, &LauncherUpdateScheduler::aboutToCheck, this, &LauncherUpdateScheduler::onAboutToCheck,
            Qt::DirectConnection);
}

void LauncherUpdateScheduler::onAboutToCheck()
{
    // The name is copied under the lock and the file is written after it is released, so slow file
    // access does not hold up other users of the environment.
    std::string environmentName;
    {
        auto& environment = orv::launcher::launcherEnvironment();
        const std::lock_guard<std::mutex> lock(environment.mutex);
        environmentName = environment.environment;
    }
    // The answer is ignored: the check goes on whether the stub was written, was already there or
    // could not be written.
    writeSelfUpdateSettingsStub(orv::launcher::selfUpdateSettingsPath(), environmentName);
}

} // namespace orv::launcher_application

namespace holvex::updater_metadata {

bool runUpdaterImmediately(UpdateStrategy strategy, const UpdaterParameters& parameters, const std::string& folder,
                           process_launching::ProcessLauncher& processLauncher)
{
    return runUpdaterImmediately(strategy, parameters, folder, processLauncher,
                                 [](const std::string& program) { return programSignatureProblem(program); });
}

bool runUpdaterImmediately(UpdateStrategy strategy, const UpdaterParameters& parameters, const std::string& folder,
                           process_launching::ProcessLauncher& processLauncher, const ProgramCheck& programProblem)
{
    try {
        commandline::CmdlineOptions options({});
        process_launching::StartInfo startInfo;
        parameters.fillLaunchValues(options, startInfo, strategy);
        // This and the assignments below replace what fillLaunchValues has set for a background
        // run, so they have to come after it.
        startInfo.initialDirectory = folder;
        startInfo.command = orv::launcher_application::joinPaths(folder, parameters.executableName);
        // The check looks at the very path that is launched below. A problem is thrown so that it
        // takes the same way as other failures: an error line, a report with the reason Unknown,
        // and false.
        if (const std::string problem = programProblem(startInfo.command); !problem.empty()) {
            throw std::runtime_error("The updater '" + startInfo.command + "' is not started: " + problem + ".");
        }
        options.setDisableUpdateMessageBox();
        startInfo.bringToForeground = true;
        // Without waiting, a true answer means only that the updater was started, not that its
        // update succeeded.
        startInfo.waitForExit = false;
        // The options become arguments here; one set after this line would not reach the updater.
        startInfo.arguments = process_launching::toProcessArguments(options);
        const auto launched = processLauncher.launch(startInfo);
        logging::logInformation("Launched updater from '{}'. It has process ID {}, {} elevated, and return code {}.",
                                logging::outsideText(startInfo.command), launched.pid,
                                launched.elevated ? "is" : "is not", launched.exitCode);
        return true;
    } catch (const process_launching::ProcessError& error) {
        // The updater's own outcome: its exit code says it all, without this thread's stack.
        const std::string& message = error.message();
        logging::logError("Could not run updater immediately! {}", logging::outsideText(message));
        // The exit code picks the report's reason. The general handler below has no such code, so
        // this more specific one has to stay first.
        scheduleLaunchingUpdaterFailedReport(message, toString(updateFailureReasonOfExitCode(error.exitCode())));
    } catch (const std::exception& error) {
        logging::logError("Could not run updater immediately! {}", logging::outsideText(error.what()));
        scheduleLaunchingUpdaterFailedReport(error.what(), toString(UpdateFailureReason::Unknown));
    }
    return false;
}

} // namespace holvex::updater_metadata
