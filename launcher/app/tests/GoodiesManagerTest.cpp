// launcher/app/detection/GoodiesManager.h and launcher/app/window/GameIcons.h: goodies detection and the icons.

#include "launcher/app/window/GameIcons.h"
#include "launcher/app/detection/GoodiesManager.h"
#include "launcher/app/tests/StoreFakes.h"
#include "testing/launcher/GamesTestSupport.h"
#include "testing/LogCapture.h"

#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using app_test::FakeGoodiesHandler;
using app_test::Games;
using holvex::fundamentals::EpicPlatform;
using holvex::fundamentals::Optional;
using holvex::fundamentals::QuvPlatform;
using holvex::fundamentals::SteamPlatform;
using orv::game_handling::GameData;
using orv::launcher_application::GoodiesManager;
namespace env = orv::environment;

// Checks goodies detection and opening on the standard store list with its Steam and Epic handlers
// replaced by fakes, and then the choice and presence of the game icons. The fakes are made by
// factories placed in the list, so the list must be prepared before a GoodiesManager is built from
// it. collect() runs one detection pass and returns everything it emitted, and later open requests
// depend on what that pass found. Log lines are picked out by text, and both spellings are needed
// because the messages use both.
const std::vector<std::string> goodiesTexts{"goodies", "Goodies"};

/// The real list of stores with Steam and Epic handlers that report the given games; opens are
/// recorded in `opened`.
struct FakeGoodiesStores {
    orv::game_handling::StoreList list = orv::game_handling::standardStores();
    std::vector<std::string> opened;
    // Set when the matching factory runs and null until then. The factory gives the handler away,
    // so this pointer is only usable while the new owner, here the manager, is alive.
    FakeGoodiesHandler* steam = nullptr;
    FakeGoodiesHandler* epic = nullptr;

    // The game functions are passed on to the fakes, so a test can make detection throw as well as
    // return games. Without a rendezvous the fakes have nobody to wait for.
    FakeGoodiesStores(std::function<Games()> steamGames, std::function<Games()> epicGames,
                      app_test::Rendezvous* rendezvous = nullptr)
    {
        app_test::storeOf(list, SteamPlatform).goodiesHandler = [this, steamGames, rendezvous] {
            auto handler = std::make_unique<FakeGoodiesHandler>(SteamPlatform, steamGames, &opened, rendezvous);
            steam = handler.get();
            return handler;
        };
        app_test::storeOf(list, EpicPlatform).goodiesHandler = [this, epicGames, rendezvous] {
            auto handler = std::make_unique<FakeGoodiesHandler>(EpicPlatform, epicGames, &opened, rendezvous);
            epic = handler.get();
            return handler;
        };
    }
    // The factories capture this. A copy would carry factories that still write to the original's
    // pointers and list of opened folders.
    FakeGoodiesStores(const FakeGoodiesStores&) = delete;
    FakeGoodiesStores& operator=(const FakeGoodiesStores&) = delete;
};

// Returns every emission and not just the first, so that callers can check that a pass reports
// exactly once.
std::vector<Games> collect(GoodiesManager& manager)
{
    std::vector<Games> emitted;
    const auto connection = QObject::connect(&manager, &GoodiesManager::goodiesDetected,
                                             [&emitted](const Games& games) { emitted.push_back(games); });
    manager.runDetection();
    EXPECT_TRUE(app_test::handleEventsUntil([&emitted] { return !emitted.empty(); }));
    // Nothing more arrives from the pass.
    QCoreApplication::processEvents();
    // The lambda refers to a local vector while the manager lives on in the caller; left
    // connected, a later pass would write to a destroyed object.
    QObject::disconnect(connection);
    return emitted;
}

