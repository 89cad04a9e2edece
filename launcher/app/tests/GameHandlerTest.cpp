#include "launcher/app/GameHandler.h"
#include "launcher/app/tests/StoreFakes.h"
#include "launcher/games/NonInitialLaunchMarker.h"
#include "testing/launcher/GamesTestSupport.h"
#include "testing/FileContents.h"
#include "testing/LogCapture.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using app_test::FakeDetector;
using app_test::FakeLauncher;
using app_test::Games;
using holvex::fundamentals::EpicPlatform;
using holvex::fundamentals::OriginPlatform;
using holvex::fundamentals::QuvPlatform;
using holvex::fundamentals::SupportedPlatform;
using holvex::fundamentals::SteamPlatform;
using orv::launcher_application::DetectedGames;
using orv::launcher_application::GameHandler;
using orv::game_handling::StoreEntry;
using orv::game_handling::StoreList;
namespace env = orv::environment;

const std::vector<std::string> handlerTexts{"Detecting games", "Failed to detect", "Holvex DB", "manifest path",
                                            "Failed to create", "Failure launching", "Failed to suppress"};

std::vector<std::string> platformsOf(const GameHandler& handler, bool detectors)
{
    std::vector<std::string> platforms;
    if (detectors) {
        for (const auto& detector : handler.detectors()) {
            platforms.push_back(detector->platform().toString());
        }
    } else {
        for (const auto& launcher : handler.launchers()) {
            platforms.push_back(launcher->platform().toString());
        }
    }
    return platforms;
}

/// The real list of stores with objects that answer as the test says: launches record
/// "<platform>:<game>" in `launched`, and the client's store is available as `database` says.
struct FakeStores {
    StoreList list = orv::game_handling::standardStores();
    std::vector<std::string> launched;
    bool database = false;
    bool failLaunch = false;

    FakeStores()
    {
        for (auto& store : list) {
            const SupportedPlatform platform = store.platform;
            store.launcher = [this, platform] { return launcher(platform); };
            store.detector = [this, platform] { return detector(platform); };
            if (store.available) {
                store.available = [this] { return database; };
            }
        }
    }
    FakeStores(const FakeStores&) = delete;
    FakeStores& operator=(const FakeStores&) = delete;

    StoreEntry& of(const SupportedPlatform& platform) { return app_test::storeOf(list, platform); }

    std::unique_ptr<orv::game_handling::GameLauncher> launcher(const SupportedPlatform& platform)
    {
        return std::make_unique<FakeLauncher>(platform, [this, platform](const env::OrvGameId& game) {
            if (failLaunch) {
                throw std::logic_error("The ORV Game ID '" + game.toStdString() + "' does not have a mapping to a Steam App ID.");
            }
            launched.push_back(platform.toString() + ":" + game.toStdString());
        });
    }

    std::unique_ptr<orv::game_handling::GameDetector> detector(const SupportedPlatform& platform)
    {
        return std::make_unique<FakeDetector>(platform, [] { return Games{}; });
    }
};

/// The handler's lines, each error report's stack trace cut out ("Error Message: <text>" stays).
std::vector<std::string> handlerLines(const testing_support::LogCapture& capture)
{
    static const std::regex stack("\n\t\tStack Trace\n[^]*\t\t-----\n");
    auto lines = games_test_support::linesWith(capture, handlerTexts);
    for (auto& line : lines) {
        line = std::regex_replace(line, stack, "");
    }
    return lines;
}

using testing_support::readFile;

