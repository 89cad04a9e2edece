#include "launcher/games/GameLaunching.h"

#include "foundation/files/DurableFile.h"
#include "foundation/files/FileOperations.h"
#include "foundation/files/FileReading.h"
#include "foundation/windows/InteractiveUser.h"
#include "foundation/TracedError.h"
#include "installation/LauncherFolders.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "oslayer/files/FileHandles.h"
#include "oslayer/processes/Processes.h"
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

/// A recorded game: the program it runs and, but in an older launcher's entry, when its process
/// was created and as whom.
struct RecordedGame {
    std::string program;
    std::uint64_t creationTime = 0;
    /// Empty in an older launcher's entry.
    std::string userSid;
};

/// The recorded games by process id.
using LaunchRecord = std::map<oslayer::ProcessId, RecordedGame>;

bool allDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char digit) { return digit >= '0' && digit <= '9'; });
}

/// A line's part after the process id: "<creation time> <user SID> <program path>", or an older
/// launcher's "<program path>" (a path is absolute, so it never starts with digits and a blank).
RecordedGame parseRecordedGame(std::string_view text)
{
    const std::size_t first = text.find(' ');
    if (first != std::string_view::npos && first <= 19 && allDigits(text.substr(0, first))) {
        const std::size_t second = text.find(' ', first + 1);
        const std::string_view user = text.substr(first + 1, second - first - 1);
        if (second != std::string_view::npos && second + 1 < text.size() && user.rfind("S-", 0) == 0) {
            return {std::string(text.substr(second + 1)), std::stoull(std::string(text.substr(0, first))),
                    std::string(user)};
        }
    }
    RecordedGame older;
    older.program = std::string(text);
    return older;
}

/// The entries of the record's text; nothing when a line is not "<process id> <recorded game>".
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
        if (blank == 0 || blank == std::string_view::npos || blank + 1 == line.size() || blank > 10
            || !allDigits(line.substr(0, blank))) {
            return std::nullopt;
        }
        const std::uint64_t processId = std::stoull(std::string(line.substr(0, blank)));
        if (processId == 0 || processId > std::numeric_limits<oslayer::ProcessId>::max()) {
            return std::nullopt;
        }
        record[static_cast<oslayer::ProcessId>(processId)] = parseRecordedGame(line.substr(blank + 1));
    }
    return record;
}

std::string launchRecordText(const LaunchRecord& record)
{
    std::string text;
    for (const auto& [processId, game] : record) {
        text += game.userSid.empty() ? fmt::format("{} {}\n", processId, game.program)
                                     : fmt::format("{} {} {} {}\n", processId, game.creationTime, game.userSid,
                                                   game.program);
    }
    return text;
}

/// What the record holds, its text as read (empty when there was none to read), and when it was
/// last written (FileTime; nothing when that cannot be had).
struct ReadLaunchRecord {
    LaunchRecord entries;
    std::string text;
    std::optional<std::uint64_t> written;
};

std::optional<std::uint64_t> lastWriteTime(const std::string& path)
{
    const holvex::operating_system::UniqueHandle file(oslayer::createFile(
        path, oslayer::FILE_READ_ATTRIBUTES, oslayer::FILE_SHARE_READ | oslayer::FILE_SHARE_WRITE | oslayer::FILE_SHARE_DELETE,
        oslayer::OPEN_EXISTING, 0));
    oslayer::FileInformation information;
    if (!file.isValid() || !oslayer::getFileInformationByHandle(file.get(), &information)) {
        return std::nullopt;
    }
    return information.lastWriteTime;
}