TEST(GoodiesManager, DetectionRunsBothHandlersAtOnceAndJoinsWhatTheyFound)
{
    // Expects two parties, one per fake handler. Handlers run one after the other would not meet,
    // and the count checked below would fall short.
    app_test::Rendezvous rendezvous(2);
    FakeGoodiesStores stores([] { return Games{env::nexvalePrimeGameId, env::tarnelGameId}; },
                             [] { return Games{env::tarnelGameId, env::morlithGameId}; }, &rendezvous);
    // A store that is not there gets no goodies handler either.
    auto& client = app_test::storeOf(stores.list, QuvPlatform);
    // The store has a working factory but reports itself as unavailable, so the two handlers
    // counted below show that availability decides.
    client.available = [] { return false; };
    client.goodiesHandler = [&stores] {
        return std::make_unique<FakeGoodiesHandler>(QuvPlatform, [] { return Games{env::tarnelEmberholdGameId}; },
                                                    &stores.opened);
    };
    testing_support::LogCapture capture;
    GoodiesManager manager(stores.list);
    ASSERT_EQ(manager.handlers().size(), 2u);
    EXPECT_EQ(manager.handlers()[0]->platform(), SteamPlatform);
    EXPECT_EQ(manager.handlers()[1]->platform(), EpicPlatform);

    const auto emitted = collect(manager);
    ASSERT_EQ(emitted.size(), 1u);
    // tarnel is reported by both handlers but appears once in the joined result.
    EXPECT_EQ(emitted[0], (Games{env::morlithGameId, env::nexvalePrimeGameId, env::tarnelGameId}));
    EXPECT_EQ(rendezvous.together(), 2u) << "each handler met the other while running";
    auto lines = games_test_support::linesWith(capture, goodiesTexts);
    // The handlers run at the same time, so the order of their log lines varies; sorting makes the
    // comparison stable.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"D: Detecting goodies for games on epic.",
                                               "D: Detecting goodies for games on steam."}));
}

TEST(GoodiesManager, WithoutTheEpicListAndWithAFailingHandlerTheRunStillReports)
{
    FakeGoodiesStores stores([]() -> Games { throw std::runtime_error("Error while detecting steam goodies: broken"); },
                             [] { return Games{env::nexvalePrimeGameId}; });
    // The real Epic handler, on this machine without program data.
    auto real = orv::game_handling::standardStores();
    // Replaces the fake Epic factory as well as its games, so stores.epic stays null in this test
    // and nexvalePrime is never reported.
    app_test::storeOf(stores.list, EpicPlatform).goodiesHandler = app_test::storeOf(real, EpicPlatform).goodiesHandler;
    testing_support::LogCapture capture;
    GoodiesManager manager(stores.list);

    const auto emitted = collect(manager);
    ASSERT_EQ(emitted.size(), 1u);
    // The signal still comes, with an empty list: one handler failing and the other being disabled
    // must not leave listeners waiting.
    EXPECT_TRUE(emitted[0].empty());
    auto lines = games_test_support::linesWith(capture, goodiesTexts);
    std::sort(lines.begin(), lines.end());
    // The levels differ on purpose of the check: a missing Epic manifest path is only a debug
    // line, while an exception from a handler is a warning that names its platform.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "D: Detecting goodies for games on epic.", "D: Detecting goodies for games on steam.",
                         "D: Failed to get 'epic' manifest path, goodies detection will be disabled for this platform.",
                         "W: Failed to detect goodies on platform 'steam': Error while detecting steam goodies: broken"}));
}

TEST(GoodiesManager, OpenGoesToSteamBeforeEpicAndNeverThrows)
{
    FakeGoodiesStores stores([] { return Games{env::nexvalePrimeGameId, env::tarnelGameId}; },
                             [] { return Games{env::tarnelGameId, env::morlithGameId}; });
    GoodiesManager manager(stores.list);

    testing_support::LogCapture capture;
    // Needs no event handling to be checked: with nothing detected yet, the request is answered by
    // an error line and no handler is asked to open anything.
    manager.onOpenGoodiesDirectoryRequested(env::tarnelGameId);
    EXPECT_TRUE(stores.opened.empty()) << "before the first detection nothing has goodies";

    collect(manager);
    // Both stores have tarnel and only Steam opens it; morlith is known to Epic alone and goes
    // there; tarnelEmberhold is known to neither and only logs an error.
    manager.onOpenGoodiesDirectoryRequested(env::tarnelGameId);
    manager.onOpenGoodiesDirectoryRequested(env::morlithGameId);
    manager.onOpenGoodiesDirectoryRequested(env::tarnelEmberholdGameId);
    // Valid here because the manager that owns the handler is still alive. The failure must end as
    // a warning and not leave the slot as an exception.
    stores.epic->failOpen = true;
    manager.onOpenGoodiesDirectoryRequested(env::morlithGameId);

    // morlith was requested twice but is listed once, as the failed attempt is not recorded as
    // opened.
    EXPECT_EQ(stores.opened, (std::vector<std::string>{"steam:tarnel", "epic:morlith"}));
    EXPECT_EQ(games_test_support::linesWith(capture, {"requested", "Failed to open"}),
              (std::vector<std::string>{"E: Goodies for game 'tarnel' requested, but none were detected.",
                                        "E: Goodies for game 'tarnelEmberhold' requested, but none were detected.",
                                        "W: Failed to open goodies for 'morlith' on 'epic': The folder is gone."}));
}

