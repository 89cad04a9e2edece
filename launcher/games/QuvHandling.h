#pragma once
// The maker's own desktop client as a store platform ("quv"): which supported games it has
// installed (from its database, through the installed-products cache) and launching one through the
// client's own program.
//
// The client names games by product ids (ten-digit decimal texts). A game may have more than one;
// the product id launched is one that detection found installed in this run, the game's preferred
// one when that was found. Detection results are remembered for the whole process and never reset,
// so a launch before any detection has no product id to launch.

#include "foundation/Optional.h"
#include "launcher/games/GameIdentifiers.h"
#include "launcher/games/StoreInterfaces.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace orv::quv_handling {

/// Every product id of the maker's games (ascending text order, which is also the table's order).
const std::map<std::string, environment::OrvGameId>& productIdGames();

/// The product id to launch for a game that has several, when it is installed.
const std::map<environment::OrvGameId, std::string>& preferredProductIds();

/// The game of a product id; another id throws std::logic_error
/// "The QUV Product ID '<id>' does not have a mapping to a ORV Game ID.".
environment::OrvGameId toOrvGameId(const std::string& productId);

/// The product id to launch: the first (in ascending text order) of the game's ids detected in this
/// run, or its preferred id when that was detected. None throws std::logic_error
/// "The ORV Game ID '<game>' does not have a mapping to a QUV Product ID.".
std::string toQuvProductId(const environment::OrvGameId& game);

/// Which product ids detection has found installed during this process; a flag only ever turns on.
class DetectedProducts {
public:
    static DetectedProducts& instance();

    /// The flag of a product id of productIdGames; another id throws std::out_of_range
    /// "invalid map<K, T> key".
    bool isDetected(const std::string& productId) const;
    /// Turns the flag on (same errors as isDetected).
    void markDetected(const std::string& productId);

private:
    DetectedProducts();

    mutable std::mutex mutex_;
    std::map<std::string, bool> detected_;
};

/// Finds the games that the desktop client's database lists as installed. The database must exist
/// (the launcher builds this detector only then); errors while the cache is built leave detect.
class QuvDetector : public game_handling::GameDetector {
public:
    /// Registers the SQLite connector for the object's lifetime (the cache's session needs it), and
    /// sets the database library up (setUpDatabaseLibrary, storage/DatabaseSession.h).
    QuvDetector();
    ~QuvDetector() override;
    QuvDetector(const QuvDetector&) = delete;
    QuvDetector& operator=(const QuvDetector&) = delete;

    using game_handling::GameDetector::detect;
    std::set<environment::OrvGameId> detect(const holvex::fundamentals::AbortSignal& abort) override;
    const holvex::fundamentals::SupportedPlatform& platform() const override;
};

/// Starts the desktop client with "/command=runGame" and "/gameId=<product id>" in its own folder.
class QuvLauncher : public game_handling::GameLauncher {
public:
    /// Reads the client's program file from the registry once (empty, after the registry reader's
    /// error line, when it is not named there).
    QuvLauncher();

    /// Throws TracedError "Path to QUV Holvex is unknown, can't launch QUV game '<game>'." without a
    /// client, the logic error of toQuvProductId, and TracedError "Failed to launch QUV game
    /// '<game>'." when the client does not start.
    void launch(const environment::OrvGameId& game) override;
    const holvex::fundamentals::SupportedPlatform& platform() const override;

    const holvex::fundamentals::Optional<std::string>& clientExecutablePath() const noexcept
    {
        return clientExecutablePath_;
    }

private:
    holvex::fundamentals::Optional<std::string> clientExecutablePath_;
};

} // namespace orv::quv_handling
