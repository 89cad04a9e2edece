#include "launcher/games/GameLaunching.h"

#include "foundation/FileReading.h"
#include "foundation/ScopedAction.h"
#include "oslayer/Handles.h"
#include "oslayer/Processes.h"
#include "platform/ProcessQueries.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"

#include <QProcess>
#include <QString>

#include <exception>
#include <filesystem>

namespace orv::game_handling {

using holvex::fundamentals::Optional;

Optional<qint64> runningProcessOf(const std::string& program)
{
    std::error_code error;
    const std::filesystem::path wanted = std::filesystem::canonical(program, error);
    if (error) {
        return {};
    }
    const oslayer::Handle snapshot = oslayer::createToolhelp32Snapshot(oslayer::TH32CS_SNAPPROCESS, 0);
    if (snapshot == oslayer::INVALID_HANDLE_VALUE) {
        return {};
    }
    const holvex::fundamentals::ScopedAction closeSnapshot("Close the process snapshot",
                                                           [snapshot] { oslayer::closeHandle(snapshot); });
    const oslayer::ProcessId own = oslayer::getCurrentProcessId();
    oslayer::ProcessEntry entry;
    for (bool more = oslayer::process32First(snapshot, entry); more; more = oslayer::process32Next(snapshot, entry)) {
        if (entry.processId == own) {
            continue;
        }
        std::string path;
        try {
            path = holvex::process_launching::processPath(holvex::process_launching::Pid(entry.processId));
        } catch (const std::exception&) {
            continue; // gone meanwhile, or not ours to ask
        }
        // By path, not by file identity: another name of the same file is another program.
        if (std::filesystem::path(path) == wanted) {
            return static_cast<qint64>(entry.processId);
        }
    }
    return {};
}

Optional<qint64> launchGame(const holvex::file_system::Path& gameDirectory,
                            const holvex::file_system::Path& executable, const QStringList& arguments)
{
    holvex::logging::logInformation("Requested to launch the game.");
    const QString workingDirectory = QString::fromStdString(gameDirectory.text());
    const QString program = QString::fromStdString((gameDirectory / executable).text());
    // A burst of requests (clicks, launchers started together, a crash after a launch) starts the
    // game once: while it runs, the running one counts as launched.
    if (const Optional<qint64> running = runningProcessOf(program.toStdString())) {
        holvex::logging::logInformation("The game is already running under PID {}, it is not started again.",
                                        *running);
        return running;
    }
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
        holvex::logging::logDebug("Detected {} version {}.", game, holvex::logging::outsideText(version));
        return version;
    } catch (const std::exception& error) {
        holvex::logging::logError("Failed to read {} version: {}", game,
                                  holvex::logging::outsideText(holvex::error_handling::messageOf(error)));
        return {};
    }
}

} // namespace orv::game_handling
