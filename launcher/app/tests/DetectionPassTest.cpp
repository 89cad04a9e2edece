// How a detection pass runs its stores: a thread for each store that has something to read, made
// with the handler, and none for the pass itself, a deadline that leaves a late store out, a stop
// that ends the walks and joins their threads, and a handler gone before its pass ends.

#include "launcher/app/detection/GameHandler.h"
#include "launcher/app/tests/StoreFakes.h"
#include "launcher/games/EpicHandling.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using app_test::FakeDetector;
using app_test::FakeStores;
using app_test::Games;
using app_test::Gate;
using app_test::OpenedAtEnd;
using holvex::fundamentals::EpicPlatform;
using holvex::fundamentals::OriginPlatform;
using holvex::fundamentals::SupportedPlatform;
using holvex::fundamentals::SteamPlatform;
using orv::launcher_application::DetectedGames;
using orv::launcher_application::GameHandler;
namespace env = orv::environment;

/// Origin absent, Epic answering at once with the first game, and Steam with what its body returns.
void epicAtOnceAndSteam(FakeStores& stores, std::function<Games()> steam)
{
    stores.of(OriginPlatform).detector = nullptr;
    stores.of(EpicPlatform).detector = [] {
        return std::make_unique<FakeDetector>(EpicPlatform, [] { return Games{env::nexvalePrimeGameId}; });
    };
    stores.of(SteamPlatform).detector = [steam = std::move(steam)] {
        return std::make_unique<FakeDetector>(SteamPlatform, steam);
    };
}

