#pragma once
// The bonus content ("goodies") that some stores install beside a game: which supported games have
// it, found once shortly after start-up, and opening a game's goodies folder on request.

#include "launcher/app/StoreFactories.h"
#include "launcher/games/GameIdentifiers.h"
#include "launcher/games/StoreInterfaces.h"

#include <QObject>

#include <memory>
#include <set>
#include <vector>

namespace orv::launcher_application {

class GoodiesManager : public QObject {
    Q_OBJECT

public:
    /// The stores of standardStoreFactories().
    GoodiesManager();
    /// Builds the handlers: Steam, then Epic over Epic's installed-apps list.
    explicit GoodiesManager(const StoreFactories& stores);
    ~GoodiesManager() override;

    /// Runs one detection 500 ms from now; the result comes through goodiesDetected.
    void detectGoodies();
    /// One detection now: every handler on a thread of its own, the caller blocked until all are
    /// done; then goodiesDetected with the games of all handlers.
    void runDetection();

    const std::vector<std::unique_ptr<game_handling::GoodiesHandler>>& handlers() const noexcept { return handlers_; }

signals:
    void goodiesDetected(std::set<orv::environment::OrvGameId> gamesWithGoodies);

public slots:
    /// Opens the game's goodies through the first handler (Steam before Epic) that found them.
    /// Never throws: failures are only logged.
    void onOpenGoodiesDirectoryRequested(orv::environment::OrvGameId game);

private:
    void createGoodiesHandlers(const StoreFactories& stores);

    std::vector<std::unique_ptr<game_handling::GoodiesHandler>> handlers_;
};

} // namespace orv::launcher_application
