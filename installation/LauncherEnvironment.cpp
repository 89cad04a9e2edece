#include "installation/LauncherEnvironment.h"

#include "foundation/FileOperations.h"
#include "foundation/FileReading.h"
#include "installation/LauncherFolders.h"
#include "environment/EnvironmentSettings.h"

#include <QDir>

namespace orv::launcher {

LauncherEnvironment::LauncherEnvironment(const QString& configFolder, const std::string& environmentName)
    : path(QDir::cleanPath(configFolder + QDir::separator() + "environment.ini")),
      environment(environmentName.empty() ? "master" : environmentName),
      // A pipe or device there would block or never end the settings' first read.
      settings(std::make_unique<QSettings>(
          QString::fromStdString(holvex::file_system::settingsFilePathOrNothing(path.toStdString())),
          QSettings::IniFormat))
{
    settings->setIniCodec("UTF-8");
    if (!settings->fileName().isEmpty() && holvex::file_system::fileExists(path.toStdString())) {
        settings->beginGroup("updates");
        // No default: a file that exists without the key switches updates off.
        updatesEnabled = settings->value("updatesEnabled").toBool();
        settings->endGroup();
    }
}

LauncherEnvironment& launcherEnvironment()
{
    static LauncherEnvironment environment(configDirectory(),
                                           holvex::environment::EnvironmentSettings::instance().updateChannel.valueOrDefault());
    return environment;
}

} // namespace orv::launcher
