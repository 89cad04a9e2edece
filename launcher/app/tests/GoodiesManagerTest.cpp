#include "launcher/app/GameIcons.h"
#include "launcher/app/GoodiesManager.h"
#include "launcher/app/tests/StoreFakes.h"
#include "launcher/games/tests/GamesTestSupport.h"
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
using holvex::fundamentals::SteamPlatform;
using orv::game_handling::GameData;
using orv::launcher_application::GoodiesManager;
using orv::launcher_application::StoreFactories;
namespace env = orv::environment;

const std::vector<std::string> goodiesTexts{"goodies", "Goodies"};

/// Steam and Epic handlers that report the given games; opens are recorded in `opened`.
struct FakeGoodiesStores {
    StoreFactories factories;
    std::vector<std::string> opened;
    std::vector<std::string> epicManifests;
    FakeGoodiesHandler* steam = nullptr;
    FakeGoodiesHandler* epic = nullptr;

    FakeGoodiesStores(std::function<Games()> steamGames, std::function<Games()> epicGames,
                      app_test::Rendezvous* rendezvous = nullptr)
    {
        factories.epicManifestPath = [] { return Optional<std::string>("C:/Epic/LauncherInstalled.dat"); };
        factories.steamGoodiesHandler = [this, steamGames, rendezvous] {
            auto handler = std::make_unique<FakeGoodiesHandler>(SteamPlatform, steamGames, &opened, rendezvous);
            steam = handler.get();
            return handler;
        };
        factories.epicGoodiesHandler = [this, epicGames, rendezvous](const Optional<std::string>& manifest) {
            epicManifests.push_back(manifest ? *manifest : "-");
            auto handler = std::make_unique<FakeGoodiesHandler>(EpicPlatform, epicGames, &opened, rendezvous);
            epic = handler.get();
            return handler;
        };
    }
};

std::vector<Games> collect(GoodiesManager& manager)
{
    std::vector<Games> emitted;
    const auto connection = QObject::connect(&manager, &GoodiesManager::goodiesDetected,
                                             [&emitted](const Games& games) { emitted.push_back(games); });
    manager.runDetection();
    EXPECT_TRUE(app_test::handleEventsUntil([&emitted] { return !emitted.empty(); }));
    // Nothing more arrives from the pass.
    QCoreApplication::processEvents();
    QObject::disconnect(connection);
    return emitted;
}

TEST(GoodiesManager, DetectionRunsBothHandlersAtOnceAndJoinsWhatTheyFound)
{
    app_test::Rendezvous rendezvous(2);
    FakeGoodiesStores stores([] { return Games{env::nexvalePrimeGameId, env::tarnelGameId}; },
                             [] { return Games{env::tarnelGameId, env::morlithGameId}; }, &rendezvous);
    testing_support::LogCapture capture;
    GoodiesManager manager(stores.factories);
    ASSERT_EQ(manager.handlers().size(), 2u);
    EXPECT_EQ(manager.handlers()[0]->platform(), SteamPlatform);
    EXPECT_EQ(manager.handlers()[1]->platform(), EpicPlatform);
    EXPECT_EQ(stores.epicManifests, std::vector<std::string>{"C:/Epic/LauncherInstalled.dat"});

    const auto emitted = collect(manager);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0], (Games{env::morlithGameId, env::nexvalePrimeGameId, env::tarnelGameId}));
    EXPECT_EQ(rendezvous.together(), 2u) << "each handler met the other while running";
    auto lines = games_test_support::linesWith(capture, goodiesTexts);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"D: Detecting goodies for games on epic.",
                                               "D: Detecting goodies for games on steam."}));
}

TEST(GoodiesManager, WithoutTheEpicListAndWithAFailingHandlerTheRunStillReports)
{
    int epicRuns = 0;
    FakeGoodiesStores stores([]() -> Games { throw std::runtime_error("Error while detecting steam goodies: broken"); },
                             [&] {
                                 ++epicRuns;
                                 return Games{};
                             });
    stores.factories.epicManifestPath = [] { return Optional<std::string>(); };
    testing_support::LogCapture capture;
    GoodiesManager manager(stores.factories);
    EXPECT_EQ(stores.epicManifests, std::vector<std::string>{"-"});

    const auto emitted = collect(manager);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_TRUE(emitted[0].empty());
    EXPECT_EQ(epicRuns, 1);
    auto lines = games_test_support::linesWith(capture, goodiesTexts);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "D: Detecting goodies for games on epic.", "D: Detecting goodies for games on steam.",
                         "D: Failed to get 'epic' manifest path, goodies detection will be disabled for this platform.",
                         "W: Failed to detect goodies on platform 'steam': Error while detecting steam goodies: broken"}));
}

TEST(GoodiesManager, OpenGoesToSteamBeforeEpicAndNeverThrows)
{
    FakeGoodiesStores stores([] { return Games{env::nexvalePrimeGameId, env::tarnelGameId}; },
                             [] { return Games{env::tarnelGameId, env::morlithGameId}; });
    GoodiesManager manager(stores.factories);

    testing_support::LogCapture capture;
    manager.onOpenGoodiesDirectoryRequested(env::tarnelGameId);
    EXPECT_TRUE(stores.opened.empty()) << "before the first detection nothing has goodies";

    collect(manager);
    manager.onOpenGoodiesDirectoryRequested(env::tarnelGameId);
    manager.onOpenGoodiesDirectoryRequested(env::morlithGameId);
    manager.onOpenGoodiesDirectoryRequested(env::tarnelEmberholdGameId);
    stores.epic->failOpen = true;
    manager.onOpenGoodiesDirectoryRequested(env::morlithGameId);

    EXPECT_EQ(stores.opened, (std::vector<std::string>{"steam:tarnel", "epic:morlith"}));
    EXPECT_EQ(games_test_support::linesWith(capture, {"requested", "Failed to open"}),
              (std::vector<std::string>{"E: Goodies for game 'tarnel' requested, but none were detected.",
                                        "E: Goodies for game 'tarnelEmberhold' requested, but none were detected.",
                                        "W: Failed to open goodies for 'morlith' on 'epic': The folder is gone."}));
}

TEST(GameIcons, TheFemaleIconOnlyForAKnownFemaleBody)
{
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
    orv::launcher_application::initialiseGameIconResources();
    orv::launcher_application::initialiseGameIconResources();
    for (const QString& name :
         {orv::launcher_application::nexvalePrimeFemaleIcon, orv::launcher_application::nexvalePrimeMaleIcon,
          orv::launcher_application::tarnelIcon, orv::launcher_application::tarnelEmberholdIcon,
          orv::launcher_application::launcherIcon}) {
        EXPECT_TRUE(QFile::exists(name)) << name.toStdString();
        const QImage image(name, "PNG");
        EXPECT_EQ(image.size(), QSize(32, 32)) << name.toStdString();
    }
    EXPECT_FALSE(QFile::exists(QStringLiteral(":/icons/TARNEL Ember Hold")));
}

} // namespace
