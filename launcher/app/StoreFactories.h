#pragma once
// How the launcher builds the handling of each store platform: the game handler and the goodies
// manager take their launchers, detectors and goodies handlers from here. A factory left empty
// leaves its platform out; tests and measurements put their own in.

#include "foundation/Optional.h"
#include "launcher/games/StoreInterfaces.h"

#include <functional>
#include <memory>
#include <string>

namespace orv::launcher_application {

struct StoreFactories {
    template <typename T>
    using Factory = std::function<std::unique_ptr<T>()>;
    template <typename T>
    using ManifestFactory = std::function<std::unique_ptr<T>(const holvex::fundamentals::Optional<std::string>&)>;

    // Epic: the detector and the goodies handler are built over the path of Epic's installed-apps
    // list, which is empty when the program-data folder is not found.
    std::function<holvex::fundamentals::Optional<std::string>()> epicManifestPath;
    Factory<game_handling::GameLauncher> epicLauncher;
    ManifestFactory<game_handling::GameDetector> epicDetector;
    ManifestFactory<game_handling::GoodiesHandler> epicGoodiesHandler;

    // Origin: building the detector throws when Origin's local content folder cannot be located.
    Factory<game_handling::GameLauncher> originLauncher;
    Factory<game_handling::GameDetector> originDetector;

    Factory<game_handling::GameLauncher> steamLauncher;
    Factory<game_handling::GameDetector> steamDetector;
    Factory<game_handling::GoodiesHandler> steamGoodiesHandler;

    // The desktop client: its launcher and detector are built only when its database exists.
    std::function<bool()> clientDatabaseExists;
    Factory<game_handling::GameLauncher> quvLauncher;
    Factory<game_handling::GameDetector> quvDetector;
};

/// The path of Epic's installed-apps list; without one, the debug line that the kind of detection
/// ("games", "goodies") is disabled for Epic.
holvex::fundamentals::Optional<std::string> epicManifestPathFor(const StoreFactories& stores, const char* detection);

/// The stores of the games library: Epic, Origin, Steam and the desktop client.
StoreFactories standardStoreFactories();

} // namespace orv::launcher_application
