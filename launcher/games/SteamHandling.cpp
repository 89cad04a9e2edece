/*
 * Finds the maker's games and their bonus content in a Steam installation, and starts a game
 * through a Steam URL. Both detections take the same path: steamRoot reads the registry,
 * libraryFolders turns the library list into steamapps folders, and each app's manifest is sought
 * in those folders in turn. The tables keyed by app id and depot id must agree, because a missing
 * entry is thrown as an error. The goodies detection also stores the folders it finds;
 * openGoodiesDirectory and hasGoodies work from that store, so a detection has to run first.
 */
#include "launcher/games/SteamHandling.h"

#include "foundation/files/FileOperations.h"
#include "foundation/files/FileReading.h"
#include "foundation/files/Path.h"
#include "foundation/StringUtils.h"
#include "foundation/TracedError.h"
#include "foundation/windows/WindowsRegistry.h"
#include "launcher/games/StoreUrlOpener.h"
#include "launcher/games/VdfReader.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"

#include <QString>
#include <QVariant>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace orv::steam_handling {

using environment::OrvGameId;
using holvex::error_handling::TracedError;
using holvex::file_system::Path;
using holvex::fundamentals::Optional;

namespace {

// Steam's ids of the maker's products.
const char* const nexvalePrimeAppId = "2718040";
const char* const tarnelAppId = "2718310";
const char* const tarnelEmberholdAppId = "2718320";
const char* const nexvalePrimeBonusDepotId = "2718043";

const QString steamRegistryKey = QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Valve\\Steam");

/// The entry of a table read from Steam's files; a missing one throws std::out_of_range.
template <typename Table>
const typename Table::mapped_type& requiredEntry(const Table& table, const std::string& key)
{
    const auto entry = table.find(key);
    if (entry == table.end()) {
        throw std::out_of_range("invalid unordered_map<K, T> key");
    }
    return entry->second;
}

bool holdsDigit(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char character) { return character >= '0' && character <= '9'; });
}

std::string manifestPath(const std::string& libraryFolder, const std::string& appId)
{
    // For app 2718040 the file name is appmanifest_2718040.acf. The folder must already be a
    // steamapps folder, which is what libraryFolders returns.
    return (Path(libraryFolder) / fmt::format("appmanifest_{}.acf", appId)).text();
}

/// A cause's text for an error message: a traced error's own message, without its report.
std::string causeText(const std::exception& error)
{
    if (const auto* traced = dynamic_cast<const TracedError*>(&error)) {
        return traced->message();
    }
    return error.what();
}

} // namespace

const std::map<std::string, OrvGameId>& appIdGames()
{
    // Built once on first use and only read afterwards, so the returned reference stays valid and
    // can be used from several threads. A game added here also needs a place in detectionOrder, or
    // SteamDetector does not look for it.
    static const std::map<std::string, OrvGameId> table{
        {nexvalePrimeAppId, environment::nexvalePrimeGameId},
        {tarnelAppId, environment::tarnelGameId},
        {tarnelEmberholdAppId, environment::tarnelEmberholdGameId},
    };
    return table;
}

const std::vector<std::string>& detectionOrder()
{
    // Each id listed here must also be a key of appIdGames: toOrvGameId throws for an unknown one,
    // which would end the whole detection once its manifest is found.
    static const std::vector<std::string> order{nexvalePrimeAppId, tarnelAppId, tarnelEmberholdAppId};
    return order;
}

const std::map<std::string, std::string>& goodiesDepots()
{
    // Each depot named here needs a path in goodiesPaths, otherwise requiredEntry throws as soon
    // as that depot turns up in a manifest.
    static const std::map<std::string, std::string> table{{nexvalePrimeAppId, nexvalePrimeBonusDepotId}};
    return table;
}

const std::map<std::string, std::string>& goodiesPaths()
{
    static const std::map<std::string, std::string> table{
        {nexvalePrimeBonusDepotId, "common/Nexvale Prime/BonusContent"}};
    return table;
}

OrvGameId toOrvGameId(const std::string& appId)
{
    const auto entry = appIdGames().find(appId);
    if (entry == appIdGames().end()) {
        throw std::logic_error(fmt::format("The Steam App ID '{}' does not have a mapping to a ORV Game ID.", appId));
    }
    return entry->second;
}

Optional<std::string> steamRoot()
{
    const holvex::operating_system::WindowsRegistry registry(steamRegistryKey);
    const QVariant value = registry.value(QStringLiteral("SteamPath"), QVariant());
    // A missing value comes back as the invalid default QVariant, which is taken to mean that
    // Steam is not installed rather than reported as an error.
    if (!value.isNull() && value.isValid()) {
        return Path(value.toString().toStdString()).text();
    }
    holvex::logging::logDebug("Failed to detect Steam, assuming that it's not installed.");
    return {};
}

