/*
 * Builds the path of the launcher's settings folder as text; nothing here creates the folder.
 */
#include "launcher/games/LauncherConfigDirectory.h"

#include "foundation/KnownFolders.h"

#include <QDir>

namespace orv::launcher {

QString launcherConfigDirectory()
{
    // The language runs this initializer once even when several threads make the first call
    // together.
    static const QString directory = [] {
        QString path = QDir::cleanPath(QString::fromStdString(holvex::file_system::localAppDataFolder()));
        for (const char* part : {"Programs", "Falkrin Orv", "ORVlauncher", "config"}) {
            path = QDir::cleanPath(path + QDir::separator() + QString::fromUtf8(part));
        }
        return path;
    }();
    return directory;
}

} // namespace orv::launcher
