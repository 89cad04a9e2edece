#pragma once
// Which of the maker's games are installed through which store platform, and starting a game other
// than the one the launcher stands in front of through that game's own store.

#include "foundation/Optional.h"
#include "foundation/SupportedPlatform.h"
#include "launcher/app/StoreFactories.h"
#include "launcher/frontend/FrontendMetaTypes.h"
#include "launcher/games/GameIdentifiers.h"
#include "launcher/games/StoreInterfaces.h"

#include <QMetaType>
#include <QObject>

#include <map>
#include <memory>
#include <set>
#include <vector>

namespace orv::launcher_application {

/// The installed games of every platform whose detection succeeded (the frontend's meta-type).
using DetectedGames = launcher_frontend::DetectedGamesByPlatform;

class GameHandler : public QObject {
    Q_OBJECT

public:
    /// The stores of standardStoreFactories().
    GameHandler();
    /// Takes whether the client's database exists once, then builds the launchers and the
    /// detectors: Epic, Origin, Steam, and the client's own store only with its database.
    explicit GameHandler(const StoreFactories& stores);
    ~GameHandler() override;

    /// Runs one detection 500 ms from now; the result comes through gamesDetected.
    void detectGames();
    /// One detection now: every detector on a thread of its own, the caller blocked until all are
    /// done; then gamesDetected.
    void runDetection();

    bool isClientDatabaseAvailable() const noexcept { return isClientDatabaseAvailable_; }
    const std::vector<std::unique_ptr<game_handling::GameLauncher>>& launchers() const noexcept { return launchers_; }
    const std::vector<std::unique_ptr<game_handling::GameDetector>>& detectors() const noexcept { return detectors_; }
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
    void createLaunchers(const StoreFactories& stores);
    void createDetectors(const StoreFactories& stores);

    bool isClientDatabaseAvailable_ = false;
    std::vector<std::unique_ptr<game_handling::GameLauncher>> launchers_;
    std::vector<std::unique_ptr<game_handling::GameDetector>> detectors_;
    DetectedGames detectedGames_;
};

/// Registers the detection result with Qt's meta-type system under its full name, for queued
/// connections (a platform has no empty value, so it cannot travel queued). Safe to call more than once.
void registerGameHandlerMetaTypes();

} // namespace orv::launcher_application
