#include "launcher/games/GameLaunching.h"

#include "foundation/DurableFile.h"
#include "foundation/FileOperations.h"
#include "foundation/FileReading.h"
#include "foundation/TracedError.h"
#include "installation/LauncherFolders.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "oslayer/Processes.h"
#include "platform/GlobalMutex.h"
#include "platform/ProcessQueries.h"

#include <QProcess>
#include <QString>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

namespace orv::game_handling {

using holvex::fundamentals::Optional;

namespace {

/// Far beyond the few games that run at a time; a larger record was not written by a launcher.
constexpr std::uint64_t launchRecordLimit = 64 * 1024;

/// The recorded games: program path by process id.
using LaunchRecord = std::map<oslayer::ProcessId, std::string>;

/// The entries of the record's text; nothing when a line is not "<process id> <program path>".
std::optional<LaunchRecord> parseLaunchRecord(std::string_view text)
{
    LaunchRecord record;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            return std::nullopt; // every entry ends its line: a cut record
        }
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::size_t blank = line.find(' ');
        if (blank == 0 || blank == std::string_view::npos || blank + 1 == line.size() || blank > 10) {
            return std::nullopt;
        }
        std::uint64_t processId = 0;
        for (const char digit : line.substr(0, blank)) {
            if (digit < '0' || digit > '9') {
                return std::nullopt;
            }
            processId = processId * 10 + static_cast<std::uint64_t>(digit - '0');
        }
        if (processId == 0 || processId > std::numeric_limits<oslayer::ProcessId>::max()) {
            return std::nullopt;
        }
        record[static_cast<oslayer::ProcessId>(processId)] = std::string(line.substr(blank + 1));
    }
    return record;
}

std::string launchRecordText(const LaunchRecord& record)
{
    std::string text;
    for (const auto& [processId, program] : record) {
        text += fmt::format("{} {}\n", processId, program);
    }
    return text;
}

/// What the record holds, and its text as read (empty when there was none to read).
struct ReadLaunchRecord {
    LaunchRecord entries;
    std::string text;
};

ReadLaunchRecord readLaunchRecord(const std::string& path)
{
    bool missing = false;
    const Optional<std::string> text = holvex::file_system::readFile(path, launchRecordLimit, missing);
    if (!text) {
        if (!missing) {
            holvex::logging::logWarning("The record of launched games '{}' cannot be read; it counts as empty.", path);
        }
        return {};
    }
    std::optional<LaunchRecord> entries = parseLaunchRecord(*text);
    if (!entries) {
        holvex::logging::logWarning("The record of launched games '{}' is damaged; it counts as empty.", path);
        return {{}, *text};
    }
    return {std::move(*entries), *text};
}

void writeLaunchRecord(const std::string& path, const std::string& text)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (!holvex::file_system::createFolders(folder)) {
        holvex::logging::logWarning("The folder of the record of launched games '{}' cannot be made (error {}).", folder,
                                    oslayer::getLastError());
        return;
    }
    // Power cuts do not matter to it (its ids mean nothing after a restart); a kill must leave it whole.
    holvex::file_system::writeFileDurably(path, text);
}

/// Whether the process runs the program at that path.
bool runsFrom(oslayer::ProcessId processId, const std::string& program)
{
    try {
        return holvex::process_launching::processPath(holvex::process_launching::Pid(processId)) == program;
    } catch (const std::exception&) {
        return false; // ended, or not the user's: not a game this user's launchers started
    }
}

Optional<qint64> startGame(const QString& program, const QStringList& arguments, const QString& workingDirectory)
{
    qint64 processId = 0;
    if (!QProcess::startDetached(program, arguments, workingDirectory, &processId)) {
        holvex::logging::logError("Failed to launch game!");
        return {};
    }
    holvex::logging::logInformation("The game was launched under PID {}.", processId);
    return processId;
}

} // namespace

std::string launchRecordPath()
{
    return holvex::file_system::appendPath(orv::launcher::locksDirectory(), "launched-games");
}

Optional<qint64> launchGame(const holvex::file_system::Path& gameDirectory,
                            const holvex::file_system::Path& executable, const QStringList& arguments,
                            std::chrono::milliseconds turnWait)
{
    holvex::logging::logInformation("Requested to launch the game.");
    const QString workingDirectory = QString::fromStdString(gameDirectory.text());
    const QString program = QString::fromStdString((gameDirectory / executable).text());

    const holvex::single_instance::GlobalMutexTurn turn(launchTurnMutexName, turnWait, [] {
        holvex::logging::logInformation("Another launch of a game is under way; waiting for it to end.");
    });
    if (turn.outcome() != holvex::single_instance::GlobalMutexTurn::Outcome::Held) {
        if (turn.outcome() == holvex::single_instance::GlobalMutexTurn::Outcome::Busy) {
            holvex::logging::logWarning("Another launch of a game did not end within {} ms; the game is started "
                                        "without checking what other launchers started.",
                                        turnWait.count());
        } else {
            holvex::logging::logWarning("Launches cannot take turns (error {}); the game is started without checking "
                                        "what other launchers started.",
                                        turn.error());
        }
        return startGame(program, arguments, workingDirectory);
    }

    const std::string recordPath = launchRecordPath();
    ReadLaunchRecord record = readLaunchRecord(recordPath);
    for (auto entry = record.entries.begin(); entry != record.entries.end();) {
        entry = runsFrom(entry->first, entry->second) ? std::next(entry) : record.entries.erase(entry);
    }
    // The path the game's process will show: links resolved. Nothing runs from a program that is
    // not there, and its start fails.
    std::error_code error;
    const std::string wanted = std::filesystem::canonical(program.toStdString(), error).string();

    Optional<qint64> processId;
    const auto running = std::find_if(record.entries.begin(), record.entries.end(),
                                      [&](const auto& entry) { return !error && entry.second == wanted; });
    if (running != record.entries.end()) {
        holvex::logging::logInformation("The game is already running under PID {}, it is not started again.",
                                        running->first);
        processId = static_cast<qint64>(running->first);
    } else {
        processId = startGame(program, arguments, workingDirectory);
        // A line break in the path would split its line.
        if (processId && !error && wanted.find_first_of("\r\n") == std::string::npos) {
            record.entries[static_cast<oslayer::ProcessId>(*processId)] = wanted;
        }
    }
    const std::string text = launchRecordText(record.entries);
    if (text != record.text) {
        writeLaunchRecord(recordPath, text);
    }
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
