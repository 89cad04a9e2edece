// launcher/app/detection/GameHandler.h: the stores' detection together, its deadline and stop, and launches.

#include "launcher/app/detection/GameHandler.h"
#include "launcher/app/tests/StoreFakes.h"
#include "launcher/games/NonInitialLaunchMarker.h"
#include "launcher/games/QuvHandling.h"
#include "storage/HolvexDb.h"
#include "testing/FileContents.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/launcher/GamesTestSupport.h"
#include "testing/launcher/StoreTestSupport.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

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
#include <future>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using app_test::FakeDetector;
using app_test::FakeLauncher;
using app_test::FakeStores;
using app_test::Games;
using app_test::Gate;
using app_test::OpenedAtEnd;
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

// Fragments that pick the handler's own lines out of a capture. A message that matches none of
// them goes unnoticed by the exact comparisons below, so a new kind of line needs its fragment
// here.
const std::vector<std::string> handlerTexts{"Detecting games", "Failed to detect", "Holvex DB", "manifest path",
                                            "Failed to create", "Failure launching", "Failed to suppress"};

// Lists the platforms in the order the handler holds them, so the comparisons check the order as
// well as the contents.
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

/// The handler's lines, each error report's stack trace cut out ("Error Message: <text>" stays).
std::vector<std::string> handlerLines(const testing_support::LogCapture& capture)
{
    // `[^]` matches any character in ECMAScript syntax, line breaks included, which `.` does not.
    // The match is greedy and runs to the last line of dashes in the message.
    static const std::regex stack("\n\t\tStack Trace\n[^]*\t\t-----\n");
    auto lines = games_test_support::linesWith(capture, handlerTexts);
    for (auto& line : lines) {
        // A line without a stack trace comes back unchanged.
        line = std::regex_replace(line, stack, "");
    }
    return lines;
}

using testing_support::readFile;

// Each case builds a handler with certain conditions changed and expects the same platforms among
// detectors and launchers. A store whose detector cannot be created loses its launcher too, while
// Epic without a manifest stays in both lists and only logs.
TEST(GameHandler, BuildsEpicOriginSteamAndTheClientOnlyWithItsDatabase)
{
    struct Case {
        const char* name;
        bool database;
        bool epicManifest;
        bool originFails;
        std::vector<std::string> platforms;
        // The lines logged while the handler is built, in order, each with the first letter of its
        // level in front.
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
        // Set before the handler is built, because its construction already decides whether "quv"
        // is among the platforms.
        stores.database = current.database;
        if (!current.epicManifest) {
            // The real one, on this machine without program data.
            auto real = orv::game_handling::standardStores();
            // Only the detector's factory is replaced; Epic's launcher stays the fake one.
            stores.of(EpicPlatform).detector = app_test::storeOf(real, EpicPlatform).detector;
        }
        if (current.originFails) {
            stores.of(OriginPlatform).detector = []() -> std::unique_ptr<orv::game_handling::GameDetector> {
                // The factory itself throws, so the platform is left out when the handler is
                // built. A detector that throws while detecting only drops out of that run's
                // result, as the tests below show.
                throw std::runtime_error("Failed to locate program data in the Windows list.");
            };
        }
        const GameHandler handler(stores.list);
        EXPECT_EQ(handler.isClientDatabaseAvailable(), current.database);
        EXPECT_EQ(platformsOf(handler, false), current.platforms);
        EXPECT_EQ(platformsOf(handler, true), current.platforms);
        EXPECT_EQ(games_test_support::linesWith(capture, handlerTexts), current.lines);
        // Building the handler detects nothing; results exist only after a detection was started.
        EXPECT_TRUE(handler.detectedGames().empty());
    }
}

