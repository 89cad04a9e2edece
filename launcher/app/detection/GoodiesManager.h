#pragma once
// The bonus content ("goodies") that some stores install beside a game: which supported games have
// it, found once shortly after start-up, and opening a game's goodies folder on request.

#include "launcher/app/detection/DetectionPass.h"
#include "launcher/games/GameIdentifiers.h"
#include "launcher/games/StoreInterfaces.h"
#include "launcher/games/StoreRegistry.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <vector>

namespace orv::launcher_application {

class GoodiesManager : public QObject {
    Q_OBJECT

public:
    /// The stores of game_handling::standardStores().
    GoodiesManager();
    /// Builds the goodies handlers of the available stores in their goodies places (StoreRegistry.h),
    /// and makes the threads of their detections (ReadyDetectionThreads, DetectionPass.h).
    explicit GoodiesManager(const game_handling::StoreList& stores);
    ~GoodiesManager() override;

    GoodiesManager(const GoodiesManager&) = delete;
    GoodiesManager& operator=(const GoodiesManager&) = delete;

    /// Runs one detection 500 ms from now; the result comes through goodiesDetected.
    void detectGoodies();
    /// Starts one detection now and returns at once: every handler on a thread of its own, none
    /// waited for longer than the deadline (a late one is left out with a warning); then
    /// goodiesDetected, on this object's thread, with the games of all handlers.
    void runDetection();
    /// Stops the detections: running handlers leave at their next check of the abort signal, those
    /// of later detections at once, and goodiesDetected does not follow. Their threads are joined
    /// with joinDetectionThreads (DetectionPass.h).
    void stopDetection();
    /// How long a detection waits for its handlers (detectionDeadline unless set).
    void setDetectionDeadline(std::chrono::milliseconds deadline) { deadline_ = deadline; }

    /// Shared with the detection threads, which may still run one after the object is gone.
    const std::vector<std::shared_ptr<game_handling::GoodiesHandler>>& handlers() const noexcept { return handlers_; }

signals:
    void goodiesDetected(std::set<orv::environment::OrvGameId> gamesWithGoodies);

public slots:
    /// Opens the game's goodies through the first handler (in handlers() order) that found them.
    /// Never throws: failures are only logged.
    void onOpenGoodiesDirectoryRequested(orv::environment::OrvGameId game);

private:
    void createGoodiesHandlers(const game_handling::StoreList& stores);

    std::vector<std::shared_ptr<game_handling::GoodiesHandler>> handlers_;
    /// One flag per handler: set while a detection runs it.
    std::vector<std::shared_ptr<std::atomic<bool>>> detecting_;
    std::chrono::milliseconds deadline_ = detectionDeadline;
    std::shared_ptr<PassReceiver> receiver_;
    /// A thread for each handler, made with the manager.
    std::unique_ptr<ReadyDetectionThreads> readyThreads_;
};

} // namespace orv::launcher_application