TEST(GameIcons, TheFemaleIconOnlyForAKnownFemaleBody)
{
    // Wraps the two values in a present save, so that "no save" and "a save with an unknown body"
    // stay separate cases.
    const auto save = [](Optional<GameData::Gender> body, Optional<GameData::Gender> brain) {
        return Optional<GameData>(GameData{body, brain});
    };
    const auto female = Optional<GameData::Gender>(GameData::Gender::Female);
    const auto male = Optional<GameData::Gender>(GameData::Gender::Male);
    struct Case {
        env::OrvGameId game;
        Optional<GameData> newestSave;
        const char* icon;
    };
    // For Nexvale Prime only the body counts: a male body with a female brain gives the male icon,
    // and so does an unknown body. The other games ignore the save. A game without its own icon,
    // an empty id and the differently spelled "NexvalePrime" all fall back to the launcher icon,
    // the last one even with a female save.
    const std::vector<Case> cases{
        {env::nexvalePrimeGameId, {}, ":/icons/Nexvale Prime Male"},
        {env::nexvalePrimeGameId, save(female, male), ":/icons/Nexvale Prime Female"},
        {env::nexvalePrimeGameId, save(male, female), ":/icons/Nexvale Prime Male"},
        {env::nexvalePrimeGameId, save({}, female), ":/icons/Nexvale Prime Male"},
        {env::tarnelGameId, save(female, female), ":/icons/TARNEL"},
        {env::tarnelEmberholdGameId, {}, ":/icons/TARNEL: Ember Hold"},
        {env::morlithGameId, {}, ":/icons/ORVlauncher"},
        {env::OrvGameId(QStringLiteral("NexvalePrime")), save(female, female), ":/icons/ORVlauncher"},
        {env::OrvGameId(), {}, ":/icons/ORVlauncher"},
    };
    for (const auto& current : cases) {
        EXPECT_EQ(orv::launcher_application::gameIconResource(current.game, current.newestSave).toStdString(),
                  current.icon)
            << current.game.toStdString();
    }
}

TEST(GameIcons, EveryIconNameIsAnImageResource)
{
    // Called twice to show that a repeated initialisation does no harm to the resources checked
    // below.
    orv::launcher_application::initialiseGameIconResources();
    orv::launcher_application::initialiseGameIconResources();
    for (const QString& name :
         {orv::launcher_application::nexvalePrimeFemaleIcon, orv::launcher_application::nexvalePrimeMaleIcon,
          orv::launcher_application::tarnelIcon, orv::launcher_application::tarnelEmberholdIcon,
          orv::launcher_application::launcherIcon}) {
        EXPECT_TRUE(QFile::exists(name)) << name.toStdString();
        // The format is named, so a resource that is not a PNG fails to load. A failed load gives
        // a null image of size 0 x 0, which the size check then catches.
        const QImage image(name, "PNG");
        EXPECT_EQ(image.size(), QSize(32, 32)) << name.toStdString();
    }
    // The real name has a colon after TARNEL. This spelling without it must not resolve, which
    // shows that the lookup above depends on the exact name.
    EXPECT_FALSE(QFile::exists(QStringLiteral(":/icons/TARNEL Ember Hold")));
}

} // namespace