TEST(GameHandler, DetectionRunsAllDetectorsAtOnceAndLeavesOutOnlyTheFailedPlatform)
{
    // Three is the number of detectors below. A handler that ran them one after another could not
    // bring three together.
    app_test::Rendezvous rendezvous(3);
    FakeStores stores;
    stores.of(EpicPlatform).detector = [&] {
        return std::make_unique<FakeDetector>(EpicPlatform, [] { return Games{env::nexvalePrimeGameId, env::tarnelGameId}; },
                                              &rendezvous);
    };
    stores.of(OriginPlatform).detector = [&] {
        // The exception's text becomes the end of the warning expected at the bottom of this test.
        return std::make_unique<FakeDetector>(
            OriginPlatform, []() -> Games { throw std::runtime_error("Origin's manifest is not valid."); }, &rendezvous);
    };
    stores.of(SteamPlatform).detector = [&] {
        // No games is still an answer: steam stays in the result with an empty list, whereas the
        // failed origin has no entry at all.
        return std::make_unique<FakeDetector>(SteamPlatform, [] { return Games{}; }, &rendezvous);
    };
    GameHandler handler(stores.list);

    testing_support::LogCapture capture;
    std::vector<DetectedGames> emitted;
    // Connected without a context object, the lambda runs directly in the thread that emits.
    // `emitted` has no lock, so this relies on the handler emitting from the test's own thread.
    QObject::connect(&handler, &GameHandler::gamesDetected, [&](const DetectedGames& detected) { emitted.push_back(detected); });
    handler.runDetection();
    EXPECT_TRUE(emitted.empty()) << "the result comes back through the event loop";
    // One result for each store that answered, each holding what came before it.
    ASSERT_TRUE(app_test::handleEventsUntil([&] { return emitted.size() == 2; }));
    // Both results can be in before the failing job has ended. Waiting for the jobs and then
    // running the events once more lets a surplus third result arrive, which the size check below
    // would catch.
    app_test::handleEventsUntil([] { return orv::launcher_application::runningDetectionJobs() == 0; });
    QCoreApplication::processEvents();

    const DetectedGames expected{{EpicPlatform, {env::nexvalePrimeGameId, env::tarnelGameId}}, {SteamPlatform, {}}};
    ASSERT_EQ(emitted.size(), 2u);
    // Either epic or steam may answer first, so only the size of the first result is fixed.
    EXPECT_EQ(emitted[0].size(), 1u);
    EXPECT_EQ(emitted[1], expected);
    EXPECT_EQ(handler.detectedGames(), expected);
    EXPECT_EQ(rendezvous.together(), 3u) << "every detector met the other two while running";

    auto lines = games_test_support::linesWith(capture, handlerTexts);
    // The detectors log in parallel and their lines come in no fixed order.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"D: Detecting games on epic.", "D: Detecting games on origin.",
                                               "D: Detecting games on steam.",
                                               "W: Failed to detect installed games on the platform 'origin'. "
                                               "Origin's manifest is not valid."}));
}

