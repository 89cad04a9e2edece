#include "installation/LauncherEnvironment.h"

#include "environment/EnvironmentSettings.h"
#include "foundation/files/FileReading.h"
#include "foundation/settings/SettingsFiles.h"
#include "installation/LauncherFolders.h"
#include "logging/LogTemplate.h"

#include <QDir>

namespace orv::launcher {

LauncherEnvironment::LauncherEnvironment(const QString& configFolder, const std::string& environmentName)
    : path(QDir::cleanPath(configFolder + QDir::separator() + "environment.ini")),
      environment(environmentName.empty() ? "master" : environmentName)
{
    const std::string file = path.toStdString();
    // Read once, as it is now: a pipe or device there must never block a read, now or later.
    const bool read = holvex::file_system::readSettingsSnapshot(file, [this](QSettings& settings) {
        settings.beginGroup("updates");
        // No default: a file that exists without the key switches updates off.
        updatesEnabled = settings.value("updatesEnabled").toBool();
        settings.endGroup();
    });
    // A regular file there that could not be read may pin the install: no update acts on a guess.
    if (!read && holvex::file_system::wholeFileProblem(file).empty()) {
        holvex::logging::logWarning("'{}' cannot be read; updates are off for this run.",
                                    holvex::logging::outsideText(file));
        updatesEnabled = false;
    }
}

LauncherEnvironment::LauncherEnvironment(const QString& configFolder,
                                         const holvex::environment::EnvironmentSettings& settings)
    : LauncherEnvironment(configFolder, settings.updateChannel.valueOrDefault())
{
    if (settings.unread) {
        holvex::logging::logWarning("'{}' cannot be read, so the update channel is not known; updates are off for "
                                    "this run.",
                                    holvex::environment::environmentSettingsFileName);
        updatesEnabled = false;
    }
}

LauncherEnvironment& launcherEnvironment()
{
    static LauncherEnvironment environment(configDirectory(), holvex::environment::EnvironmentSettings::instance());
    return environment;
}

} // namespace orv::launcher
