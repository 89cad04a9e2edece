#pragma once
// Which of the maker's games are installed through which store platform, and starting a game other
// than the one the launcher stands in front of through that game's own store.

#include "foundation/Optional.h"
#include "foundation/SupportedPlatform.h"
#include "launcher/app/detection/DetectionPass.h"
#include "launcher/frontend/FrontendMetaTypes.h"
#include "launcher/games/GameIdentifiers.h"
#include "launcher/games/StoreInterfaces.h"
#include "launcher/games/StoreRegistry.h"

#include <QMetaType>
#include <QObject>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace orv::launcher_application {

/// The installed games of every platform whose detection succeeded (the frontend's meta-type).
using DetectedGames = launcher_frontend::DetectedGamesByPlatform;

/// How long after a store's data was found busy its detection is tried again, and how often.
inline constexpr std::chrono::milliseconds busyRetryDelay{30000};
inline constexpr int busyRetries = 10;

class GameHandler : public QObject {
    Q_OBJECT

public:
    /// The stores of game_handling::standardStores().
    GameHandler();
    /// Asks once whether each store is available, then builds the launchers and the detectors of
    /// the available ones as StoreRegistry.h says, and makes the threads of their detections
    /// (ReadyDetectionThreads, DetectionPass.h).
    explicit GameHandler(const game_handling::StoreList& stores);
    ~GameHandler() override;

    /// Runs one detection 500 ms from now; the result comes through gamesDetected.
    void detectGames();
    /// Starts one detection now and returns at once: every detector on a thread of its own, none
    /// waited for longer than the deadline (a late one is left out of the result with a warning).
    /// gamesDetected follows on this object's thread as each store's result comes, with the games of
    /// every store so far (those not reported yet in this detection as the last one found them), and
    /// at the end when a store of the last result failed or was left out, or when none reported.
    /// A store whose data was busy (StoreBusyError) is detected again on its own, busyRetryDelay
    /// (scaled, launcher/app/TimeScale.h) later, up to busyRetries times while it stays busy.
    void runDetection();
    /// Stops the detections: running detectors leave at their next check of the abort signal, those
    /// of later detections at once, and gamesDetected does not follow. Their threads are joined with
    /// joinDetectionThreads (DetectionPass.h).
    void stopDetection();
    /// How long a detection waits for its detectors (detectionDeadline unless set).
    void setDetectionDeadline(std::chrono::milliseconds deadline) { deadline_ = deadline; }
    /// How long after a busy store's detection it is tried again, and how often at most.
    void setBusyRetry(std::chrono::milliseconds delay, int retries)
    {
        busyRetryDelay_ = delay;
        busyRetries_ = retries;
    }

    /// Whether the desktop client's store was available at construction (its database existed).
    bool isClientDatabaseAvailable() const noexcept;
    const std::vector<std::unique_ptr<game_handling::GameLauncher>>& launchers() const noexcept { return launchers_; }
    /// Shared with the detection threads, which may still run one after the object is gone.
    const std::vector<std::shared_ptr<game_handling::GameDetector>>& detectors() const noexcept { return detectors_; }
    /// The result of the last detection; empty before the first.
    const DetectedGames& detectedGames() const noexcept { return detectedGames_; }

signals:
    void gamesDetected(orv::launcher_application::DetectedGames detected);
    void launchFailed(holvex::fundamentals::SupportedPlatform sp, orv::environment::OrvGameId rgi);
    void launchSucceeded(holvex::fundamentals::SupportedPlatform sp, orv::environment::OrvGameId rgi,
                         holvex::fundamentals::Optional<orv::configuration::EditionName> edition);

public slots:
    /// Writes the non-initial launch marker and starts the game through the platform's launcher;
    /// launchSucceeded or launchFailed follows. A failed launch removes the marker.
    void onLaunchNonInitialGame(holvex::fundamentals::SupportedPlatform platform, orv::environment::OrvGameId game);

private:
    void createLaunchers(const game_handling::StoreList& stores);
    void createDetectors(const game_handling::StoreList& stores);
    /// One pass over the detectors named; a whole pass replaces the result, a single store's pass
    /// (a busy store tried again) only that store's part of it.
    void runPass(const std::vector<std::size_t>& detectorIndices, bool wholePass);
    void retryWhenBusy(std::size_t detectorIndex, int attemptsSoFar);

    /// The platforms of the stores that were available at construction.
    std::set<holvex::fundamentals::SupportedPlatform> available_;
    std::vector<std::unique_ptr<game_handling::GameLauncher>> launchers_;
    std::vector<std::shared_ptr<game_handling::GameDetector>> detectors_;
    /// One flag per detector: set while a detection runs it.
    std::vector<std::shared_ptr<std::atomic<bool>>> detecting_;
    DetectedGames detectedGames_;
    std::chrono::milliseconds deadline_ = detectionDeadline;
    std::chrono::milliseconds busyRetryDelay_ = busyRetryDelay;
    int busyRetries_ = busyRetries;
    /// How often each detector was tried again since its data was first found busy.
    std::vector<int> busyAttempts_;
    std::shared_ptr<PassReceiver> receiver_;
    /// A thread for each detector with something to read, made with the handler.
    std::unique_ptr<ReadyDetectionThreads> readyThreads_;
};

/// Registers the detection result with Qt's meta-type system under its full name, for queued
/// connections (a platform has no empty value, so it cannot travel queued). Safe to call more than once.
void registerGameHandlerMetaTypes();

} // namespace orv::launcher_application
