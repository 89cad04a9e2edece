#pragma once
// The launcher's use of the update scheduler: which updater it starts, from where, with which
// options and how often; the self-update settings stub written before a check when the file is
// missing; and the start of the prefetched updater when the launcher quits.

#include "launcher/app/update/UpdateScheduler.h"

#include <QString>

#include <string>

namespace orv::launcher_application {

namespace internals {

/// The launcher's updater: "ORVupdater.exe" of the launcher's folder, its prefetched copy in
/// "<prefetch folder>/desktop-orv-updater"; the intervals come from the desktop client's config.json.
class LauncherUpdateParameters : public holvex::updater_metadata::UpdaterParameters {
public:
    /// The launcher's own folders.
    LauncherUpdateParameters();
    /// Other folders (tests).
    LauncherUpdateParameters(std::string launcherFolder, std::string prefetchFolder);

    /// The shortest check interval config.json may ask for.
    static constexpr std::int32_t minimumCheckInterval = 60;

    /// "selfUpdateCheckIntervalSeconds" of config.json, read at every call; 3600 without it or when
    /// it is not positive, minimumCheckInterval when it is shorter (each after a warning).
    std::int64_t checkInterval() const override;
    std::int64_t immediateCheckDelay() const override { return 1; }
    /// "selfUpdateRunIntervalSeconds" of config.json, read at every call; 21600 without it.
    std::int64_t runInterval() const override;
    void fillLaunchValues(holvex::commandline::CmdlineOptions& options,
                          holvex::process_launching::StartInfo& startInfo,
                          holvex::updater_metadata::UpdateStrategy strategy) const override;
    std::string prefetchFolder() const override { return prefetchFolder_; }

private:
    const std::string launcherFolder_;
    const std::string prefetchFolder_;
};

} // namespace internals

/// The launcher's version, which the updater gets as the previous client version.
inline constexpr const char* launcherVersion = "2.7.2.46";
inline constexpr const char* launcherComponentName = "desktop-orv-launcher";
inline constexpr const char* updaterComponentName = "desktop-orv-updater";

/// The folder, the native separator and "prefetch", cleaned.
QString composePrefetchFolder(const QString& folder);
/// The launcher's prefetch folder, computed on the first call and kept.
const QString& launcherPrefetchFolder();

/// The second path appended to the first, in native form.
std::string joinPaths(const std::string& first, const std::string& second);

/// Writes the self-update settings stub at the path unless a file is already there: the groups
/// "mount-point-desktop-orv-launcher" and "mount-point-desktop-orv-updater", each with "channel" =
/// the environment name and "version" = the launcher's version, whole or not at all. Answers whether it
/// wrote.
bool writeSelfUpdateSettingsStub(const QString& path, const std::string& environmentName);

class LauncherUpdateScheduler : public holvex::updater_metadata::UpdateScheduler {
    Q_OBJECT

public:
    /// The launcher's scheduler: the updater of the launcher's folder, the process-wide sleep
    /// controller, runs left alive when the launcher ends, updates as the environment switch says.
    explicit LauncherUpdateScheduler(orv::launcher::TickTimePoint lastCheck);
    /// The same with other parameters, launcher, switch and system (tests).
    LauncherUpdateScheduler(std::unique_ptr<internals::LauncherUpdateParameters> parameters,
                            std::unique_ptr<holvex::process_launching::ProcessLauncher> processLauncher,
                            orv::launcher::TickTimePoint lastCheck, holvex::scheduling::SleepController& sleepController,
                            std::function<bool()> updatesEnabled, holvex::updater_metadata::UpdateSchedulerSystem system);

public slots:
    /// Writes the self-update settings stub when the file is missing. Connected to aboutToCheck
    /// directly, so it runs on the timer's thread before each check's first run.
    void onAboutToCheck();
};

} // namespace orv::launcher_application

namespace holvex::updater_metadata {

/// Starts the updater executable of the folder once, without waiting for it; false (after an
/// error line and a problem report) when the start failed or the executable fails the signature
/// check (programSignatureProblem against the running program). Never throws.
bool runUpdaterImmediately(UpdateStrategy strategy, const UpdaterParameters& parameters, const std::string& folder,
                           process_launching::ProcessLauncher& processLauncher);
/// The same with another check of the executable (tests).
bool runUpdaterImmediately(UpdateStrategy strategy, const UpdaterParameters& parameters, const std::string& folder,
                           process_launching::ProcessLauncher& processLauncher, const ProgramCheck& programProblem);

} // namespace holvex::updater_metadata
