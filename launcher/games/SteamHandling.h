#pragma once
// Steam as a store platform ("steam"): which supported games Steam has installed, the bonus content
// it installs with the first game, and launching a game through Steam's URL scheme.
//
// Steam is found through the current user's registry ("SteamPath" of
// HKEY_CURRENT_USER\SOFTWARE\Valve\Steam). Its library list is "steamapps/libraryfolders.vdf" below
// that root; each library's "steamapps" folder holds one "appmanifest_<app id>.acf" per installed
// game. Nothing is cached between calls except the goodies folders the handler remembers.

#include "foundation/Optional.h"
#include "launcher/games/GameIdentifiers.h"
#include "launcher/games/GoodiesFolders.h"
#include "launcher/games/StoreInterfaces.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace orv::steam_handling {

/// Steam's app ids of the maker's games.
const std::map<std::string, environment::OrvGameId>& appIdGames();

/// The app ids in the order detection looks for them.
const std::vector<std::string>& detectionOrder();

/// App id to the Steam depot id of its bonus content.
const std::map<std::string, std::string>& goodiesDepots();

/// Depot id to the bonus content's folder inside a library's "steamapps" folder.
const std::map<std::string, std::string>& goodiesPaths();

/// The game of an app id; another id throws std::logic_error
/// "The Steam App ID '<id>' does not have a mapping to a ORV Game ID.".
environment::OrvGameId toOrvGameId(const std::string& appId);

/// Steam's root folder, or empty (after a debug line) when the registry does not name it. An empty
/// "SteamPath" text throws PathError.
holvex::fundamentals::Optional<std::string> steamRoot();

/// Every library's "steamapps" folder, from the library list below the root: each child object of
/// its root whose key holds a decimal digit names a library by its "path" attribute; children are
/// taken in the order of their keys (shorter keys first, then by text). With no such child, the
/// root's own "steamapps" folder.
/// Throws: StoreBusyError (StoreInterfaces.h) for a list that another program holds beyond the
/// read's wait; the reader's errors for a missing (std::length_error), unreadable or malformed file; TracedError "The 'libraryfolders.vdf'
/// is not valid as it has an incorrect name '<name>'." unless the file's root is named
/// "LibraryFolders" (any case); std::out_of_range "invalid unordered_map<K, T> key" for a library
/// without "path"; PathError for an empty path.
std::vector<std::string> libraryFolders(const std::string& root);

class SteamDetector : public game_handling::GameDetector {
public:
    /// A game is installed when its app manifest is a file in one of the libraries (its content is
    /// not read). A library list that another program holds leaves as StoreBusyError; every other
    /// failure as TracedError "Failure while trying to find installed games." with the cause as its
    /// root exception.
    using game_handling::GameDetector::detect;
    std::set<environment::OrvGameId> detect(const holvex::fundamentals::AbortSignal& abort) override;
    const holvex::fundamentals::SupportedPlatform& platform() const override;
};

class SteamLauncher : public game_handling::GameLauncher {
public:
    /// Hands "steam://run/<app id>" to the system (StoreUrlOpener.h). Throws std::logic_error
    /// "The ORV Game ID '<game>' does not have a mapping to a Steam App ID." for a game Steam does not
    /// sell, TracedError "Failed to launch the Steam game '<game>' via protocol." when nothing starts.
    void launch(const environment::OrvGameId& game) override;
    const holvex::fundamentals::SupportedPlatform& platform() const override;
};

class SteamGoodiesHandler : public game_handling::GoodiesHandler {
public:
    /// A game has goodies when its manifest in a library lists the bonus depot under
    /// "InstalledDepots" (the first such library gives the folder; the folder need not exist). A
    /// game keeps the first folder remembered for it. Every failure, a manifest without
    /// "InstalledDepots" included, leaves as TracedError "Error while detecting steam goodies:
    /// <cause>".
    using game_handling::GoodiesHandler::detect;
    std::set<environment::OrvGameId> detect(const holvex::fundamentals::AbortSignal& abort) override;
    /// Shows the remembered folder (a folder only: never a file; see openPath), or logs an error.
    void openGoodiesDirectory(const environment::OrvGameId& game) override;
    bool hasGoodies(const environment::OrvGameId& game) const override;
    const holvex::fundamentals::SupportedPlatform& platform() const override;

    /// The remembered folders.
    std::map<environment::OrvGameId, std::string> goodiesFolders() const { return goodiesFolders_.folders(); }

private:
    game_handling::GoodiesFolders goodiesFolders_;
};

} // namespace orv::steam_handling