// A store that fails beside one that answers adds no result of its own, but when all fail a single
// empty result is still emitted. Without it, listeners would go on showing the games of the run
// before.
TEST(GameHandler, EveryDetectorFailingGivesOneEmptyResultThatReplacesTheLastOne)
{
    FakeStores stores;
    bool failing = false;
    stores.of(SteamPlatform).detector = [&] {
        return std::make_unique<FakeDetector>(SteamPlatform, [&]() -> Games {
            // Read by reference each time the detection runs, so the flag set later in the test
            // turns the second run into a failure.
            if (failing) {
                // An int is no std::exception and has no text, so it only gets caught by a
                // catch-all; the log then says "Unknown error."
                throw 42;
            }
            return Games{env::morlithGameId};
        });
    };
    stores.of(EpicPlatform).detector = [&] {
        return std::make_unique<FakeDetector>(EpicPlatform, []() -> Games { throw std::length_error("Epic broke."); });
    };
    // A store without a detector factory takes no part in the detection, which leaves two jobs and
    // thus two warnings.
    stores.of(OriginPlatform).detector = nullptr;
    GameHandler handler(stores.list);
    std::vector<DetectedGames> emitted;
    QObject::connect(&handler, &GameHandler::gamesDetected, [&](const DetectedGames& detected) { emitted.push_back(detected); });

    handler.runDetection();
    ASSERT_TRUE(app_test::handleEventsUntil([&] { return emitted.size() == 1; }));
    EXPECT_EQ(emitted[0], (DetectedGames{{SteamPlatform, {env::morlithGameId}}}));
    // Epic's failing job may outlast steam's result. Its warning must be logged before the capture
    // below starts, or it would be counted with those of the second run.
    ASSERT_TRUE(app_test::handleEventsUntil([] { return orv::launcher_application::runningDetectionJobs() == 0; }));

    failing = true;
    testing_support::LogCapture capture;
    handler.runDetection();
    ASSERT_TRUE(app_test::handleEventsUntil([&] { return emitted.size() == 2; }));
    EXPECT_TRUE(emitted[1].empty());
    // The stored result is replaced, not merged: morlith from the first run is gone.
    EXPECT_TRUE(handler.detectedGames().empty());
    auto warnings = testing_support::linesAt(capture, Poco::Message::PRIO_WARNING);
    std::sort(warnings.begin(), warnings.end()); // the two run in parallel
    EXPECT_EQ(warnings,
              (std::vector<std::string>{"Failed to detect installed games on the platform 'epic'. Epic broke.",
                                        "Failed to detect installed games on the platform 'steam'. Unknown error."}));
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
    // Events that are due at once are run here, so a detection started without the delay has its
    // chance to show.
    QCoreApplication::processEvents();
    EXPECT_EQ(emitted, 0);
    EXPECT_TRUE(app_test::handleEventsUntil([&] { return emitted != 0; }))
        << "no games were detected";
    // Each store that answers gives a result, so more than one may have come by the time the loop
    // ends.
    EXPECT_GE(emitted, 1);
    // The timer starts before detectGames is called, so it cannot show less than the handler's
    // delay.
    EXPECT_GE(elapsed.elapsed(), 500);
}

// A busy store is tried again by itself while the others keep their results. With 2 busy tries the
// third run finds tarnel; with 100 the first try and three retries all fail, and the handler stops
// after four runs.
TEST(GameHandler, AStoreWhoseDataIsBusyIsDetectedAgainLaterAndGivenUpOnAfterTheRetries)
{
    for (const int busyTimes : {2, 100}) {
        SCOPED_TRACE(busyTimes);
        // Atomic because the detectors run outside the test's thread, while the test reads the
        // count.
        std::atomic<int> quvRuns{0};
        FakeStores stores;
        stores.of(OriginPlatform).detector = nullptr;
        stores.database = true;
        stores.of(EpicPlatform).detector = [] {
            return std::make_unique<FakeDetector>(EpicPlatform, [] { return Games{env::nexvalePrimeGameId}; });
        };
        stores.of(QuvPlatform).detector = [&] {
            // `busyTimes` is copied into the detector, the counter is shared by reference so that
            // it adds up over the retries.
            return std::make_unique<FakeDetector>(QuvPlatform, [&, busyTimes]() -> Games {
                if (++quvRuns <= busyTimes) {
                    throw orv::game_handling::StoreBusyError("The QUV Holvex database is busy.");
                }
                return Games{env::tarnelGameId};
            });
        };
        GameHandler handler(stores.list);
        // Waits 50 ms between tries so that the test stays short, with at most three retries after
        // the first try.
        handler.setBusyRetry(std::chrono::milliseconds(50), 3);
        std::vector<DetectedGames> emitted;
        QObject::connect(&handler, &GameHandler::gamesDetected,
                         [&](const DetectedGames& detected) { emitted.push_back(detected); });
        testing_support::LogCapture capture;

        handler.runDetection();
        const DetectedGames withQuv{{EpicPlatform, {env::nexvalePrimeGameId}},
                                    {QuvPlatform, {env::tarnelGameId}},
                                    {SteamPlatform, {}}};
        // Three retries make up for up to three busy tries: with 3, the fourth run would still
        // succeed.
        const bool comesThrough = busyTimes <= 3;
        // Results without "quv" come first and are expected, so the loop waits for the complete
        // one. In the case that gives up it never comes: the two seconds simply run out, long
        // enough for three retries 50 ms apart, and the return value is left unchecked.
        app_test::handleEventsUntil([&] { return !emitted.empty() && emitted.back() == withQuv; },
                                    std::chrono::seconds(comesThrough ? 10 : 2));
        app_test::handleEventsUntil([] { return orv::launcher_application::runningDetectionJobs() == 0; });
        QCoreApplication::processEvents();
        ASSERT_FALSE(emitted.empty());
        if (comesThrough) {
            EXPECT_EQ(emitted.back(), withQuv);
            // The busy tries plus the one that succeeded, so 3 for 2 busy ones.
            EXPECT_EQ(quvRuns.load(), busyTimes + 1);
        } else {
            // The first try and three more, then no more in this run; the other stores stand.
            EXPECT_EQ(emitted.back(), (DetectedGames{{EpicPlatform, {env::nexvalePrimeGameId}}, {SteamPlatform, {}}}));
            EXPECT_EQ(quvRuns.load(), 4);
            EXPECT_EQ(games_test_support::linesWith(capture, {"stayed busy"}),
                      std::vector<std::string>{"W: The data of the platform 'quv' stayed busy; its games are not "
                                               "detected again in this run."});
        }
        // Each busy try that is followed by another one logs this line: two of them for 2 busy
        // tries, and three for 100, where the fourth try logs "stayed busy" instead.
        EXPECT_EQ(games_test_support::linesWith(capture, {"is busy; its games"}).size(),
                  static_cast<std::size_t>(comesThrough ? busyTimes : 3));
    }
}

