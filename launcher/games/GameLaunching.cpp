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
#include <functional>
#include <mutex>
#include <optional>
#include <set>

namespace orv::game_handling {

using holvex::fundamentals::Optional;

namespace {

/// The ids of the processes that ran when this launcher run started, once noted.
struct ProcessesAtStart {
    std::mutex mutex;
    std::optional<std::set<oslayer::ProcessId>> ids;
};

ProcessesAtStart& processesAtStart()
{
    static ProcessesAtStart processes;
    return processes;
}

/// Calls `visit` with every process id of the machine's table but this process's own, until it
/// answers false. False when the table cannot be read.
bool forEachOtherProcess(const std::function<bool(oslayer::ProcessId)>& visit)
{
    const oslayer::Handle snapshot = oslayer::createToolhelp32Snapshot(oslayer::TH32CS_SNAPPROCESS, 0);
    if (snapshot == oslayer::INVALID_HANDLE_VALUE) {
        return false;
    }
    const holvex::fundamentals::ScopedAction closeSnapshot("Close the process snapshot",
                                                           [snapshot] { oslayer::closeHandle(snapshot); });
    const oslayer::ProcessId own = oslayer::getCurrentProcessId();
    oslayer::ProcessEntry entry;
    for (bool more = oslayer::process32First(snapshot, entry); more; more = oslayer::process32Next(snapshot, entry)) {
        if (entry.processId != own && !visit(entry.processId)) {
            break;
        }
    }
    return true;
}

} // namespace

void noteProcessesAtStart()
{
    ProcessesAtStart& start = processesAtStart();
    const std::lock_guard<std::mutex> lock(start.mutex);
    if (start.ids) {
        return;
    }
    std::set<oslayer::ProcessId> ids;
    forEachOtherProcess([&ids](oslayer::ProcessId id) {
        ids.insert(id);
        return true;
    });
    // An unreadable table notes none: every copy then holds a start back, as before.
    start.ids = std::move(ids);
}

Optional<qint64> runningNewCopyOf(const std::string& program)
{
    std::error_code error;
    const std::filesystem::path wanted = std::filesystem::canonical(program, error);
    if (error) {
        return {};
    }
    noteProcessesAtStart();
    std::set<oslayer::ProcessId> atStart;
    {
        ProcessesAtStart& start = processesAtStart();
        const std::lock_guard<std::mutex> lock(start.mutex);
        atStart = *start.ids;
    }
    Optional<qint64> found;
    forEachOtherProcess([&](oslayer::ProcessId id) {
        if (atStart.count(id) != 0) {
            return true;
        }
        std::string path;
        try {
            path = holvex::process_launching::processPath(holvex::process_launching::Pid(id));
        } catch (const std::exception&) {
            return true; // gone meanwhile, or not ours to ask
        }
        // By path, not by file identity: another name of the same file is another program.
        if (std::filesystem::path(path) == wanted) {
            found = static_cast<qint64>(id);
            return false;
        }
        return true;
    });
    return found;
}

Optional<qint64> launchGame(const holvex::file_system::Path& gameDirectory,
                            const holvex::file_system::Path& executable, const QStringList& arguments)
{
    holvex::logging::logInformation("Requested to launch the game.");
    const QString workingDirectory = QString::fromStdString(gameDirectory.text());
    const QString program = QString::fromStdString((gameDirectory / executable).text());
    // A burst of requests (clicks, launchers started together, a crash after a launch) starts the
    // game once: a copy started since this run began counts as launched. A copy that ran before (the
    // game that started the launcher, one left hanging from an earlier run) lacks this start's
    // arguments, so it holds nothing back.
    if (const Optional<qint64> running = runningNewCopyOf(program.toStdString())) {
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