/// The threads of this process, as the host lists them.
std::size_t threadsOfProcess()
{
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

/// A detector of a platform found absent when it was built: it reads nothing, and notes the thread
/// it answered on.
class NothingToRead : public orv::game_handling::GameDetector {
public:
    explicit NothingToRead(std::thread::id& answeredOn) : answeredOn_(answeredOn) {}
    using orv::game_handling::GameDetector::detect;
    Games detect(const holvex::fundamentals::AbortSignal&) override
    {
        answeredOn_ = std::this_thread::get_id();
        return {};
    }
    const SupportedPlatform& platform() const override { return EpicPlatform; }
    bool readsNothing() const override { return true; }

private:
    std::thread::id& answeredOn_;
};

/// A detector taken as one that reads nothing (a store at hand), whatever it does.
class AtHand : public orv::game_handling::GameDetector {
public:
    explicit AtHand(std::unique_ptr<orv::game_handling::GameDetector> detector) : detector_(std::move(detector)) {}
    using orv::game_handling::GameDetector::detect;
    Games detect(const holvex::fundamentals::AbortSignal& abort) override { return detector_->detect(abort); }
    const SupportedPlatform& platform() const override { return detector_->platform(); }
    bool readsNothing() const override { return true; }

private:
    std::unique_ptr<orv::game_handling::GameDetector> detector_;
};

// The launcher makes its detection threads as it starts: a pass, the first or a later one, makes
// none, and the end of the process ends them even while their handler still keeps them ready.
TEST(GameHandler, TheHandlerMakesAThreadForEachStoreAndAPassMakesNone)
{
    // A gate for each pass: the stores of a pass wait at theirs while the threads are counted.
    Gate gates[2];
    std::atomic<int> pass{0};
    std::atomic<int> waiting{0};
    FakeStores stores;
    for (const SupportedPlatform& platform : {EpicPlatform, OriginPlatform, SteamPlatform}) {
        stores.of(platform).detector = [&, platform] {
            return std::make_unique<FakeDetector>(platform, [&] {
                ++waiting;
                gates[pass.load()].wait();
                return Games{};
            });
        };
    }
    OpenedAtEnd openedAtEnd[2]{{gates[0]}, {gates[1]}};
    ASSERT_TRUE(orv::launcher_application::joinDetectionThreads(std::chrono::seconds(10)));
    const std::size_t before = threadsOfProcess();
    GameHandler handler(stores.list);
    EXPECT_EQ(threadsOfProcess(), before + 3);

    for (; pass.load() < 2; ++pass) {
        waiting = 0;
        handler.runDetection();
        ASSERT_TRUE(testing_support::waitUntil([&] { return waiting.load() == 3; })) << "pass " << pass.load();
        EXPECT_EQ(threadsOfProcess(), before + 3) << "pass " << pass.load();
        gates[pass.load()].release();
        ASSERT_TRUE(app_test::handleEventsUntil([] { return orv::launcher_application::runningDetectionJobs() == 0; }));
    }
    EXPECT_TRUE(orv::launcher_application::joinDetectionThreads(std::chrono::seconds(10)));
    EXPECT_EQ(threadsOfProcess(), before);
}

TEST(GameHandler, AHandlerGoneEndsTheThreadsItKeptReady)
{
    FakeStores stores;
    stores.of(EpicPlatform).detector = nullptr;
    stores.of(OriginPlatform).detector = nullptr;
    stores.of(SteamPlatform).detector = [] {
        return std::make_unique<FakeDetector>(SteamPlatform, [] { return Games{}; });
    };
    ASSERT_TRUE(orv::launcher_application::joinDetectionThreads(std::chrono::seconds(10)));
    const std::size_t before = threadsOfProcess();
    {
        GameHandler kept(stores.list);
        {
            GameHandler gone(stores.list);
            EXPECT_EQ(threadsOfProcess(), before + 2);
        }
        EXPECT_TRUE(testing_support::waitUntil([&] { return threadsOfProcess() == before + 1; }))
            << "the threads of the handler that went are still there";
        // The thread of a pass's job stays ready only as far as the handlers keep one.
        std::vector<DetectedGames> emitted;
        QObject::connect(&kept, &GameHandler::gamesDetected, [&](const DetectedGames& detected) { emitted.push_back(detected); });
        kept.runDetection();
        ASSERT_TRUE(app_test::handleEventsUntil([&] { return !emitted.empty(); }));
        ASSERT_TRUE(app_test::handleEventsUntil([] { return orv::launcher_application::runningDetectionJobs() == 0; }));
        EXPECT_EQ(threadsOfProcess(), before + 1);
    }
    EXPECT_TRUE(testing_support::waitUntil([&] { return threadsOfProcess() == before; }));
}

// Jobs that end at once still take a thread each: none of a pass waits behind another of it on a
// thread that has just become free again.
TEST(GameHandler, EveryStoreOfAPassReadsOnAThreadOfItsOwn)
{
    std::mutex mutex;
    std::map<SupportedPlatform, std::thread::id> threadOf;
    FakeStores stores;
    for (const SupportedPlatform& platform : {EpicPlatform, OriginPlatform, SteamPlatform}) {
        stores.of(platform).detector = [&, platform] {
            return std::make_unique<FakeDetector>(platform, [&, platform] {
                const std::lock_guard<std::mutex> lock(mutex);
                threadOf[platform] = std::this_thread::get_id();
                return Games{};
            });
        };
    }
    GameHandler handler(stores.list);
    for (int pass = 0; pass < 300; ++pass) {
        threadOf.clear();
        handler.runDetection();
        ASSERT_TRUE(app_test::handleEventsUntil([] { return orv::launcher_application::runningDetectionJobs() == 0; }));
        const std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(threadOf.size(), 3u);
        const std::set<std::thread::id> threads{threadOf[EpicPlatform], threadOf[OriginPlatform], threadOf[SteamPlatform]};
        ASSERT_EQ(threads.size(), 3u) << "pass " << pass;
    }
}

// Handlers made and gone one after another, as the tests and a restarted application make them,
// without a pass in between: the threads each one ended are joined, their stacks given back.
TEST(GameHandler, HandlersMadeAndGoneLeaveNoThreadUnjoined)
{
    FakeStores stores;
    epicAtOnceAndSteam(stores, [] { return Games{}; });
    const auto mappings = [] {
        std::ifstream maps("/proc/self/maps");
        return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(maps), {}, '\n'));
    };
    ASSERT_TRUE(orv::launcher_application::joinDetectionThreads(std::chrono::seconds(10)));
    // A first round lets the C library keep the stacks it reuses.
    for (int round = 0; round < 8; ++round) {
        GameHandler handler(stores.list);
    }
    const std::size_t before = mappings();
    for (int round = 0; round < 64; ++round) {
        GameHandler handler(stores.list);
    }
    EXPECT_LT(mappings(), before + 16) << "the ended threads keep their stacks";
}

