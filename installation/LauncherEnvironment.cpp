#include "installation/LauncherEnvironment.h"

#include "foundation/settings/SettingsFiles.h"
#include "installation/LauncherFolders.h"
#include "environment/EnvironmentSettings.h"

#include <QDir>

namespace orv::launcher {

LauncherEnvironment::LauncherEnvironment(const QString& configFolder, const std::string& environmentName)
    : path(QDir::cleanPath(configFolder + QDir::separator() + "environment.ini")),
      environment(environmentName.empty() ? "master" : environmentName)
{
    // Read once, as it is now: a pipe or device there must never block a read, now or later.
    holvex::file_system::readSettingsSnapshot(path.toStdString(), [this](QSettings& settings) {
        settings.beginGroup("updates");
        // No default: a file that exists without the key switches updates off.
        updatesEnabled = settings.value("updatesEnabled").toBool();
        settings.endGroup();
    });
}

LauncherEnvironment& launcherEnvironment()
{
    static LauncherEnvironment environment(configDirectory(),
                                           holvex::environment::EnvironmentSettings::instance().updateChannel.valueOrDefault());
    return environment;
}

} // namespace orv::launcher
