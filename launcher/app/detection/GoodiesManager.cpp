/*
 * Finds out which games have bonus content and opens a game's folder on request. The constructor
 * builds one handler per available store and orders them; each detection turns them into jobs of
 * one pass, which add their games to a set shared by that run. When the pass reports back, the
 * merged set goes out as a single signal. Opening a folder asks the same handlers again, in the
 * same order, so that order decides which store wins.
 */
#include "launcher/app/detection/GoodiesManager.h"

#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"

#include <QTimer>

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>

namespace orv::launcher_application {

GoodiesManager::GoodiesManager() : GoodiesManager(game_handling::standardStores()) {}

GoodiesManager::GoodiesManager(const game_handling::StoreList& stores) : receiver_(std::make_shared<PassReceiver>(this))
{
    // The handlers come first: the flags and the ready threads below are counted from
    // handlers_.size().
    createGoodiesHandlers(stores);
    for (std::size_t index = 0; index < handlers_.size(); ++index) {
        // An atomic can be neither copied nor moved, so the vector holds pointers; sharing them
        // also lets a job keep its flag after the manager is gone.
        detecting_.push_back(std::make_shared<std::atomic<bool>>(false));
    }
    readyThreads_ = std::make_unique<ReadyDetectionThreads>(handlers_.size());
}

GoodiesManager::~GoodiesManager()
{
    // The receiver was built with this manager's pointer and can be held elsewhere too, so it is
    // told before the members go.
    receiver_->forget();
}

void GoodiesManager::stopDetection()
{
    receiver_->stop();
}

void GoodiesManager::createGoodiesHandlers(const game_handling::StoreList& stores)
{
    std::vector<const game_handling::StoreEntry*> withGoodies;
    for (const auto& store : stores) {
        // A store without an availability check counts as available; one without a handler factory
        // is passed over.
        if (store.goodiesHandler && (!store.available || store.available())) {
            withGoodies.push_back(&store);
        }
    }
    // Stores with equal places keep their order in the list: places 2, 1, 2 for A, B, C give B, A,
    // C.
    std::stable_sort(withGoodies.begin(), withGoodies.end(),
                     [](const auto* left, const auto* right) { return left->goodiesPlace < right->goodiesPlace; });
    for (const auto* store : withGoodies) {
        handlers_.push_back(store->goodiesHandler());
    }
}

void GoodiesManager::detectGoodies()
{
    // With this object as the timer's context, the call is dropped if the manager is destroyed
    // within the 500 ms.
    QTimer::singleShot(500, this, [this] { runDetection(); });
}

void GoodiesManager::runDetection()
{
    struct Collected {
        std::mutex mutex;
        std::set<environment::OrvGameId> games;
    };
    // Each run has its own set, kept alive by its jobs, so a handler that finishes late cannot add
    // games to a later run's result.
    auto collected = std::make_shared<Collected>();
    std::vector<PassJob> jobs;
    for (std::size_t index = 0; index < handlers_.size(); ++index) {
        std::shared_ptr<game_handling::GoodiesHandler> handler = handlers_[index];
        const holvex::fundamentals::SupportedPlatform platform = handler->platform();
        jobs.push_back({platform, detecting_[index],
                        [handler, platform, collected](const holvex::fundamentals::AbortSignal& abort) {
                            try {
                                holvex::logging::logDebug("Detecting goodies for games on {}.", platform);
                                const auto games = handler->detect(abort);
                                // Locked after detect has returned: the handlers search side by
                                // side and wait for each other just to insert.
                                const std::lock_guard<std::mutex> lock(collected->mutex);
                                collected->games.insert(games.begin(), games.end());
                            } catch (const game_handling::DetectionAbortedError&) {
                                holvex::logging::logDebug("The detection of goodies on '{}' was stopped.", platform);
                            } catch (...) {
                                holvex::logging::logWarning("Failed to detect goodies on platform '{}': {}", platform,
                                                            currentExceptionText());
                            }
                        }});
    }
    // A copy, so the warning names the limit this pass was started with even if
    // setDetectionDeadline is called meanwhile.
    const auto deadline = deadline_;
    startDetectionPass(receiver_, std::move(jobs), deadline, nullptr,
                       [this, collected, deadline](const std::vector<holvex::fundamentals::SupportedPlatform>& leftOut) {
                           for (const auto& platform : leftOut) {
                               holvex::logging::logWarning(
                                   "Failed to detect goodies on platform '{}': The detection did not finish within {} ms.",
                                   platform, deadline.count());
                           }
                           std::set<environment::OrvGameId> detected;
                           {
                               // A left-out handler may still be inserting. The set is copied
                               // under the lock and emitted after its release, so no receiver runs
                               // while the lock is held.
                               const std::lock_guard<std::mutex> lock(collected->mutex);
                               detected = collected->games;
                           }
                           emit goodiesDetected(detected);
                       });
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
