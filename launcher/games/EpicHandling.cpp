/*
 * Matches the items in the Epic launcher's installation list against two fixed tables of app
 * names, one for games and one for bonus content, and starts a game through a URL built from its
 * app name. A detector or goodies handler takes the list's path when constructed and reads the
 * file anew in each detection, but both share one parsed copy behind a mutex. Goodies detection
 * also stores the folders that opening and querying goodies use later, so it has to run before
 * them.
 */
#include "launcher/games/EpicHandling.h"

#include "foundation/files/FileReading.h"
#include "foundation/json/Json.h"
#include "foundation/TracedError.h"
#include "launcher/games/ProgramDataFolder.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace orv::epic_handling {

using environment::OrvGameId;
using holvex::error_handling::TracedError;
using holvex::file_system::Path;
using holvex::fundamentals::Optional;

namespace {

// App names are compared whole and case-sensitively with the list's "AppName", so one changed
// letter makes detection miss the item. This one also ends up in the launch URL.
const char* const nexvalePrimeAppName = "Quilby";
const char* const nexvalePrimeBonusAppName = "5d3a9c0e7b2f41c68e1a4b7d9f06c2e3";
const char* const utf8ByteOrderMark = "\xEF\xBB\xBF";

/// The installation list's path; without one, the message (a template for the platform) at debug.
Optional<std::string> manifestPathFor(std::string_view disabledMessage)
{
    Optional<std::string> path = epicManifestPath();
    if (!path.hasValue()) {
        holvex::logging::logDebug(disabledMessage, holvex::fundamentals::EpicPlatform);
    }
    return path;
}

} // namespace

const std::map<std::string, OrvGameId>& appNameGames()
{
    // Built once, on the first call, which C++ guards between threads. Callers compare find() from
    // one call with end() from another, which works because both return this same table.
    static const std::map<std::string, OrvGameId> table{{nexvalePrimeAppName, environment::nexvalePrimeGameId}};
    return table;
}

const std::map<std::string, OrvGameId>& goodiesAppNames()
{
    static const std::map<std::string, OrvGameId> table{{nexvalePrimeBonusAppName, environment::nexvalePrimeGameId}};
    return table;
}

Optional<std::string> programDataFolder()
{
    Optional<std::string> folder = game_handling::findProgramDataFolder();
    if (!folder.hasValue()) {
        holvex::logging::logError("Failed to locate program data in the Windows list.");
    }
    return folder;
}

Optional<std::string> epicManifestPath()
{
    const Optional<std::string> folder = programDataFolder();
    if (!folder.hasValue()) {
        return {};
    }
    // Whether the file exists is not checked here; a missing one shows up as an error in
    // readInstallationList.
    return (Path(folder.value()) / "Epic" / "UnrealEngineLauncher" / "LauncherInstalled.dat").text();
}

namespace {

/// The last list parsed, with the text it was parsed from: the games and the goodies detections of
/// a pass read the same list, which is then parsed once. The mutex is held while parsing, so the
/// second reader waits for the first one's result.
struct ParsedList {
    // Guards the three fields below, which belong together: the entries are valid only for exactly
    // this path and text.
    std::mutex mutex;
    std::string path;
    std::string text;
    std::vector<InstallationEntry> entries;
};

ParsedList& lastParsedList()
{
    static ParsedList list;
    return list;
}

std::vector<InstallationEntry> parseInstallationList(const std::string& path, const Optional<std::string>& text);

} // namespace