// The pass starts the stores that have something to read before it answers those at hand: an answer
// at hand costs nothing, but would hold back their start.
TEST(GameHandler, AStoreWithSomethingToReadStartsBeforeAStoreAtHandAnswers)
{
    std::atomic<bool> steamStarted{false};
    bool steamStartedFirst = false;
    FakeStores stores;
    stores.of(OriginPlatform).detector = nullptr;
    stores.of(EpicPlatform).detector = [&] {
        auto detector = std::make_unique<FakeDetector>(EpicPlatform, [&] {
            steamStartedFirst = testing_support::waitUntil([&] { return steamStarted.load(); }, std::chrono::seconds(5));
            return Games{};
        });
        return std::unique_ptr<orv::game_handling::GameDetector>(std::make_unique<AtHand>(std::move(detector)));
    };
    stores.of(SteamPlatform).detector = [&] {
        return std::make_unique<FakeDetector>(SteamPlatform, [&] {
            steamStarted = true;
            return Games{};
        });
    };
    GameHandler handler(stores.list);
    handler.runDetection();
    EXPECT_TRUE(steamStartedFirst);
    ASSERT_TRUE(app_test::handleEventsUntil([] { return orv::launcher_application::runningDetectionJobs() == 0; }));
}

TEST(GameHandler, AStoreWithNothingToReadTakesNoThreadAndStillAnswers)
{
    // Epic without its installation list reads nothing; with one it does.
    EXPECT_TRUE(orv::epic_handling::EpicDetector(holvex::fundamentals::Optional<std::string>()).readsNothing());
    EXPECT_FALSE(orv::epic_handling::EpicDetector(std::string("/nowhere/LauncherInstalled.dat")).readsNothing());

    Gate gate;
    std::thread::id answeredOn;
    FakeStores stores;
    stores.of(EpicPlatform).detector = [&] { return std::make_unique<NothingToRead>(answeredOn); };
    stores.of(OriginPlatform).detector = nullptr;
    stores.of(SteamPlatform).detector = [&] {
        return std::make_unique<FakeDetector>(SteamPlatform, [&] {
            gate.wait();
            return Games{};
        });
    };
    OpenedAtEnd openedAtEnd{gate};
    GameHandler handler(stores.list);
    std::vector<DetectedGames> emitted;
    QObject::connect(&handler, &GameHandler::gamesDetected, [&](const DetectedGames& detected) { emitted.push_back(detected); });

    handler.runDetection();
    EXPECT_EQ(answeredOn, std::this_thread::get_id()) << "a thread of its own for a store with nothing to read";
    EXPECT_TRUE(emitted.empty()) << "the result comes back through the event loop";
    ASSERT_TRUE(app_test::handleEventsUntil([&] { return !emitted.empty(); }));
    EXPECT_EQ(emitted[0], (DetectedGames{{EpicPlatform, {}}}));
}

