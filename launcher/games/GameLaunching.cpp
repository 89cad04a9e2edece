#include "launcher/games/GameLaunching.h"

#include "foundation/FileReading.h"
#include "logging/LogTemplate.h"

#include <QProcess>
#include <QString>

#include <exception>

namespace orv::game_handling {

using holvex::fundamentals::Optional;

Optional<qint64> launchGame(const holvex::file_system::Path& gameDirectory,
                            const holvex::file_system::Path& executable, const QStringList& arguments)
{
    holvex::logging::logInformation("Requested to launch the game.");
    const QString workingDirectory = QString::fromStdString(gameDirectory.text());
    const QString program = QString::fromStdString((gameDirectory / executable).text());
    qint64 processId = 0;
    if (!QProcess::startDetached(program, arguments, workingDirectory, &processId)) {
        holvex::logging::logError("Failed to launch game!");
        return {};
    }
    holvex::logging::logInformation("The game was launched under PID {}.", processId);
    return processId;
}

Optional<std::string> detectGameVersion(const environment::OrvGameId& game,
                                        const holvex::file_system::Path& executable)
{
    if (game != environment::nexvalePrimeGameId) {
        holvex::logging::logDebug("Version detection is not supported for '{}', returning null.", game);
        return {};
    }
    try {
        std::string version = holvex::file_system::readProductVersion(executable.text());
        holvex::logging::logDebug("Detected {} version {}.", game, version);
        return version;
    } catch (const std::exception& error) {
        holvex::logging::logError("Failed to read {} version: {}", game, error.what());
        return {};
    }
}

} // namespace orv::game_handling