namespace {

/// The last library list parsed, with the text it was parsed from: the games and the goodies
/// detections of a pass read the same list, which is then parsed once (the mutex is held while
/// parsing, so the second reader waits for the first one's result). A list that includes other
/// files is parsed every time: its own text does not say what they hold.
struct ParsedLibraries {
    std::mutex mutex;
    // Compared along with the text because the text alone does not settle the result: a list
    // without numbered libraries falls back to the steamapps folder of its own root, so equal
    // texts under two roots can give different folders.
    std::string path;
    std::string text;
    std::vector<std::string> folders;
};

ParsedLibraries& lastParsedLibraries()
{
    static ParsedLibraries libraries;
    return libraries;
}

std::vector<std::string> parseLibraryFolders(const std::string& root, const std::string& path);

/// The warning for a Steam file beyond the reader's bounds, which is then left out.
void skippedFileWarning(const std::string& path, const sarn::vdf::LimitError& error)
{
    holvex::logging::logWarning("The Steam file '{}' is skipped: {}", holvex::logging::outsideText(path),
                                holvex::logging::outsideText(error.what()));
}

} // namespace

std::vector<std::string> libraryFolders(const std::string& root)
{
    const std::string path = (Path(root) / "steamapps" / "libraryfolders.vdf").text();
    Optional<std::string> text = holvex::file_system::readFile(path);
    if (!text.hasValue()) {
        // If this call returns, the work goes on without text: cacheable is then false, which
        // keeps the empty Optional from being dereferenced below, and parseLibraryFolders tries
        // the path itself.
        game_handling::throwWhenHeld("Steam library list", path);
    }
    const bool cacheable = text.hasValue() && text->find("#include") == std::string::npos
                           && text->find("#base") == std::string::npos;
    ParsedLibraries& last = lastParsedLibraries();
    // The file is read before the lock is taken. The lock then covers the comparison, the parse
    // and the store, and the returned copy of the folders is made before it is released.
    const std::lock_guard<std::mutex> lock(last.mutex);
    if (cacheable && last.path == path && last.text == *text) {
        return last.folders;
    }
    std::vector<std::string> folders;
    try {
        folders = parseLibraryFolders(root, path);
    } catch (const sarn::vdf::LimitError& error) {
        // Steam never writes such a list: it is left out, and Steam's own library still counts.
        skippedFileWarning(path, error);
        // This fallback is not stored, so a later call parses the list again and repeats the
        // warning. Other exceptions pass to the caller and leave the stored list as it was.
        return {(Path(root) / "steamapps").text()};
    }
    if (cacheable) {
        last.path = path;
        last.text = std::move(*text);
        last.folders = folders;
    }
    return folders;
}

namespace {

std::vector<std::string> parseLibraryFolders(const std::string& root, const std::string& path)
{
    const sarn::vdf::basic_object libraries = sarn::vdf::readFile(path);
    if (!holvex::fundamentals::equalsIgnoreCase(libraries.name, "LibraryFolders")) {
        throw TracedError(
            fmt::format("The 'libraryfolders.vdf' is not valid as it has an incorrect name '{}'.", libraries.name));
    }
    // The file numbers its libraries; they are taken in that order, not in the table's.
    std::vector<const sarn::vdf::basic_object*> numbered;
    for (const auto& child : libraries.children) {
        if (holdsDigit(child.first)) {
            numbered.push_back(child.second.get());
        }
    }
    // Comparing lengths first gives numeric order without a conversion: "2" comes before "10",
    // which plain text order would reverse. Names of equal length are compared as text, which for
    // digits agrees with their value.
    std::sort(numbered.begin(), numbered.end(), [](const auto* left, const auto* right) {
        return left->name.size() != right->name.size() ? left->name.size() < right->name.size()
                                                        : left->name < right->name;
    });
    std::vector<std::string> folders;
    for (const auto* library : numbered) {
        // A library without a path attribute throws std::out_of_range, so one incomplete entry
        // fails the whole list instead of being left out.
        folders.push_back((Path(requiredEntry(library->attributes, "path")) / "steamapps").text());
    }
    // A list with no numbered entry still yields one folder, so the callers search Steam's own
    // library.
    if (folders.empty()) {
        folders.push_back((Path(root) / "steamapps").text());
    }
    return folders;
}

} // namespace