// The desktop client writes its database in a long exclusive transaction whose pages spill into the
// file before the commit: the detection waits for it and then reads the committed state whole.
TEST(GameHandler, AGameTheClientInstallsInALongSpilledWriteIsDetectedOnceTheWriteEnds)
{
    namespace st = store_test_support;
    const testing_support::TemporaryMachineRoot machine;
    const std::string database = holvex::product_storage::holvex_db::databasePath();
    st::createClientDatabase(database, {});
    const std::string& product = st::tarnelProductId;
    // A cache of two pages cannot hold the 3000 rows of 900 random bytes, about 2.7 MB, so SQLite
    // has to write pages to the file before the commit. The closing SELECT prints "held" only
    // after all statements before it have run.
    const std::string write =
        "PRAGMA cache_size = 2; BEGIN EXCLUSIVE;\n"
        "INSERT INTO Products (id, name, parentId) VALUES (" + product + ", 'Game', NULL);\n"
        "INSERT INTO AvailableLanguages (id, productId, buildId, languageId) VALUES (2, " + product + ", 7001, 1);\n"
        "INSERT INTO InstalledProducts (productId) VALUES (" + product + ");\n"
        "INSERT INTO InstalledBaseProducts (productId, generation, languageId, installationPath, installationId, "
        "buildId, branch, installationDate) VALUES (" + product + ", 1, 1, '/games/tarnel', 2, 7001, NULL, NULL);\n"
        "CREATE TABLE Spill(x);\n"
        "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 3000) "
        "INSERT INTO Spill SELECT randomblob(900) FROM r;\n"
        "SELECT 'held';\n";
    Poco::Pipe input;
    Poco::Pipe output;
    // With -bail the shell ends at the first SQL error, so a failing statement closes the output
    // instead of printing "held".
    Poco::ProcessHandle writer =
        Poco::Process::launch(ORV_SQLITE3_PROGRAM, {"-bail", "-batch", database}, &input, &output, nullptr);
    Poco::PipeOutputStream statements(input);
    // Without the flush the statements could stay in the stream's buffer, and the loop below would
    // wait for an answer that never comes.
    statements << write << std::flush;
    {
        Poco::PipeInputStream answers(output);
        std::string line;
        // Ends at "held" or at the end of the output; in the latter case `line` is left empty and
        // the assertion tells the two apart.
        while (std::getline(answers, line) && line != "held") {
        }
        ASSERT_EQ(line, "held");
    }
    // SQLite keeps the rollback journal beside the database while a write is open, so this shows
    // that the detection starts in the middle of one.
    ASSERT_TRUE(std::filesystem::exists(database + "-journal"));
    // Five seconds later the client commits.
    auto commit = std::async(std::launch::async, [&statements, &writer] {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        statements << "COMMIT;\n.quit\n" << std::flush;
        statements.close();
        // The shell's exit code, 0 when the commit went through as well.
        return writer.wait();
    });

    orv::game_handling::StoreEntry quv(QuvPlatform);
    quv.available = holvex::product_storage::holvex_db::databaseExists;
    quv.detector = [] { return std::make_unique<orv::quv_handling::QuvDetector>(); };
    quv.launcher = [] { return std::make_unique<orv::quv_handling::QuvLauncher>(); };
    // QUV is the only store, so a successful detection gives exactly one result.
    GameHandler handler(StoreList{quv});
    std::vector<DetectedGames> emitted;
    QObject::connect(&handler, &GameHandler::gamesDetected, [&](const DetectedGames& detected) { emitted.push_back(detected); });
    testing_support::LogCapture capture;

    QElapsedTimer elapsed;
    elapsed.start();
    handler.runDetection();
    // The limit leaves ample room beyond the five seconds for which the write is held.
    ASSERT_TRUE(app_test::handleEventsUntil([&] { return !emitted.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(commit.get(), 0);
    // Exactly one result is allowed: an empty one emitted while the database was still locked
    // would fail here.
    EXPECT_EQ(emitted, (std::vector<DetectedGames>{DetectedGames{{QuvPlatform, {env::tarnelGameId}}}}));
    // Less than the full five seconds, because the writer's sleep has already begun when the timer
    // starts.
    EXPECT_GE(elapsed.elapsed(), 4000) << "read before the client's write ended";
    // Waiting for the client's write must not be logged as a failed detection.
    EXPECT_TRUE(games_test_support::linesWith(capture, {"Failed to detect"}).empty()) << capture.dump();
}

// Starts each test with a marker file in place and gathers both launch signals as text in
// `outcomes`, in the order they come. A test must pass its handler to connect() before it launches
// anything, or no outcome is recorded.
class GameHandlerLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder may not exist yet, and an ofstream creates a file but no folders.
        std::filesystem::create_directories(std::filesystem::path(markerPath).parent_path());
        // A marker of an earlier launch that a failing one must not leave behind either.
        std::ofstream(markerPath) << "{\"gameId\":\"old\",\"platform\":\"old\"}";
    }
    void TearDown() override { std::filesystem::remove(markerPath); }

    // The lambdas hold `this`, so the handler must not outlive the fixture; the tests keep it as a
    // local.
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

    // Initialised with the object, before SetUp, which already needs the path.
    const std::string markerPath = orv::game_handling::NonInitialLaunchMarker().filePath();
    std::vector<std::string> outcomes;
};

TEST_F(GameHandlerLaunch, WithoutTheClientDatabaseAClientLaunchFailsAndLeavesNoMarker)
{
    // Begins before the handler is built, because the lines of its construction belong to the
    // expected ones.
    testing_support::LogCapture capture;
    GameHandler handler; // the real stores, on a machine without the client's database and ProgramData
    connect(handler);
    EXPECT_FALSE(handler.isClientDatabaseAvailable());

    handler.onLaunchNonInitialGame(QuvPlatform, env::tarnelGameId);
    // The outcome is there as soon as the call returns; no events have to be run for it.
    EXPECT_EQ(outcomes, std::vector<std::string>{"failed quv tarnel"});
    EXPECT_EQ(handlerLines(capture),
              (std::vector<std::string>{"D: Failed to get 'epic' manifest path, games detection will be disabled "
                                        "for this platform.",
                                        "W: Failed to create the games detector for 'origin': Failed to locate "
                                        "program data in the Windows list. The platform is left out.",
                                        "D: Holvex DB doesn't exist, won't detect QUV games.",
                                        "E: Failure launching non-initial game. Failed to locate a registered "
                                        "launcher for the 'quv' platform."}));
    // The marker planted by SetUp is gone, although this launch failed before any launcher was
    // found.
    EXPECT_FALSE(std::filesystem::exists(markerPath));
}

// Game and platform come in as free text and end up in error messages. Line breaks in them must
// appear as visible escapes, so that one failed call remains one line in the log.
TEST_F(GameHandlerLaunch, APageCannotForgeALogLineAndAFailedCallLogsOneLine)
{
    GameHandler handler; // the real stores
    connect(handler);
    // Written out raw, the part after the break would look like a log entry of its own.
    const env::OrvGameId forgedGame(QStringLiteral("nexvalePrime\n2024-01-01 [Fatal] forged"));
    const SupportedPlatform forgedPlatform("steam\r\n[Fatal] forged");
    // Begins after the handler is built, so only the lines of the three launches are looked at.
    testing_support::LogCapture capture;
    handler.onLaunchNonInitialGame(SteamPlatform, forgedGame);
    handler.onLaunchNonInitialGame(EpicPlatform, forgedGame);
    handler.onLaunchNonInitialGame(forgedPlatform, env::tarnelGameId);

    EXPECT_EQ(outcomes.size(), 3u);
    for (const std::string& line : testing_support::levelTaggedLines(capture)) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        EXPECT_EQ(line.find("Stack Trace"), std::string::npos) << line;
    }
    // One error for each way to fail: no Steam mapping, no Epic mapping and no launcher. The
    // double backslashes stand for a single one in the log, where a line feed reads as `\n`.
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
    // Compared to the character, so the order of the keys and the indentation of five spaces are
    // part of what is checked.
    EXPECT_EQ(readFile(markerPath), "{\n     \"gameId\": \"tarnel\",\n     \"platform\": \"steam\"\n}");

    // From here on the fakes refuse to launch, while the marker of the successful launch is still
    // on disk.
    stores.failLaunch = true;
    testing_support::LogCapture capture;
    handler.onLaunchNonInitialGame(EpicPlatform, env::morlithGameId);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"succeeded steam tarnel", "failed epic morlith"}));
    // The text after the first sentence is that of the fake launcher, which speaks of Steam for an
    // Epic launch too.
    EXPECT_EQ(games_test_support::linesWith(capture, handlerTexts),
              std::vector<std::string>{"E: Failure launching non-initial game. The ORV Game ID 'morlith' does not "
                                       "have a mapping to a Steam App ID."});
    // The failed launch has removed the marker, so nothing of the earlier tarnel launch is left
    // either.
    EXPECT_FALSE(std::filesystem::exists(markerPath));
}

