#pragma once
// Epic Games as a store platform ("epic"): which supported games the Epic Games launcher has
// installed, the first game's bonus content it installs as an item of its own, and launching a game
// through the launcher's URL scheme.
//
// Both detections read the launcher's list of installations, "Epic/UnrealEngineLauncher/
// LauncherInstalled.dat" in the machine-wide program-data folder: a JSON object whose
// "InstallationList" array names each installed item by "AppName" with its "InstallLocation". The
// list is read again on every detection; only the goodies folders found are remembered.

#include "foundation/Optional.h"
#include "foundation/files/Path.h"
#include "launcher/games/GameIdentifiers.h"
#include "launcher/games/GoodiesFolders.h"
#include "launcher/games/StoreInterfaces.h"
#include "launcher/games/StoreUrlOpener.h"

#include <QString>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace orv::epic_handling {

/// Epic app names of the maker's games.
const std::map<std::string, environment::OrvGameId>& appNameGames();

/// The app name of a game's bonus content to the game.
const std::map<std::string, environment::OrvGameId>& goodiesAppNames();

/// One installed item of the list.
struct InstallationEntry {
    std::string appName;
    holvex::file_system::Path installLocation;
};

/// The machine-wide program-data folder; empty after the error line "Failed to locate program data
/// in the Windows list.".
holvex::fundamentals::Optional<std::string> programDataFolder();

/// The installation list's path; empty without a program-data folder.
holvex::fundamentals::Optional<std::string> epicManifestPath();

/// The list's entries in file order. An entry without a text "AppName" or a non-empty text
/// "InstallLocation" is skipped after the debug line "Failed parsing installation list entry:
/// <error>.".
/// Throws: StoreBusyError (StoreInterfaces.h) for a file that another program holds beyond the read's
/// wait; TracedError "Failed to deserialize the Epic manifest file '<path>'." for a missing or
/// unreadable file or a text that is no JSON object; JsonError for a missing or non-array
/// "InstallationList" and for an element that is not an object.
std::vector<InstallationEntry> readInstallationList(const std::string& path);

/// The URL that asks the Epic Games launcher to start the app: "com.epicgames.launcher://apps/
/// <app name>?action=launch&silent=true".
QString epicLaunchUrl(const std::string& appName);

/// The Windows form of the launch: the command interpreter with "/c" and "start <URL>", the URL's
/// ampersand escaped for it.
game_handling::StoreUrlCommand windowsEpicLaunchCommand(const std::string& appName);

class EpicDetector : public game_handling::GameDetector {
public:
    /// Takes the installation list's path; without one, logs at debug that detection is disabled.
    EpicDetector();
    /// Takes the path its caller looked up (and logged about); empty: detection gives nothing.
    explicit EpicDetector(holvex::fundamentals::Optional<std::string> manifestPath);

    /// The games whose app names the list holds (the install folders need not exist). Without a
    /// path, an empty set; the errors of readInstallationList leave it.
    using game_handling::GameDetector::detect;
    std::set<environment::OrvGameId> detect(const holvex::fundamentals::AbortSignal& abort) override;
    const holvex::fundamentals::SupportedPlatform& platform() const override;
    /// True without a path.
    bool readsNothing() const override { return !manifestPath_.hasValue(); }

private:
    holvex::fundamentals::Optional<std::string> manifestPath_;
};

class EpicLauncher : public game_handling::GameLauncher {
public:
    /// Hands epicLaunchUrl to the system (StoreUrlOpener.h). Throws std::logic_error "The ORV Game ID
    /// '<game>' does not have a mapping to an Epic App Name." for a game Epic does not sell,
    /// TracedError "Failed to launch the Epic game '<game>' via protocol." when nothing starts.
    void launch(const environment::OrvGameId& game) override;
    const holvex::fundamentals::SupportedPlatform& platform() const override;
};

class EpicGoodiesHandler : public game_handling::GoodiesHandler {
public:
    /// Takes the installation list's path; without one, logs at debug that detection is disabled.
    EpicGoodiesHandler();
    /// Takes the path its caller looked up (and logged about); empty: detection gives nothing.
    explicit EpicGoodiesHandler(holvex::fundamentals::Optional<std::string> manifestPath);

    /// A game has goodies when the list holds its bonus content's app name; the folder is the
    /// install location of the first such entry, and a game keeps the first folder remembered for
    /// it. Errors as EpicDetector::detect.
    using game_handling::GoodiesHandler::detect;
    std::set<environment::OrvGameId> detect(const holvex::fundamentals::AbortSignal& abort) override;
    void openGoodiesDirectory(const environment::OrvGameId& game) override;
    bool hasGoodies(const environment::OrvGameId& game) const override;
    const holvex::fundamentals::SupportedPlatform& platform() const override;

    std::map<environment::OrvGameId, std::string> goodiesFolders() const { return goodiesFolders_.folders(); }

private:
    holvex::fundamentals::Optional<std::string> manifestPath_;
    game_handling::GoodiesFolders goodiesFolders_;
};

} // namespace orv::epic_handling
