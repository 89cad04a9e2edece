/*
 * Builds the table of store factories and asks it for Epic's manifest path. The table holds
 * captureless lambdas, so filling it constructs no launcher or detector and looks for no path or
 * database; that happens when a caller invokes an entry. The path is handed to the Epic entries by
 * the caller.
 */
#include "launcher/app/StoreFactories.h"

#include "launcher/games/EpicHandling.h"
#include "launcher/games/OriginHandling.h"
#include "launcher/games/QuvHandling.h"
#include "launcher/games/SteamHandling.h"
#include "logging/LogTemplate.h"
#include "storage/HolvexDb.h"

namespace orv::launcher_application {

holvex::fundamentals::Optional<std::string> epicManifestPathFor(const StoreFactories& stores, const char* detection)
{
    holvex::fundamentals::Optional<std::string> manifest;
    // Calling an empty std::function throws, so a table without this entry is treated like a path
    // that was not found.
    if (stores.epicManifestPath) {
        manifest = stores.epicManifestPath();
    }
    // Both cases end here, and the line is logged on each call, once per kind of detection asked
    // for.
    if (!manifest) {
        holvex::logging::logDebug("Failed to get '{}' manifest path, {} detection will be disabled for this platform.",
                                  holvex::fundamentals::EpicPlatform, detection);
    }
    return manifest;
}

StoreFactories standardStoreFactories()
{
    using Path = holvex::fundamentals::Optional<std::string>;
    StoreFactories stores;
    stores.epicManifestPath = [] { return epic_handling::epicManifestPath(); };
    stores.epicLauncher = [] { return std::make_unique<epic_handling::EpicLauncher>(); };
    // An empty path is passed on unchanged; the lambda does not check it.
    stores.epicDetector = [](const Path& manifest) { return std::make_unique<epic_handling::EpicDetector>(manifest); };
    stores.epicGoodiesHandler = [](const Path& manifest) {
        return std::make_unique<epic_handling::EpicGoodiesHandler>(manifest);
    };
    stores.originLauncher = [] { return std::make_unique<origin_handling::OriginLauncher>(); };
    stores.originDetector = [] { return std::make_unique<origin_handling::OriginDetector>(); };
    stores.steamLauncher = [] { return std::make_unique<steam_handling::SteamLauncher>(); };
    stores.steamDetector = [] { return std::make_unique<steam_handling::SteamDetector>(); };
    stores.steamGoodiesHandler = [] { return std::make_unique<steam_handling::SteamGoodiesHandler>(); };
    // Evaluated at each call, so the answer is not frozen when the table is built.
    stores.clientDatabaseExists = [] { return holvex::product_storage::holvex_db::databaseExists(); };
    stores.quvLauncher = [] { return std::make_unique<quv_handling::QuvLauncher>(); };
    stores.quvDetector = [] { return std::make_unique<quv_handling::QuvDetector>(); };
    return stores;
}

} // namespace orv::launcher_application