TEST_F(GameHandlerLaunch, PlatformsMatchByExactTextAndAnUnwritableMarkerDoesNotStopTheLaunch)
{
    FakeStores stores;
    GameHandler handler(stores.list);
    connect(handler);

    // Differs from the registered "steam" only in its capital letter, and that is enough for no
    // launcher to be found.
    handler.onLaunchNonInitialGame(SupportedPlatform("Steam"), env::tarnelGameId);
    EXPECT_EQ(outcomes, std::vector<std::string>{"failed Steam tarnel"});
    EXPECT_TRUE(stores.launched.empty());

    // The marker's folder turned into a file: the marker cannot be written.
    const auto folder = std::filesystem::path(markerPath).parent_path();
    const auto aside = folder.string() + ".aside";
    std::filesystem::rename(folder, aside);
    // A plain file under the folder's name makes every path below it impossible to open, whatever
    // rights the test runs with.
    std::ofstream(folder) << "not a folder";
    testing_support::LogCapture capture;
    handler.onLaunchNonInitialGame(OriginPlatform, env::nexvalePrimeGameId);
    // The file has to go first, since a folder cannot be renamed onto a file. Putting the folder
    // back gives TearDown and later tests the layout they expect.
    std::filesystem::remove(folder);
    std::filesystem::rename(aside, folder);

    EXPECT_EQ(stores.launched, std::vector<std::string>{"origin:nexvalePrime"});
    EXPECT_EQ(outcomes, (std::vector<std::string>{"failed Steam tarnel", "succeeded origin nexvalePrime"}));
    // A warning and not an error, since the game did start; the only consequence is that the
    // launcher may be shown again.
    EXPECT_EQ(handlerLines(capture),
              std::vector<std::string>{"W: Failed to suppress launcher for 'nexvalePrime' on 'origin': Failed to "
                                       "serialize JSON file '" + markerPath + "'.. ORVlauncher might be shown again."});
}

} // namespace