/// The record; nothing (after a warning) when it is a file of a record's size that cannot be read
/// (held by another handle, denied, an I/O error), or whose last write time, which an older
/// launcher's entry needs, cannot be had: what counts in it is unknown, so it is left as it is.
std::optional<ReadLaunchRecord> readLaunchRecord(const std::string& path)
{
    bool missing = false;
    const Optional<std::string> text = holvex::file_system::readFile(path, launchRecordLimit, missing);
    if (!text) {
        const oslayer::ErrorCode error = oslayer::getLastError();
        if (missing) {
            return ReadLaunchRecord{};
        }
        // A pipe, a folder or a larger file is no record a launcher wrote: nothing of worth is lost.
        if (!holvex::file_system::wholeFileProblem(path, launchRecordLimit).empty()) {
            holvex::logging::logWarning("The record of launched games '{}' cannot be read; it counts as empty.", path);
            return ReadLaunchRecord{};
        }
        holvex::logging::logWarning("The record of launched games '{}' cannot be read (error {}); it is left as it "
                                    "is, and the game is started without checking what other launchers started.",
                                    path, error);
        return std::nullopt;
    }
    std::optional<LaunchRecord> entries = parseLaunchRecord(*text);
    if (!entries) {
        holvex::logging::logWarning("The record of launched games '{}' is damaged; it counts as empty.", path);
        return ReadLaunchRecord{{}, *text, std::nullopt};
    }
    const bool older = std::any_of(entries->begin(), entries->end(),
                                   [](const auto& entry) { return entry.second.userSid.empty(); });
    if (!older) {
        return ReadLaunchRecord{std::move(*entries), *text, std::nullopt};
    }
    // An older launcher's entry counts only by the time of the last write: without it, the entry
    // of a game that runs would be dropped from the record.
    const std::optional<std::uint64_t> written = lastWriteTime(path);
    if (!written) {
        holvex::logging::logWarning("The time of the last write of the record of launched games '{}' cannot be read "
                                    "(error {}); it is left as it is, and the game is started without checking "
                                    "what other launchers started.",
                                    path, oslayer::getLastError());
        return std::nullopt;
    }
    return ReadLaunchRecord{std::move(*entries), *text, written};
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

/// Whether the entry names the process it recorded, which runs on: the process with that id was
/// created when recorded, as the recorded user, who is `ownUser`, and runs from the recorded
/// program. An older launcher's entry counts when its process runs from the program as `ownUser`
/// and was created no later than the record was `written`; it then gets the process's identity.
bool recordedGameRuns(oslayer::ProcessId processId, RecordedGame& game, const std::string& ownUser,
                      const std::optional<std::uint64_t>& written)
{
    const auto running = holvex::process_launching::processIdentity(holvex::process_launching::Pid(processId));
    if (!running || running->userSid != ownUser || running->programPath != game.program) {
        return false; // ended, another program, another account's, or not to be asked
    }
    if (game.userSid.empty()) {
        if (!written || running->creationTime > *written) {
            return false;
        }
        game.creationTime = running->creationTime;
        game.userSid = running->userSid;
        return true;
    }
    return running->creationTime == game.creationTime && running->userSid == game.userSid;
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
                            std::chrono::milliseconds turnWait, const holvex::fundamentals::AbortSignal* abort)
{
    using holvex::single_instance::GlobalMutexTurn;
    holvex::logging::logInformation("Requested to launch the game.");
    const QString workingDirectory = QString::fromStdString(gameDirectory.text());
    const QString program = QString::fromStdString((gameDirectory / executable).text());

    const GlobalMutexTurn turn(
        launchTurnMutexName, turnWait,
        [] { holvex::logging::logInformation("Another launch of a game is under way; waiting for it to end."); }, abort);
    switch (turn.outcome()) {
    case GlobalMutexTurn::Outcome::Held:
        break;
    case GlobalMutexTurn::Outcome::Abandoned:
        holvex::logging::logInformation("The launch of the game was given up while it waited for its turn.");
        return {};
    case GlobalMutexTurn::Outcome::Busy:
        holvex::logging::logWarning("Another launch of a game did not end within {} ms; the game is started "
                                    "without checking what other launchers started.",
                                    turnWait.count());
        return startGame(program, arguments, workingDirectory);
    case GlobalMutexTurn::Outcome::Failed:
        holvex::logging::logWarning("Launches cannot take turns (error {}); the game is started without checking "
                                    "what other launchers started.",
                                    turn.error());
        return startGame(program, arguments, workingDirectory);
    }
    const auto own = holvex::process_launching::processIdentity(holvex::process_launching::currentProcessId());
    if (!own) {
        holvex::logging::logWarning("The launcher cannot tell its own user; the game is started without checking "
                                    "what other launchers started.");
        return startGame(program, arguments, workingDirectory);
    }

    const std::string recordPath = launchRecordPath();
    std::optional<ReadLaunchRecord> read = readLaunchRecord(recordPath);
    if (!read) {
        // As when the turn cannot be had: written from nothing, the record would lose the entries
        // of the games that run, and refusing the launch would keep the user from playing.
        return startGame(program, arguments, workingDirectory);
    }
    ReadLaunchRecord& record = *read;
    for (auto entry = record.entries.begin(); entry != record.entries.end();) {
        entry = recordedGameRuns(entry->first, entry->second, own->userSid, record.written)
                    ? std::next(entry)
                    : record.entries.erase(entry);
    }
    // The path the game's process will show: links resolved. Nothing runs from a program that is
    // not there, and its start fails.
    std::error_code error;
    const std::string wanted = std::filesystem::canonical(program.toStdString(), error).string();

    Optional<qint64> processId;
    const auto running = std::find_if(record.entries.begin(), record.entries.end(),
                                      [&](const auto& entry) { return !error && entry.second.program == wanted; });
    if (running != record.entries.end()) {
        holvex::logging::logInformation("The game is already running under PID {}, it is not started again.",
                                        running->first);
        processId = static_cast<qint64>(running->first);
    } else {
        processId = startGame(program, arguments, workingDirectory);
        // A line break in the path would split its line. A game that ended at once is not recorded.
        const auto started = processId ? holvex::process_launching::processIdentity(
                                             holvex::process_launching::Pid(static_cast<oslayer::ProcessId>(*processId)))
                                       : Optional<holvex::process_launching::ProcessIdentity>();
        if (started && !error && wanted.find_first_of("\r\n") == std::string::npos) {
            record.entries[static_cast<oslayer::ProcessId>(*processId)] = {wanted, started->creationTime,
                                                                           started->userSid};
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