std::vector<InstallationEntry> readInstallationList(const std::string& path)
{
    // Read before the lock is taken, so a reader never holds up others while it waits for the
    // file.
    Optional<std::string> text = holvex::file_system::readFile(path);
    if (!text.hasValue()) {
        // Returns when the file is not held by another program; the text then stays empty, and
        // parseInstallationList turns that into its error.
        game_handling::throwWhenHeld("Epic installation list", path);
    }
    // Some editors and tools save the list with a UTF-8 byte-order mark, which no JSON parser takes.
    if (text.hasValue() && text->rfind(utf8ByteOrderMark, 0) == 0) {
        // Removes three bytes. The text compared and kept below is therefore the one without the
        // mark, and adding or dropping only the mark causes no new parse.
        text->erase(0, std::string_view(utf8ByteOrderMark).size());
    }
    ParsedList& last = lastParsedList();
    const std::lock_guard<std::mutex> lock(last.mutex);
    // Compares the whole text, not a file time, so any change in content leads to a new parse. The
    // entries are copied out while the lock is still held. Debug lines about skipped entries come
    // only from a real parse, not from this shortcut.
    if (text.hasValue() && last.path == path && last.text == *text) {
        return last.entries;
    }
    // When this throws, the lock is released and the last good list stays as it was; the same bad
    // text is parsed again next time.
    std::vector<InstallationEntry> entries = parseInstallationList(path, text);
    if (text.hasValue()) {
        last.path = path;
        // Moved only now, since the parse above still needed the text.
        last.text = std::move(*text);
        last.entries = entries;
    }
    return entries;
}

namespace {

/// The member's text; JsonError for a missing member or a value of another type, which Poco would
/// otherwise turn into text (a number or an object as an install location).
std::string textMember(const Poco::JSON::Object& element, const std::string& name)
{
    const std::string context = "Epic manifest";
    holvex::json::requireField(context, element, name);
    if (!element.get(name).isString()) {
        throw holvex::json::JsonError(fmt::format(holvex::json::fieldConversionErrorFormat, name, "text", context,
                                                  holvex::json::stringify(element)));
    }
    return element.getValue<std::string>(name);
}

std::vector<InstallationEntry> parseInstallationList(const std::string& path, const Optional<std::string>& text)
{
    const Optional<Poco::JSON::Object> list =
        text.hasValue() ? holvex::json::parseObject(text.value()) : Optional<Poco::JSON::Object>();
    // Missing text and text that is no JSON object both end here, with the same message.
    if (!list.hasValue()) {
        throw TracedError(fmt::format("Failed to deserialize the Epic manifest file '{}'.", path));
    }
    // Errors in the list's outer shape are raised outside the loop's try, so they fail the whole
    // read instead of skipping an entry.
    holvex::json::requireField("Object", list.value(), "InstallationList");
    const std::vector<Poco::JSON::Object> elements = holvex::json::convertToVector<Poco::JSON::Object>(
        list.value().get("InstallationList"), "Object", "InstallationList");
    std::vector<InstallationEntry> entries;
    for (const Poco::JSON::Object& element : elements) {
        // A bad element costs only itself: of three elements whose second lacks "AppName", the
        // first and third are returned, in that order.
        try {
            std::string appName = textMember(element, "AppName");
            Path location(textMember(element, "InstallLocation"));
            entries.push_back({std::move(appName), std::move(location)});
        } catch (const TracedError& error) {
            holvex::logging::logDebug("Failed parsing installation list entry: {}.", holvex::logging::outsideText(error.message()));
        }
    }
    return entries;
}

} // namespace

QString epicLaunchUrl(const std::string& appName)
{
    return QStringLiteral("com.epicgames.launcher://apps/%1?action=launch&silent=true")
        .arg(QString::fromStdString(appName));
}

game_handling::StoreUrlCommand windowsEpicLaunchCommand(const std::string& appName)
{
    // Unescaped, the ampersand would end the "start" command after "action=launch", and the
    // interpreter would take "silent=true" as a second command.
    return game_handling::windowsCommandInterpreterCommand(
        {QStringLiteral("/c"),
         QStringLiteral("start ") + game_handling::escapeForCommandInterpreter(epicLaunchUrl(appName))});
}

// The path is looked up only here, so a detector built without one stays disabled for its whole
// life.
EpicDetector::EpicDetector()
    : manifestPath_(
          manifestPathFor("Failed to get '{}' manifest path, games detection will be disabled for this platform."))
{
}

