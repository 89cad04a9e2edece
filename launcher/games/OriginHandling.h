#pragma once
// Origin as a store platform ("origin"): whether Origin has installed the supported game it sells,
// and launching it through Origin's URL scheme. Origin installs no goodies.
//
// Origin keeps one small manifest per installed product directly inside a subfolder of
// "Origin/LocalContent" in the machine-wide program-data folder, named "<offer id>.mfst", or
// "<offer id>@subscription.mfst" for a product of the subscription. A manifest is a list of
// "name=value" parameters separated by "&"; its "currentstate" parameter says whether the product
// is present.

#include "launcher/games/GameIdentifiers.h"
#include "launcher/games/StoreInterfaces.h"
#include "launcher/games/StoreUrlOpener.h"

#include <QString>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orv::origin_handling {

/// Origin offer ids of the maker's games.
const std::map<std::string, environment::OrvGameId>& offerIdGames();

/// The offer ids detection compares manifest names with.
const std::vector<std::string>& knownOfferIds();

/// The game of an offer id; another id throws std::logic_error
/// "The Origin App ID '<id>' does not have a mapping to a ORV Game ID.".
environment::OrvGameId toOrvGameId(const std::string& offerId);

/// "Origin/LocalContent" in the program-data folder, looked up anew on every call. Throws
/// TracedError "Failed to locate program data in the Windows list." without a program-data folder.
std::string originLocalContentDirectory();

/// The files directly in the folder whose names match "*.mfst", unsorted; none for a missing folder.
std::vector<std::string> listManifests(const std::string& folder);

/// Whether the manifest says the product is present: its first parameter that begins with
/// "currentstate" is "kReadyToStart", "kInstalling" or "kInitializing". A manifest without such a
/// parameter answers false.
/// Throws StoreBusyError (StoreInterfaces.h) for a file that another program holds beyond the read's
/// wait, and TracedError: "Failed to read the Origin game manifest at '<path>'." for another
/// unreadable file;
/// "Failed to process the Origin game's current state in '<path>'." when the parameter is not one
/// name and one value; "Unexpected current state value, <value>, in the Origin game manifest
/// in'<path>'." for another value.
bool readCurrentState(const std::string& manifestPath);

/// The URL that asks Origin to start the offer: "origin2://game/launch?offerIds=<offer id>", with
/// "&externalType=subscription" appended for a subscription.
QString originLaunchUrl(const std::string& offerId, bool subscription);

/// The Windows form of the launch: the command interpreter with "/c", "start" and the URL, its
/// ampersand escaped for the interpreter.
game_handling::StoreUrlCommand windowsOriginLaunchCommand(const std::string& offerId, bool subscription);

class OriginDetector : public game_handling::GameDetector {
public:
    /// Decides the local-content folder; throws as originLocalContentDirectory without a
    /// program-data folder.
    OriginDetector();

    /// The games whose manifests, directly inside the subfolders of the local-content folder, say
    /// they are present. Every manifest is read again on every call. The errors of readCurrentState
    /// leave it.
    using game_handling::GameDetector::detect;
    std::set<environment::OrvGameId> detect(const holvex::fundamentals::AbortSignal& abort) override;
    const holvex::fundamentals::SupportedPlatform& platform() const override;

    const std::string& localContentDirectory() const noexcept { return localContentDirectory_; }

private:
    std::string localContentDirectory_;
};

/// The detector, or nothing after the warning "Failed to detect installed games on the platform
/// 'origin'. <error>" when it cannot be built (no program-data folder): the launcher goes on
/// without Origin detection.
std::unique_ptr<OriginDetector> createOriginDetector();

class OriginLauncher : public game_handling::GameLauncher {
public:
    /// Hands originLaunchUrl to the system (StoreUrlOpener.h); the launch is a subscription one when
    /// a "<offer id>@subscription.mfst" file lies anywhere below the local-content folder, searched
    /// anew on every launch. Throws std::logic_error "The ORV Game ID '<game>' does not have a mapping
    /// to an Origin App ID." for a game Origin does not sell, the error of originLocalContentDirectory,
    /// and TracedError "Failed to launch the Origin game '<game>' via protocol." when nothing starts.
    void launch(const environment::OrvGameId& game) override;
    const holvex::fundamentals::SupportedPlatform& platform() const override;
};

} // namespace orv::origin_handling