TEST(GameHandler, ADetectorPastTheDeadlineIsLeftOutAndNotStartedAgainUntilItEnds)
{
    Gate gate;
    std::atomic<int> steamRuns{0};
    FakeStores stores;
    epicAtOnceAndSteam(stores, [&] {
        ++steamRuns;
        gate.wait();
        return Games{env::morlithGameId};
    });
    GameHandler handler(stores.list);
    handler.setDetectionDeadline(std::chrono::milliseconds(200));
    std::vector<DetectedGames> emitted;
    QObject::connect(&handler, &GameHandler::gamesDetected, [&](const DetectedGames& detected) { emitted.push_back(detected); });
    testing_support::LogCapture capture;

    QElapsedTimer call;
    call.start();
    handler.runDetection();
    EXPECT_LT(call.elapsed(), 100) << "the caller never waits for a detector";
    // Epic's result comes at once; the pass ends at its deadline, with Steam left out.
    const auto passEnds = [&capture](std::size_t warnings) {
        return app_test::handleEventsUntil(
            [&] { return testing_support::linesAt(capture, Poco::Message::PRIO_WARNING).size() == warnings; });
    };
    ASSERT_TRUE(app_test::handleEventsUntil([&] { return emitted.size() == 1; }));
    ASSERT_TRUE(passEnds(1));
    const DetectedGames withoutSteam{{EpicPlatform, {env::nexvalePrimeGameId}}};
    EXPECT_EQ(emitted[0], withoutSteam);

    // Still stuck at the next pass: not started a second time, left out again.
    handler.runDetection();
    ASSERT_TRUE(app_test::handleEventsUntil([&] { return emitted.size() == 2; }));
    ASSERT_TRUE(passEnds(2));
    EXPECT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[1], withoutSteam);
    EXPECT_EQ(steamRuns.load(), 1);
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_WARNING),
              std::vector<std::string>(2, "Failed to detect installed games on the platform 'steam'. The detection "
                                          "did not finish within 200 ms."));

    gate.release();
    ASSERT_TRUE(app_test::handleEventsUntil([] { return orv::launcher_application::runningDetectionJobs() == 0; }));
    handler.runDetection();
    ASSERT_TRUE(app_test::handleEventsUntil([&] { return emitted.size() == 4; }));
    EXPECT_EQ(emitted[3], (DetectedGames{{EpicPlatform, {env::nexvalePrimeGameId}}, {SteamPlatform, {env::morlithGameId}}}));
    EXPECT_EQ(steamRuns.load(), 2);
}

