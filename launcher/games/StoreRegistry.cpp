#include "launcher/games/StoreRegistry.h"

#include "launcher/games/EpicHandling.h"
#include "launcher/games/OriginHandling.h"
#include "launcher/games/QuvHandling.h"
#include "launcher/games/SteamHandling.h"
#include "storage/HolvexDb.h"

#include <utility>

namespace orv::game_handling {

StoreList standardStores()
{
    StoreList stores;

    // Without Epic's installed-apps list the detector and the goodies handler are built all the
    // same, after a debug line each, and find nothing.
    StoreEntry epic(holvex::fundamentals::EpicPlatform);
    epic.launcher = [] { return std::make_unique<epic_handling::EpicLauncher>(); };
    epic.detector = [] { return std::make_unique<epic_handling::EpicDetector>(); };
    epic.goodiesHandler = [] { return std::make_unique<epic_handling::EpicGoodiesHandler>(); };
    epic.goodiesPlace = 2;
    stores.push_back(std::move(epic));

    // The detector throws without Origin's local content folder: the store is then left out.
    StoreEntry origin(holvex::fundamentals::OriginPlatform);
    origin.launcher = [] { return std::make_unique<origin_handling::OriginLauncher>(); };
    origin.detector = [] { return std::make_unique<origin_handling::OriginDetector>(); };
    stores.push_back(std::move(origin));

    StoreEntry steam(holvex::fundamentals::SteamPlatform);
    steam.launcher = [] { return std::make_unique<steam_handling::SteamLauncher>(); };
    steam.detector = [] { return std::make_unique<steam_handling::SteamDetector>(); };
    steam.goodiesHandler = [] { return std::make_unique<steam_handling::SteamGoodiesHandler>(); };
    steam.goodiesPlace = 1;
    stores.push_back(std::move(steam));

    StoreEntry client(holvex::fundamentals::QuvPlatform);
    client.available = [] { return holvex::product_storage::holvex_db::databaseExists(); };
    client.unavailableLine = "Holvex DB doesn't exist, won't detect QUV games.";
    client.launcher = [] { return std::make_unique<quv_handling::QuvLauncher>(); };
    client.detector = [] { return std::make_unique<quv_handling::QuvDetector>(); };
    stores.push_back(std::move(client));

    return stores;
}

} // namespace orv::game_handling
