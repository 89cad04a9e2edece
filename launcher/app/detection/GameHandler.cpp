/*
 * Builds launchers and detectors from a store list, runs the detectors in passes and merges what
 * they find into one result per platform, and starts a game through its platform's launcher. A
 * pass's jobs run mostly on other threads and write only into a block they share with that pass;
 * the result map, retry counts and signals are touched on the handler's own thread, in the
 * callbacks of startDetectionPass. A store found busy comes back from the end of a pass through
 * retryWhenBusy into a pass of its own. Detectors, flags and retry counts are matched by index.
 */
#include "launcher/app/detection/GameHandler.h"

#include "foundation/TracedError.h"
#include "launcher/app/TimeScale.h"
#include "launcher/games/NonInitialLaunchMarker.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"

#include <QTimer>

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>
#include <string>

namespace orv::launcher_application {

namespace {

using holvex::fundamentals::SupportedPlatform;

} // namespace

void registerGameHandlerMetaTypes()
{
    qRegisterMetaType<DetectedGames>("orv::launcher_application::DetectedGames");
}

GameHandler::GameHandler() : GameHandler(game_handling::standardStores()) {}

GameHandler::GameHandler(const game_handling::StoreList& stores) : receiver_(std::make_shared<PassReceiver>(this))
{
    registerGameHandlerMetaTypes();
    for (const auto& store : stores) {
        // A store that brings no availability check counts as available. The answer is kept, so
        // launchers and detectors are chosen from the same one even if the store changes
        // meanwhile.
        if (!store.available || store.available()) {
            available_.insert(store.platform);
        }
    }
    // Launchers come first: createDetectors takes a launcher out again when the store's detector
    // cannot be made, so it must already be in the list.
    createLaunchers(stores);
    createDetectors(stores);
    // From here on the position in detectors_ identifies a store: detecting_ and busyAttempts_ run
    // parallel to it, and jobs and retry timers hold the bare index, so the list must not be
    // reordered or shortened later.
    for (std::size_t index = 0; index < detectors_.size(); ++index) {
        detecting_.push_back(std::make_shared<std::atomic<bool>>(false));
    }
    busyAttempts_.assign(detectors_.size(), 0);
    // Detectors that read nothing run on the thread that starts the pass and need no ready thread:
    // with five detectors of which one reads nothing, four threads are kept.
    readyThreads_ = std::make_unique<ReadyDetectionThreads>(static_cast<std::size_t>(std::count_if(
        detectors_.begin(), detectors_.end(), [](const auto& detector) { return !detector->readsNothing(); })));
}

GameHandler::~GameHandler()
{
    // Done before any member is destroyed, because the pass callbacks hold a plain pointer to this
    // object. Jobs still running own their detector and their result block and can end without the
    // handler.
    receiver_->forget();
}

void GameHandler::stopDetection()
{
    receiver_->stop();
}

bool GameHandler::isClientDatabaseAvailable() const noexcept
{
    // Answers from what the constructor found; a database that appears later is not noticed.
    return available_.count(holvex::fundamentals::QuvPlatform) != 0;
}

void GameHandler::createLaunchers(const game_handling::StoreList& stores)
{
    for (const auto& store : stores) {
        if (store.launcher && available_.count(store.platform) != 0) {
            launchers_.push_back(store.launcher());
        }
    }
}

void GameHandler::createDetectors(const game_handling::StoreList& stores)
{
    for (const auto& store : stores) {
        if (available_.count(store.platform) == 0) {
            if (!store.unavailableLine.empty()) {
                holvex::logging::logDebug("{}", store.unavailableLine);
            }
            continue;
        }
        // Having no detector is not a failure: such a store keeps its launcher.
        if (!store.detector) {
            continue;
        }
        try {
            detectors_.push_back(store.detector());
        } catch (const std::exception& error) {
            // The launcher goes on without the store: its launcher goes too, so that the two lists
            // keep naming the same platforms.
            holvex::logging::logWarning("Failed to create the games detector for '{}': {} The platform is left out.",
                                        store.platform, holvex::error_handling::messageOf(error));
            const SupportedPlatform& platform = store.platform;
            launchers_.erase(std::remove_if(launchers_.begin(), launchers_.end(),
                                            [&platform](const auto& launcher) { return launcher->platform() == platform; }),
                             launchers_.end());
        }
    }
}

void GameHandler::detectGames()
{
    QTimer::singleShot(500, this, [this] { runDetection(); });
}

void GameHandler::runDetection()
{
    std::vector<std::size_t> all(detectors_.size());
    for (std::size_t index = 0; index < all.size(); ++index) {
        all[index] = index;
    }
    runPass(all, true);
}

void GameHandler::runPass(const std::vector<std::size_t>& detectorIndices, bool wholePass)
{
    struct Collected {
        std::mutex mutex;
        DetectedGames games;
        std::set<std::size_t> busy;
    };
    // Shared ownership, since a job that misses the deadline may write here after the pass has
    // ended, or after the handler is gone.
    auto collected = std::make_shared<Collected>();
    std::vector<PassJob> jobs;
    for (const std::size_t index : detectorIndices) {
        std::shared_ptr<game_handling::GameDetector> detector = detectors_[index];
        const SupportedPlatform platform = detector->platform();
        // The job must not capture this: it can outlive the handler. It holds the detector itself
        // instead.
        jobs.push_back({platform, detecting_[index],
                        [detector, platform, collected, index](const holvex::fundamentals::AbortSignal& abort) {
                            try {
                                holvex::logging::logDebug("Detecting games on {}.", platform);
                                // Runs without the lock, so a slow store does not keep the others
                                // from storing their results.
                                auto games = detector->detect(abort);
                                const std::lock_guard<std::mutex> lock(collected->mutex);
                                collected->games.emplace(platform, std::move(games));
                            } catch (const game_handling::DetectionAbortedError&) {
                                holvex::logging::logDebug("The detection of games on '{}' was stopped.", platform);
                            } catch (...) {
                                holvex::logging::logWarning("Failed to detect installed games on the platform '{}'. {}",
                                                            platform, currentExceptionText());
                                // Rethrown to tell a busy store from other failures after both got
                                // the same warning. The empty handler below keeps the rest inside,
                                // as a job must not throw.
                                try {
                                    throw;
                                } catch (const game_handling::StoreBusyError&) {
                                    const std::lock_guard<std::mutex> lock(collected->mutex);
                                    collected->busy.insert(index);
                                } catch (...) {
                                }
                            }
                        },
                        detector->readsNothing()});
    }
    // Needs no lock: both callbacks that use it run on the handler's thread.
    auto emitted = std::make_shared<bool>(false);
    const auto deadline = deadline_;
    startDetectionPass(
        receiver_, std::move(jobs), deadline,
        [this, collected, emitted](const SupportedPlatform& platform) {
            // Each store's result as soon as it is there; the others keep the last pass's for now.
            {
                const std::lock_guard<std::mutex> lock(collected->mutex);
                const auto found = collected->games.find(platform);
                // A job that failed also reports here but left no entry; the end of the pass deals
                // with its old result.
                if (found == collected->games.end()) {
                    return;
                }
                detectedGames_[platform] = found->second;
            }
            *emitted = true;
            // Emitted after the lock is released, so slots do not hold up jobs that are storing
            // results.
            emit gamesDetected(detectedGames_);
        },
        [this, collected, emitted, deadline, wholePass, detectorIndices](const std::vector<SupportedPlatform>& leftOut) {
            std::set<std::size_t> busy;
            bool changed = false;
            {
                const std::lock_guard<std::mutex> lock(collected->mutex);
                busy = collected->busy;
                for (const std::size_t index : detectorIndices) {
                    // A platform that failed, or was left out, has no result of this pass: a late
                    // one, should it come, is not taken either.
                    const SupportedPlatform platform = detectors_[index]->platform();
                    const bool late = std::find(leftOut.begin(), leftOut.end(), platform) != leftOut.end();
                    if (late) {
                        holvex::logging::logWarning(
                            "Failed to detect installed games on the platform '{}'. The detection did not finish "
                            "within {} ms.",
                            platform, deadline.count());
                    }
                    // Only a removal counts as a change: a failed store with games from an earlier
                    // pass is erased and reported, one that had no entry is not.
                    if ((late || collected->games.count(platform) == 0) && detectedGames_.erase(platform) != 0) {
                        changed = true;
                    }
                }
            }
            // Once per pass at least, also when every store failed.
            if (changed || (wholePass && !*emitted)) {
                emit gamesDetected(detectedGames_);
            }
            for (const std::size_t index : busy) {
                // A whole pass starts the count anew; a single store's pass carries on from the
                // stored one.
                retryWhenBusy(index, wholePass ? 0 : busyAttempts_[index]);
            }
        });
}

void GameHandler::retryWhenBusy(std::size_t detectorIndex, int attemptsSoFar)
{
    const SupportedPlatform platform = detectors_[detectorIndex]->platform();
    // With 10 retries, counts 0 to 9 each schedule another pass and a count of 10 gives up.
    if (attemptsSoFar >= busyRetries_) {
        holvex::logging::logWarning("The data of the platform '{}' stayed busy; its games are not detected again "
                                    "in this run.",
                                    platform);
        return;
    }
    busyAttempts_[detectorIndex] = attemptsSoFar + 1;
    const auto delay = orv::launcher::scaledDuration(busyRetryDelay_);
    holvex::logging::logInformation("The data of the platform '{}' is busy; its games are detected again in {} ms.",
                                    platform, delay.count());
    QTimer::singleShot(delay, this, [this, detectorIndex] { runPass({detectorIndex}, false); });
}

void GameHandler::onLaunchNonInitialGame(holvex::fundamentals::SupportedPlatform platform, environment::OrvGameId game)
{
    // Declared outside the try block so that the handler below can remove it.
    game_handling::NonInitialLaunchMarker marker;
    try {
        game_handling::GameLauncher* launcher = nullptr;
        for (const auto& candidate : launchers_) {
            if (candidate->platform().toString() == platform.toString()) {
                launcher = candidate.get();
                break;
            }
        }
        if (launcher == nullptr) {
            throw holvex::error_handling::TracedError(
                fmt::format("Failed to locate a registered launcher for the '{}' platform.", platform));
        }

        // A marker that cannot be written is only logged; the game is started all the same.
        try {
            marker.write(game, platform);
        } catch (const std::exception& error) {
            holvex::logging::logWarning("Failed to suppress launcher for '{}' on '{}': {}. ORVlauncher might be shown again.",
                                        holvex::logging::outsideText(game.toStdString()), platform,
                                        holvex::logging::outsideText(holvex::error_handling::messageOf(error)));
        }

        launcher->launch(game);
    } catch (...) {
        holvex::logging::logError("Failure launching non-initial game. {}", currentExceptionText());
        marker.remove();
        emit launchFailed(platform, game);
        return;
    }
    // Outside the try block, so an exception from a directly connected slot is not taken for a
    // failed launch.
    emit launchSucceeded(platform, game, {});
}

} // namespace orv::launcher_application