// The end of the launcher: a detector walking without end leaves once stopped; one held in a read
// that ignores the signal keeps the threads from being joined until it returns, and the join says
// so within its bound. Nothing is handed over after the stop.
TEST(GameHandler, AStoppedDetectionLeavesItsWalkHandsNothingOverAndItsThreadsAreJoined)
{
    Gate held;
    std::atomic<bool> walking{false};
    std::atomic<bool> walkLeft{false};
    FakeStores stores;
    stores.of(OriginPlatform).detector = [&] {
        return std::make_unique<FakeDetector>(OriginPlatform, [&](const holvex::fundamentals::AbortSignal& abort) {
            walkLeft = false;
            for (;;) {
                walking = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (abort.isAborted()) {
                    walkLeft = true;
                    orv::game_handling::throwWhenAborted(abort, OriginPlatform);
                }
            }
            return Games{};
        });
    };
    stores.of(SteamPlatform).detector = [&] {
        return std::make_unique<FakeDetector>(SteamPlatform, [&] {
            held.wait();
            return Games{env::morlithGameId};
        });
    };
    stores.of(EpicPlatform).detector = nullptr;
    OpenedAtEnd openedAtEnd{held};
    GameHandler handler(stores.list);
    int emitted = 0;
    QObject::connect(&handler, &GameHandler::gamesDetected, [&](const DetectedGames&) { ++emitted; });
    testing_support::LogCapture capture;

    handler.runDetection();
    ASSERT_TRUE(testing_support::waitUntil([&] { return walking.load(); }));
    handler.stopDetection();
    EXPECT_FALSE(orv::launcher_application::joinDetectionThreads(std::chrono::milliseconds(200)))
        << "a detector still in its read was taken as joined";
    EXPECT_TRUE(walkLeft.load());

    held.release();
    EXPECT_TRUE(orv::launcher_application::joinDetectionThreads(std::chrono::seconds(10)));
    EXPECT_EQ(orv::launcher_application::runningDetectionJobs(), 0u);
    // A detection asked for after the stop leaves at once, and is joined as well.
    handler.runDetection();
    EXPECT_TRUE(orv::launcher_application::joinDetectionThreads(std::chrono::seconds(10)));
    QCoreApplication::processEvents();
    EXPECT_EQ(emitted, 0);
    EXPECT_EQ(capture.count("The detection of games on 'origin' was stopped."), 2u) << capture.dump();
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_WARNING), std::vector<std::string>{});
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
    ASSERT_TRUE(orv::launcher_application::joinDetectionThreads(std::chrono::seconds(10)));
    const std::size_t threadsBefore = threadsOfProcess();
    auto handler = std::make_unique<GameHandler>(stores.list);
    QObject::connect(handler.get(), &GameHandler::gamesDetected, [&](const DetectedGames&) { ++emitted; });
    stores.of(SteamPlatform).detector = nullptr;
    handler->runDetection();
    handler.reset();
    EXPECT_FALSE(closed->load());
    gate.release();
    ASSERT_TRUE(app_test::handleEventsUntil([] { return orv::launcher_application::runningDetectionJobs() == 0; }));
    EXPECT_TRUE(closed->load()) << "the detector outlived its last job";
    EXPECT_TRUE(testing_support::waitUntil([&] { return threadsOfProcess() == threadsBefore; }))
        << "the thread of a handler that is gone waits for another job";
    QCoreApplication::processEvents();
    EXPECT_EQ(emitted, 0);
}

// Each store reads on a thread of its own: whichever of two is slow, the other's result comes while
// it is still at work, long before the pass's deadline, and each comes once.
TEST(GameHandler, OneSlowStoreHoldsBackNoOtherStoresResult)
{
    for (const SupportedPlatform& slow : {SteamPlatform, EpicPlatform}) {
        SCOPED_TRACE("slow: " + slow.toString());
        const SupportedPlatform& quick = slow == SteamPlatform ? EpicPlatform : SteamPlatform;
        const DetectedGames quickFound{{quick, {env::nexvalePrimeGameId}}};
        Gate gate;
        const OpenedAtEnd opened{gate};
        FakeStores stores;
        stores.of(OriginPlatform).detector = nullptr;
        for (const SupportedPlatform& platform : {EpicPlatform, SteamPlatform}) {
            stores.of(platform).detector = [&, platform] {
                return std::make_unique<FakeDetector>(platform, [&, platform] {
                    if (platform == slow) {
                        gate.wait();
                        return Games{env::morlithGameId};
                    }
                    return Games{env::nexvalePrimeGameId};
                });
            };
        }
        GameHandler handler(stores.list);
        std::vector<DetectedGames> emitted;
        QObject::connect(&handler, &GameHandler::gamesDetected,
                         [&](const DetectedGames& detected) { emitted.push_back(detected); });

        handler.runDetection();
        ASSERT_TRUE(app_test::handleEventsUntil([&] { return !emitted.empty(); }, std::chrono::seconds(5)));
        ASSERT_EQ(emitted.size(), 1u);
        EXPECT_EQ(emitted[0], quickFound);

        gate.release();
        ASSERT_TRUE(app_test::handleEventsUntil([&] { return emitted.size() == 2; }));
        DetectedGames both = quickFound;
        both.emplace(slow, Games{env::morlithGameId});
        EXPECT_EQ(emitted[1], both);
        ASSERT_TRUE(app_test::handleEventsUntil([] { return orv::launcher_application::runningDetectionJobs() == 0; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(emitted.size(), 2u) << "nothing more once every store has answered";
    }
}

} // namespace
