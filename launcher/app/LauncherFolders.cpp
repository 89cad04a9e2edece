/*
 * Derives one path by appending fixed folder names to the local application-data folder; nothing
 * here creates the folder on disk.
 */
#include "launcher/app/LauncherFolders.h"

#include "foundation/KnownFolders.h"

#include <QDir>

namespace orv::launcher {

QString launcherDataDirectory()
{
    static const QString directory = [] {
        QString path = QDir::cleanPath(QString::fromStdString(holvex::file_system::localAppDataFolder()));
        for (const char* part : {"Programs", "Falkrin Orv", "ORVlauncher"}) {
            // cleanPath also turns the native separator into "/", so the result has forward
            // slashes on Windows too.
            path = QDir::cleanPath(path + QDir::separator() + QString::fromUtf8(part));
        }
        return path;
    }();
    return directory;
}

} // namespace orv::launcher