TEST(GameHandler, BuildsEpicOriginSteamAndTheClientOnlyWithItsDatabase)
{
    struct Case {
        const char* name;
        bool database;
        bool epicManifest;
        bool originFails;
        std::vector<std::string> platforms;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {"no database", false, true, false, {"epic", "origin", "steam"},
         {"D: Holvex DB doesn't exist, won't detect QUV games."}},
        {"database", true, true, false, {"epic", "origin", "steam", "quv"}, {}},
        {"no Epic manifest", true, false, false, {"epic", "origin", "steam", "quv"},
         {"D: Failed to get 'epic' manifest path, games detection will be disabled for this platform."}},
        {"no Origin folder", false, true, true, {"epic", "steam"},
         {"W: Failed to create the games detector for 'origin': Failed to locate program data in the Windows "
          "list. The platform is left out.",
          "D: Holvex DB doesn't exist, won't detect QUV games."}},
    };
    for (const auto& current : cases) {
        SCOPED_TRACE(current.name);
        testing_support::LogCapture capture;
        FakeStores stores;
        stores.database = current.database;
        if (!current.epicManifest) {
            // The real one, on this machine without program data.
            auto real = orv::game_handling::standardStores();
            stores.of(EpicPlatform).detector = app_test::storeOf(real, EpicPlatform).detector;
        }
        if (current.originFails) {
            stores.of(OriginPlatform).detector = []() -> std::unique_ptr<orv::game_handling::GameDetector> {
                throw std::runtime_error("Failed to locate program data in the Windows list.");
            };
        }
        const GameHandler handler(stores.list);
        EXPECT_EQ(handler.isClientDatabaseAvailable(), current.database);
        EXPECT_EQ(platformsOf(handler, false), current.platforms);
        EXPECT_EQ(platformsOf(handler, true), current.platforms);
        EXPECT_EQ(games_test_support::linesWith(capture, handlerTexts), current.lines);
        EXPECT_TRUE(handler.detectedGames().empty());
    }
}

TEST(GameHandler, DetectionRunsAllDetectorsAtOnceAndLeavesOutOnlyTheFailedPlatform)
{
    app_test::Rendezvous rendezvous(3);
    FakeStores stores;
    stores.of(EpicPlatform).detector = [&] {
        return std::make_unique<FakeDetector>(EpicPlatform, [] { return Games{env::nexvalePrimeGameId, env::tarnelGameId}; },
                                              &rendezvous);
    };
    stores.of(OriginPlatform).detector = [&] {
        return std::make_unique<FakeDetector>(
            OriginPlatform, []() -> Games { throw std::runtime_error("Origin's manifest is not valid."); }, &rendezvous);
    };
    stores.of(SteamPlatform).detector = [&] {
        return std::make_unique<FakeDetector>(SteamPlatform, [] { return Games{}; }, &rendezvous);
    };
    GameHandler handler(stores.list);

    testing_support::LogCapture capture;
    std::vector<DetectedGames> emitted;
    QObject::connect(&handler, &GameHandler::gamesDetected, [&](const DetectedGames& detected) { emitted.push_back(detected); });
    handler.runDetection();
    EXPECT_TRUE(emitted.empty()) << "the result comes back through the event loop";
    ASSERT_TRUE(app_test::handleEventsUntil([&] { return !emitted.empty(); }));

    const DetectedGames expected{{EpicPlatform, {env::nexvalePrimeGameId, env::tarnelGameId}}, {SteamPlatform, {}}};
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0], expected);
    EXPECT_EQ(handler.detectedGames(), expected);
    EXPECT_EQ(rendezvous.together(), 3u) << "every detector met the other two while running";

    auto lines = games_test_support::linesWith(capture, handlerTexts);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"D: Detecting games on epic.", "D: Detecting games on origin.",
                                               "D: Detecting games on steam.",
                                               "W: Failed to detect installed games on the platform 'origin'. "
                                               "Origin's manifest is not valid."}));
}

