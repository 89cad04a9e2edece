#include "installation/LauncherFolders.h"

#include "foundation/windows/KnownFolders.h"

#include <QDir>

namespace orv::launcher {

namespace {

QString joined(const QString& folder, const char* name)
{
    return QDir::cleanPath(folder + QDir::separator() + QString::fromUtf8(name));
}

} // namespace

QString launcherDataDirectory()
{
    static const QString directory = [] {
        QString path = QDir::cleanPath(QString::fromStdString(holvex::file_system::localAppDataFolder()));
        for (const char* part : {"Programs", "Falkrin Orv", "ORVlauncher"}) {
            path = joined(path, part);
        }
        return path;
    }();
    return directory;
}

QString configDirectory()
{
    static const QString directory = joined(launcherDataDirectory(), "config");
    return directory;
}

std::string locksDirectory()
{
    return joined(launcherDataDirectory(), "locks").toStdString();
}

QString logsDirectory()
{
    return joined(launcherDataDirectory(), "logs");
}

QString launcherSettingsPath()
{
    return joined(configDirectory(), "launcher.ini");
}

QString selfUpdateSettingsPath()
{
    return joined(configDirectory(), "self-update.ini");
}

const QString& applicationDirectory()
{
    static const QString directory = [] {
        std::string folder = holvex::file_system::executableFolder();
        // The folder ends with a separator; the names joined to it start with one.
        while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) {
            folder.pop_back();
        }
        return QString::fromStdString(folder);
    }();
    return directory;
}

const std::string& certificatesPath()
{
    static const std::string path = applicationDirectory().toStdString() + "/resources/certificates.pem";
    return path;
}

} // namespace orv::launcher
