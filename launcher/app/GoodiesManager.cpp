#include "launcher/app/GoodiesManager.h"

#include "launcher/app/ConcurrentTasks.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"

#include <QTimer>

#include <exception>
#include <mutex>
#include <string>

namespace orv::launcher_application {

GoodiesManager::GoodiesManager() : GoodiesManager(standardStoreFactories()) {}

GoodiesManager::GoodiesManager(const StoreFactories& stores)
{
    createGoodiesHandlers(stores);
}

GoodiesManager::~GoodiesManager() = default;

void GoodiesManager::createGoodiesHandlers(const StoreFactories& stores)
{
    if (stores.steamGoodiesHandler) {
        handlers_.push_back(stores.steamGoodiesHandler());
    }
    if (stores.epicGoodiesHandler) {
        handlers_.push_back(stores.epicGoodiesHandler(epicManifestPathFor(stores, "goodies")));
    }
}

void GoodiesManager::detectGoodies()
{
    QTimer::singleShot(500, this, [this] { runDetection(); });
}

void GoodiesManager::runDetection()
{
    std::set<environment::OrvGameId> result;
    std::mutex resultMutex;

    runForEachConcurrently(handlers_, [&result, &resultMutex](game_handling::GoodiesHandler& handler) {
        const auto& platform = handler.platform();
        try {
            holvex::logging::logDebug("Detecting goodies for games on {}.", platform);
            const auto games = handler.detect();
            const std::lock_guard<std::mutex> lock(resultMutex);
            result.insert(games.begin(), games.end());
        } catch (...) {
            holvex::logging::logWarning("Failed to detect goodies on platform '{}': {}", platform,
                                        currentExceptionText());
        }
    });

    std::set<environment::OrvGameId> detected;
    {
        const std::lock_guard<std::mutex> lock(resultMutex);
        detected = result;
    }
    emit goodiesDetected(detected);
}

void GoodiesManager::onOpenGoodiesDirectoryRequested(environment::OrvGameId game)
{
    game_handling::GoodiesHandler* chosen = nullptr;
    for (const auto& handler : handlers_) {
        if (handler->hasGoodies(game)) {
            chosen = handler.get();
            break;
        }
    }
    if (chosen == nullptr) {
        holvex::logging::logError("Goodies for game '{}' requested, but none were detected.", holvex::logging::outsideText(game.toStdString()));
        return;
    }
    try {
        chosen->openGoodiesDirectory(game);
    } catch (...) {
        holvex::logging::logWarning("Failed to open goodies for '{}' on '{}': {}", holvex::logging::outsideText(game.toStdString()),
                                    chosen->platform(), currentExceptionText());
    }
}

} // namespace orv::launcher_application