TEST(GameHandler, EveryDetectorFailingGivesOneEmptyResultThatReplacesTheLastOne)
{
    FakeStores stores;
    bool failing = false;
    stores.of(SteamPlatform).detector = [&] {
        return std::make_unique<FakeDetector>(SteamPlatform, [&]() -> Games {
            if (failing) {
                throw 42;
            }
            return Games{env::morlithGameId};
        });
    };
    stores.of(EpicPlatform).detector = [&] {
        return std::make_unique<FakeDetector>(EpicPlatform, []() -> Games { throw std::length_error("Epic broke."); });
    };
    stores.of(OriginPlatform).detector = nullptr;
    GameHandler handler(stores.list);
    std::vector<DetectedGames> emitted;
    QObject::connect(&handler, &GameHandler::gamesDetected, [&](const DetectedGames& detected) { emitted.push_back(detected); });

    handler.runDetection();
    ASSERT_TRUE(app_test::handleEventsUntil([&] { return emitted.size() == 1; }));
    EXPECT_EQ(emitted[0], (DetectedGames{{SteamPlatform, {env::morlithGameId}}}));

    failing = true;
    testing_support::LogCapture capture;
    handler.runDetection();
    ASSERT_TRUE(app_test::handleEventsUntil([&] { return emitted.size() == 2; }));
    EXPECT_TRUE(emitted[1].empty());
    EXPECT_TRUE(handler.detectedGames().empty());
    auto warnings = testing_support::linesAt(capture, Poco::Message::PRIO_WARNING);
    std::sort(warnings.begin(), warnings.end()); // the two run in parallel
    EXPECT_EQ(warnings,
              (std::vector<std::string>{"Failed to detect installed games on the platform 'epic'. Epic broke.",
                                        "Failed to detect installed games on the platform 'steam'. Unknown error."}));
}

/// A gate that detectors wait at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;

    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
    void release()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        open = true;
        opened.notify_all();
    }
};

TEST(GameHandler, ADetectorPastTheDeadlineIsLeftOutAndNotStartedAgainUntilItEnds)
{
    Gate gate;
    std::atomic<int> steamRuns{0};
    FakeStores stores;
    stores.of(OriginPlatform).detector = nullptr;
    stores.of(EpicPlatform).detector = [] {
        return std::make_unique<FakeDetector>(EpicPlatform, [] { return Games{env::nexvalePrimeGameId}; });
    };
    stores.of(SteamPlatform).detector = [&] {
        return std::make_unique<FakeDetector>(SteamPlatform, [&] {
            ++steamRuns;
            gate.wait();
            return Games{env::morlithGameId};
        });
    };
    GameHandler handler(stores.list);
    handler.setDetectionDeadline(std::chrono::milliseconds(200));
    std::vector<DetectedGames> emitted;
    QObject::connect(&handler, &GameHandler::gamesDetected, [&](const DetectedGames& detected) { emitted.push_back(detected); });
    testing_support::LogCapture capture;

    QElapsedTimer call;
    call.start();
    handler.runDetection();
    EXPECT_LT(call.elapsed(), 100) << "the caller never waits for a detector";
    ASSERT_TRUE(app_test::handleEventsUntil([&] { return emitted.size() == 1; }));
    const DetectedGames withoutSteam{{EpicPlatform, {env::nexvalePrimeGameId}}};
    EXPECT_EQ(emitted[0], withoutSteam);

    // Still stuck at the next pass: not started a second time, left out again.
    handler.runDetection();
    ASSERT_TRUE(app_test::handleEventsUntil([&] { return emitted.size() == 2; }));
    EXPECT_EQ(emitted[1], withoutSteam);
    EXPECT_EQ(steamRuns.load(), 1);
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_WARNING),
              std::vector<std::string>(2, "Failed to detect installed games on the platform 'steam'. The detection "
                                          "did not finish within 200 ms."));

    gate.release();
    ASSERT_TRUE(app_test::handleEventsUntil([] { return orv::launcher_application::runningDetectionJobs() == 0; }));
    handler.runDetection();
    ASSERT_TRUE(app_test::handleEventsUntil([&] { return emitted.size() == 3; }));
    EXPECT_EQ(emitted[2], (DetectedGames{{EpicPlatform, {env::nexvalePrimeGameId}}, {SteamPlatform, {env::morlithGameId}}}));
    EXPECT_EQ(steamRuns.load(), 2);
}

