/*
 * Picks the program-data folder out of a list of locations by a plain text match, with one
 * overload that supplies Qt's list.
 */
#include "launcher/games/ProgramDataFolder.h"

#include "foundation/files/Path.h"

#include <QStandardPaths>

namespace orv::game_handling {

holvex::fundamentals::Optional<std::string> findProgramDataFolder(const QStringList& locations)
{
    for (const QString& location : locations) {
        // Matches anywhere in the path, and the first match in list order wins.
        if (location.contains(QLatin1String("ProgramData"), Qt::CaseSensitive)) {
            return holvex::file_system::Path(location.toStdString()).text();
        }
    }
    return {};
}

holvex::fundamentals::Optional<std::string> findProgramDataFolder()
{
    return findProgramDataFolder(QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation));
}

} // namespace orv::game_handling