EpicDetector::EpicDetector(holvex::fundamentals::Optional<std::string> manifestPath)
    : manifestPath_(std::move(manifestPath))
{
}

std::set<OrvGameId> EpicDetector::detect(const holvex::fundamentals::AbortSignal& abort)
{
    if (!manifestPath_.hasValue()) {
        return {};
    }
    std::set<OrvGameId> games;
    for (const InstallationEntry& entry : readInstallationList(manifestPath_.value())) {
        // Checked once per entry, so an abort during the read is noticed only when the first entry
        // is reached.
        game_handling::throwWhenAborted(abort, platform());
        const auto game = appNameGames().find(entry.appName);
        if (game != appNameGames().end()) {
            holvex::logging::logDebug("Found game '{}' on {}.", game->second, platform());
            games.insert(game->second);
        }
    }
    if (games.empty()) {
        holvex::logging::logDebug("No games detected for platform '{}'.", platform());
    }
    return games;
}

const holvex::fundamentals::SupportedPlatform& EpicDetector::platform() const
{
    return holvex::fundamentals::EpicPlatform;
}

void EpicLauncher::launch(const OrvGameId& game)
{
    // The table is keyed by app name, so the game is searched for by value; if two app names led
    // to one game, the first in key order would be launched.
    const auto entry = std::find_if(appNameGames().begin(), appNameGames().end(),
                                    [&game](const auto& candidate) { return candidate.second == game; });
    if (entry == appNameGames().end()) {
        throw std::logic_error(fmt::format("The ORV Game ID '{}' does not have a mapping to an Epic App Name.", game));
    }
    game_handling::launchThroughStoreUrl("Epic", game, epicLaunchUrl(entry->first));
}

const holvex::fundamentals::SupportedPlatform& EpicLauncher::platform() const
{
    return holvex::fundamentals::EpicPlatform;
}

EpicGoodiesHandler::EpicGoodiesHandler()
    : manifestPath_(
          manifestPathFor("Failed to get '{}' manifest path, goodies detection will be disabled for this platform."))
{
}

EpicGoodiesHandler::EpicGoodiesHandler(holvex::fundamentals::Optional<std::string> manifestPath)
    : manifestPath_(std::move(manifestPath))
{
}

std::set<OrvGameId> EpicGoodiesHandler::detect(const holvex::fundamentals::AbortSignal& abort)
{
    if (!manifestPath_.hasValue()) {
        return {};
    }
    std::set<OrvGameId> games;
    for (const InstallationEntry& entry : readInstallationList(manifestPath_.value())) {
        game_handling::throwWhenAborted(abort, platform());
        const auto game = goodiesAppNames().find(entry.appName);
        if (game != goodiesAppNames().end()) {
            holvex::logging::logDebug("Found goodies for '{}' on {} at '{}'.", game->second, platform(),
                                      holvex::logging::outsideText(entry.installLocation.text()));
            // Stored as soon as it is found: if an abort throws later in the loop, the returned
            // set is lost, but this function does not take the folder back.
            goodiesFolders_.remember(game->second, entry.installLocation.text());
            games.insert(game->second);
        }
    }
    if (games.empty()) {
        holvex::logging::logDebug("No goodies detected for platform '{}'.", platform());
    }
    return games;
}

void EpicGoodiesHandler::openGoodiesDirectory(const OrvGameId& game)
{
    goodiesFolders_.open(game, platform());
}

bool EpicGoodiesHandler::hasGoodies(const OrvGameId& game) const
{
    // Answers from the folders detect has stored, without reading the list again.
    return goodiesFolders_.has(game);
}

const holvex::fundamentals::SupportedPlatform& EpicGoodiesHandler::platform() const
{
    return holvex::fundamentals::EpicPlatform;
}

} // namespace orv::epic_handling