TEST(GameHandler, AHandlerGoneBeforeItsDetectionEndsIsNotReachedAndItsDetectorGoesWithTheJob)
{
    // What the detector holds (a database session, say) is slow to close. With the handler gone the
    // job holds the last reference: it must be let go before the job counts as ended, since a
    // process may end as soon as no job runs, and whatever the detector's end still uses with it.
    struct SlowToClose {
        std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
        ~SlowToClose()
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            closed->store(true);
        }
    };
    auto session = std::make_shared<SlowToClose>();
    const auto closed = session->closed;
    Gate gate;
    FakeStores stores;
    stores.of(SteamPlatform).detector = [&gate, session = std::move(session)]() mutable {
        return std::make_unique<FakeDetector>(SteamPlatform, [&gate, held = std::move(session)] {
            gate.wait();
            return Games{env::morlithGameId};
        });
    };
    int emitted = 0;
    auto handler = std::make_unique<GameHandler>(stores.list);
    QObject::connect(handler.get(), &GameHandler::gamesDetected, [&](const DetectedGames&) { ++emitted; });
    stores.of(SteamPlatform).detector = nullptr;
    handler->runDetection();
    handler.reset();
    EXPECT_FALSE(closed->load());
    gate.release();
    ASSERT_TRUE(app_test::handleEventsUntil([] { return orv::launcher_application::runningDetectionJobs() == 0; }));
    EXPECT_TRUE(closed->load()) << "the detector outlived its last job";
    QCoreApplication::processEvents();
    EXPECT_EQ(emitted, 0);
}

TEST(GameHandler, DetectGamesRunsHalfASecondLater)
{
    FakeStores stores;
    GameHandler handler(stores.list);
    int emitted = 0;
    QObject::connect(&handler, &GameHandler::gamesDetected, [&](const DetectedGames&) { ++emitted; });

    QElapsedTimer elapsed;
    elapsed.start();
    handler.detectGames();
    QCoreApplication::processEvents();
    EXPECT_EQ(emitted, 0);
    while (emitted == 0 && elapsed.elapsed() < 3000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    EXPECT_EQ(emitted, 1);
    EXPECT_GE(elapsed.elapsed(), 500);
}

class GameHandlerLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(std::filesystem::path(markerPath).parent_path());
        // A marker of an earlier launch that a failing one must not leave behind either.
        std::ofstream(markerPath) << "{\"gameId\":\"old\",\"platform\":\"old\"}";
    }
    void TearDown() override { std::filesystem::remove(markerPath); }

    void connect(GameHandler& handler)
    {
        QObject::connect(&handler, &GameHandler::launchSucceeded,
                         [this](const SupportedPlatform& platform, const env::OrvGameId& game,
                                const holvex::fundamentals::Optional<orv::configuration::EditionName>& edition) {
                             outcomes.push_back("succeeded " + platform.toString() + " " + game.toStdString()
                                               + (edition ? " with an edition" : ""));
                         });
        QObject::connect(&handler, &GameHandler::launchFailed,
                         [this](const SupportedPlatform& platform, const env::OrvGameId& game) {
                             outcomes.push_back("failed " + platform.toString() + " " + game.toStdString());
                         });
    }

    const std::string markerPath = orv::game_handling::NonInitialLaunchMarker().filePath();
    std::vector<std::string> outcomes;
};

TEST_F(GameHandlerLaunch, WithoutTheClientDatabaseAClientLaunchFailsAndLeavesNoMarker)
{
    testing_support::LogCapture capture;
    GameHandler handler; // the real stores, on a machine without the client's database and ProgramData
    connect(handler);
    EXPECT_FALSE(handler.isClientDatabaseAvailable());

    handler.onLaunchNonInitialGame(QuvPlatform, env::tarnelGameId);
    EXPECT_EQ(outcomes, std::vector<std::string>{"failed quv tarnel"});
    EXPECT_EQ(handlerLines(capture),
              (std::vector<std::string>{"D: Failed to get 'epic' manifest path, games detection will be disabled "
                                        "for this platform.",
                                        "W: Failed to create the games detector for 'origin': Failed to locate "
                                        "program data in the Windows list. The platform is left out.",
                                        "D: Holvex DB doesn't exist, won't detect QUV games.",
                                        "E: Failure launching non-initial game. Failed to locate a registered "
                                        "launcher for the 'quv' platform."}));
    EXPECT_FALSE(std::filesystem::exists(markerPath));
}