std::set<OrvGameId> SteamDetector::detect(const holvex::fundamentals::AbortSignal& abort)
{
    try {
        const Optional<std::string> root = steamRoot();
        if (!root.hasValue()) {
            holvex::logging::logDebug("No {steam} installation detected. Skipping {steam} games detection.",
                                      fmt::arg("steam", platform()));
            return {};
        }
        const std::vector<std::string> folders = libraryFolders(root.value());
        std::set<OrvGameId> games;
        for (const std::string& appId : detectionOrder()) {
            // The first library that holds the manifest settles the app, and the break skips the
            // remaining folders for that app only. The manifest's existence is enough here; its
            // content is not read.
            for (const std::string& folder : folders) {
                // A library per folder the user added, as many as the library list names.
                game_handling::throwWhenAborted(abort, platform());
                if (holvex::file_system::fileExists(manifestPath(folder, appId))) {
                    const OrvGameId game = toOrvGameId(appId);
                    holvex::logging::logDebug("Detected {} game '{}'.", platform(), game);
                    games.insert(game);
                    break;
                }
            }
        }
        if (games.empty()) {
            holvex::logging::logDebug("No games detected for platform '{}'.", platform());
        }
        return games;
    } catch (const game_handling::DetectionAbortedError&) {
        // An abort and a busy store leave with their own types so that a caller can tell them from
        // a failure; the general handler would replace them with a TracedError.
        throw;
    } catch (const game_handling::StoreBusyError&) {
        throw;
    } catch (const std::exception& error) {
        throw TracedError(error, "Failure while trying to find installed games.");
    }
}

const holvex::fundamentals::SupportedPlatform& SteamDetector::platform() const
{
    return holvex::fundamentals::SteamPlatform;
}

void SteamLauncher::launch(const OrvGameId& game)
{
    // The table is keyed by app id, so the way back from a game is a search by value, and the key
    // found becomes the last part of the URL.
    const auto entry = std::find_if(appIdGames().begin(), appIdGames().end(),
                                    [&game](const auto& candidate) { return candidate.second == game; });
    if (entry == appIdGames().end()) {
        throw std::logic_error(fmt::format("The ORV Game ID '{}' does not have a mapping to a Steam App ID.", game));
    }
    game_handling::launchThroughStoreUrl("Steam", game,
                                         QStringLiteral("steam://run/%1").arg(QString::fromStdString(entry->first)));
}

const holvex::fundamentals::SupportedPlatform& SteamLauncher::platform() const
{
    return holvex::fundamentals::SteamPlatform;
}

std::set<OrvGameId> SteamGoodiesHandler::detect(const holvex::fundamentals::AbortSignal& abort)
{
    try {
        holvex::logging::logDebug("Running goodies detection for platform '{}'.", platform());
        const Optional<std::string> root = steamRoot();
        if (!root.hasValue()) {
            holvex::logging::logDebug("No {steam} installation detected. Skipping {steam} goodies detection.",
                                      fmt::arg("steam", platform()));
            return {};
        }
        const std::vector<std::string> folders = libraryFolders(root.value());
        std::set<OrvGameId> games;
        for (const auto& [appId, depotId] : goodiesDepots()) {
            for (const std::string& folder : folders) {
                game_handling::throwWhenAborted(abort, platform());
                const std::string manifest = manifestPath(folder, appId);
                if (!holvex::file_system::fileExists(manifest)) {
                    // Another library may still hold the game, so this and the later continue
                    // statements only move on to the next folder.
                    continue;
                }
                sarn::vdf::basic_object appState;
                try {
                    appState = sarn::vdf::readFile(manifest);
                } catch (const sarn::vdf::LimitError& error) {
                    skippedFileWarning(manifest, error);
                    continue;
                }
                // The game can be installed without its bonus content, so the manifest has to list
                // the depot as well. A manifest with no InstalledDepots block throws and ends the
                // detection, whereas a block that merely lacks the depot moves on to the next
                // library.
                const auto& depots = requiredEntry(appState.children, "InstalledDepots");
                if (depots->children.count(depotId) == 0) {
                    continue;
                }
                const OrvGameId game = toOrvGameId(appId);
                // The path comes from the table, not from the manifest: for a library at D:/Games
                // the goodies folder is steamapps/common/Nexvale Prime/BonusContent below it.
                const std::string goodiesFolder = (Path(folder) / requiredEntry(goodiesPaths(), depotId)).text();
                holvex::logging::logDebug("Found goodies for '{}' on {} at '{}'.", game, platform(), holvex::logging::outsideText(goodiesFolder));
                goodiesFolders_.remember(game, goodiesFolder);
                games.insert(game);
                break;
            }
        }
        if (games.empty()) {
            holvex::logging::logDebug("No goodies detected for platform '{}'.", platform());
        }
        return games;
    } catch (const game_handling::DetectionAbortedError&) {
        throw;
    } catch (const std::exception& error) {
        // The cause's text becomes part of the new message, and causeText keeps the report of a
        // nested traced error out of it.
        throw TracedError(fmt::format("Error while detecting {} goodies: {}", platform(), causeText(error)));
    }
}

void SteamGoodiesHandler::openGoodiesDirectory(const OrvGameId& game)
{
    goodiesFolders_.open(game, platform());
}

bool SteamGoodiesHandler::hasGoodies(const OrvGameId& game) const
{
    return goodiesFolders_.has(game);
}

const holvex::fundamentals::SupportedPlatform& SteamGoodiesHandler::platform() const
{
    return holvex::fundamentals::SteamPlatform;
}

} // namespace orv::steam_handling