TEST_F(GameHandlerLaunch, APageCannotForgeALogLineAndAFailedCallLogsOneLine)
{
    GameHandler handler; // the real stores
    connect(handler);
    const env::OrvGameId forgedGame(QStringLiteral("nexvalePrime\n2024-01-01 [Fatal] forged"));
    const SupportedPlatform forgedPlatform("steam\r\n[Fatal] forged");
    testing_support::LogCapture capture;
    handler.onLaunchNonInitialGame(SteamPlatform, forgedGame);
    handler.onLaunchNonInitialGame(EpicPlatform, forgedGame);
    handler.onLaunchNonInitialGame(forgedPlatform, env::tarnelGameId);

    EXPECT_EQ(outcomes.size(), 3u);
    for (const std::string& line : testing_support::levelTaggedLines(capture)) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        EXPECT_EQ(line.find("Stack Trace"), std::string::npos) << line;
    }
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_ERROR),
              (std::vector<std::string>{
                  "Failure launching non-initial game. The ORV Game ID 'nexvalePrime\\n2024-01-01 [Fatal] forged' does "
                  "not have a mapping to a Steam App ID.",
                  "Failure launching non-initial game. The ORV Game ID 'nexvalePrime\\n2024-01-01 [Fatal] forged' does "
                  "not have a mapping to an Epic App Name.",
                  "Failure launching non-initial game. Failed to locate a registered launcher for the "
                  "'steam\\r\\n[Fatal] forged' platform."}));
}

TEST_F(GameHandlerLaunch, ALaunchWritesTheMarkerAndAFailedOneRemovesIt)
{
    FakeStores stores;
    GameHandler handler(stores.list);
    connect(handler);

    handler.onLaunchNonInitialGame(SteamPlatform, env::tarnelGameId);
    EXPECT_EQ(stores.launched, std::vector<std::string>{"steam:tarnel"});
    EXPECT_EQ(outcomes, std::vector<std::string>{"succeeded steam tarnel"});
    EXPECT_EQ(readFile(markerPath), "{\n     \"gameId\": \"tarnel\",\n     \"platform\": \"steam\"\n}");

    stores.failLaunch = true;
    testing_support::LogCapture capture;
    handler.onLaunchNonInitialGame(EpicPlatform, env::morlithGameId);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"succeeded steam tarnel", "failed epic morlith"}));
    EXPECT_EQ(games_test_support::linesWith(capture, handlerTexts),
              std::vector<std::string>{"E: Failure launching non-initial game. The ORV Game ID 'morlith' does not "
                                       "have a mapping to a Steam App ID."});
    EXPECT_FALSE(std::filesystem::exists(markerPath));
}

TEST_F(GameHandlerLaunch, PlatformsMatchByExactTextAndAnUnwritableMarkerDoesNotStopTheLaunch)
{
    FakeStores stores;
    GameHandler handler(stores.list);
    connect(handler);

    handler.onLaunchNonInitialGame(SupportedPlatform("Steam"), env::tarnelGameId);
    EXPECT_EQ(outcomes, std::vector<std::string>{"failed Steam tarnel"});
    EXPECT_TRUE(stores.launched.empty());

    // The marker's folder turned into a file: the marker cannot be written.
    const auto folder = std::filesystem::path(markerPath).parent_path();
    const auto aside = folder.string() + ".aside";
    std::filesystem::rename(folder, aside);
    std::ofstream(folder) << "not a folder";
    testing_support::LogCapture capture;
    handler.onLaunchNonInitialGame(OriginPlatform, env::nexvalePrimeGameId);
    std::filesystem::remove(folder);
    std::filesystem::rename(aside, folder);

    EXPECT_EQ(stores.launched, std::vector<std::string>{"origin:nexvalePrime"});
    EXPECT_EQ(outcomes, (std::vector<std::string>{"failed Steam tarnel", "succeeded origin nexvalePrime"}));
    EXPECT_EQ(handlerLines(capture),
              std::vector<std::string>{"W: Failed to suppress launcher for 'nexvalePrime' on 'origin': Failed to "
                                       "serialize JSON file '" + markerPath + "'.. ORVlauncher might be shown again."});
}

} // namespace
