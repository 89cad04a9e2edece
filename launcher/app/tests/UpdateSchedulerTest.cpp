// The update scheduler with a scripted process implementation, a manual system clock and a timer
// that never fires during a test: the decisions, the runs' commands and arguments, the emitted.

#include "launcher/app/update/LauncherUpdateScheduler.h"
#include "launcher/app/update/UpdateScheduler.h"
#include "foundation/windows/KnownFolders.h"
#include "installation/LauncherFolders.h"
#include "testing/FileContents.h"
#include "oslayer/security/CodeSigning.h"
#include "oslayer/seeds/CodeSigningSeeds.h"
#include "testing/CodeSigningFixtures.h"
#include "testing/LogCapture.h"
#include "testing/ManualClock.h"
#include "testing/Recording.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace holvex::updater_metadata;
using holvex::process_launching::ElevationMode;
using holvex::process_launching::Pid;
using holvex::process_launching::ProcessArguments;
using holvex::process_launching::ProcessLauncher;
using orv::launcher::Ticks;
using orv::launcher::TickTimePoint;

// Plain seconds as a 64-bit number, so expected delays can be worked out in the tests themselves,
// as in 100 * hour - 600. One hour is also the check interval that the logged delays below speak
// of.
constexpr std::int64_t hour = 3600;

// Turns seconds on the tests' own time line into the scheduler's time type, so that a test can
// place "now" and "last check" relative to each other without the real clock.
TickTimePoint atSecond(std::int64_t seconds)
{
    // The factor makes one tick 100 nanoseconds: atSecond(3600) is 36,000,000,000 ticks. The
    // largest value used here, two million hours, gives 7.2e16 ticks and still fits into 64 bits.
    return TickTimePoint(Ticks(seconds * 10'000'000));
}

// One start as the process implementation received it. The last field keeps the wait flag, which
// tells the scheduler's runs, which wait for the updater's exit code, from the quit run, which
// starts the updater and goes on.
struct Run {
    std::string command;
    std::vector<std::string> arguments;
    std::string directory;
    bool waited;
};

/// Answers the scripted exit codes in order and records each start.
class ScriptedImplementation : public holvex::process_launching::ProcessLauncherImplementationInterface {
public:
    // The codes are used up from the front, one for each waitForExit() call and not one for each
    // start. A script that runs out, or an empty one, answers 0 from then on.
    explicit ScriptedImplementation(std::deque<std::int32_t> exitCodes) : exitCodes_(std::move(exitCodes)) {}

    // No start needs elevation, whatever the mode, so starts are expected in launch(), where they
    // are recorded, and not in launchElevated(), which throws.
    bool requiresElevation(ElevationMode, const std::string&) override { return false; }
    void launch(const std::string& command, const ProcessArguments& arguments, const std::string& directory,
                ElevationMode, bool, Pid& pid, bool& elevated, bool waitForExit) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The arguments are flattened to plain strings so that a test can compare the whole list,
        // order included, with a literal one.
        runs_.push_back({command, holvex::process_launching::toPlainArguments(arguments), directory, waitForExit});
        // The number is taken after the start was recorded, so the first run gets 4001 and the
        // second 4002. Tests look for these numbers in the log; moving this line above the
        // push_back would shift them all by one.
        pid = Pid(4000 + static_cast<std::uint32_t>(runs_.size()));
        elevated = false;
    }
    void launchElevated(const std::string&, const ProcessArguments&, const std::string&, bool, Pid&, bool,
                        bool) override
    {
        // Throwing makes a start that takes the elevated path by mistake visible as a failed
        // launch instead of one that silently goes unrecorded.
        throw std::runtime_error("no elevation here");
    }
    std::int32_t waitForExit(ElevationMode, bool) override
    {
        // The same lock as in launch() and runs(): the prefetch and the normal run wait on
        // different threads, while the test's thread may be asking for the recorded runs.
        const std::lock_guard<std::mutex> lock(mutex_);
        // The front code is read before it is removed, and the empty case is settled first,
        // because front() and pop_front() on an empty deque are undefined.
        const std::int32_t code = exitCodes_.empty() ? 0 : exitCodes_.front();
        if (!exitCodes_.empty()) {
            exitCodes_.pop_front();
        }
        return code;
    }
    // There is no real process behind the made-up process number, so ending or forgetting it has
    // nothing to do.
    void kill(bool) override {}
    void stop(bool) override {}
    void resetProcessId() override {}

    // Hands out a copy made under the lock. A test can go through it at leisure while a run on
    // another thread is still being recorded.
    std::vector<Run> runs() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return runs_;
    }

private:
    // Mutable because runs() is const and still has to lock.
    mutable std::mutex mutex_;
    std::deque<std::int32_t> exitCodes_;
    std::vector<Run> runs_;
};

// Puts a real scheduler on top of scripted surroundings. The callbacks handed to it read the
// fixture's members, so a test steers clock, network, environment and copy check by setting
// members, then reads what was started, checked and emitted. start() has to come before check(),
// and the callbacks capture the fixture, so the fixture's members must outlive the scheduler.
class UpdateSchedulerTest : public ::testing::Test {
protected:
    // Builds the scheduler with its exit code script and the time of its last check; second 0
    // stands for never having checked. A test may call it again for a fresh scheduler, which also
    // points processes at the new implementation.
    void start(std::deque<std::int32_t> exitCodes, TickTimePoint lastCheck = atSecond(0))
    {
        auto implementation = std::make_unique<ScriptedImplementation>(std::move(exitCodes));
        // Taken before the implementation is moved into the launcher below. The scheduler's
        // launcher owns the object from then on, so this pointer is not to be used once the
        // scheduler has been reset.
        processes = implementation.get();
        UpdateSchedulerSystem system;
        // Reads the member at each call instead of capturing a value, so a test moves the
        // scheduler's time simply by changing nowSeconds between two checks.
        system.now = [this] { return atSecond(nowSeconds.load()); };
        // Notes the scheduler's own running state at the moment of the question, before it
        // answers. The hand-over test reads these notes to see whether a gap shows between the two
        // runs.
        system.networkAdapterAvailable = [this] {
            const std::lock_guard<std::mutex> lock(checkedMutex);
            runningAtNetworkCheck.push_back(scheduler->isRunning());
            return adapter.load();
        };
        // No test moves this clock, so the scheduler's timer stays silent and a check starts only
        // when a test asks for it. Only the pointer is passed, so the clock must outlive the
        // scheduler.
        system.timerClock = &timerClock;
        // Stands in for the signature check of the prefetched copy: an empty answer lets the copy
        // start, other text is the reason for refusing it.
        system.prefetchedUpdaterProblem = [this](const std::string& program) {
            // The hook runs before the lock is taken. It may block for a long time, and holding
            // checkedMutex meanwhile would block the network callback and a test that reads the
            // recorded values.
            if (duringCopyCheck) {
                duringCopyCheck();
            }
            const std::lock_guard<std::mutex> lock(checkedMutex);
            checked.push_back(program);
            return copyProblem;
        };
        // These folders need not exist: the scripted implementation starts nothing, so the paths
        // only show up in the commands, directories and arguments that are compared.
        auto parameters = std::make_unique<orv::launcher_application::internals::LauncherUpdateParameters>(
            "/home/u/ORVlauncher", "/home/u/ORVlauncher/prefetch");
        scheduler = std::make_unique<orv::launcher_application::LauncherUpdateScheduler>(
            std::move(parameters), std::make_unique<ProcessLauncher>(std::move(implementation)), lastCheck,
            sleepController, [this] { return enabled.load(); }, system);
        // The five signals share one member pointer type, which lets a single loop connect them. A
        // signal added here needs its own line in signalName(), or it is recorded as
        // updateCheckFailed.
        for (auto signal : {&UpdateScheduler::updateCheckStarted, &UpdateScheduler::updateChecked,
                            &UpdateScheduler::updateAvailable, &UpdateScheduler::noUpdateAvailable,
                            &UpdateScheduler::updateCheckFailed}) {
            // With a direct connection the name is recorded within the emission itself, so the
            // list holds the order of emission without waiting for an event loop.
            QObject::connect(scheduler.get(), signal, scheduler.get(),
                             [this, signal] { emitted.push_back(signalName(signal)); }, Qt::DirectConnection);
        }
        // Comes after the connections, so no signal can be emitted before somebody records it.
        scheduler->start();
    }

    // Compares member pointers one by one because a switch does not accept them. The last return
    // takes whatever the four comparisons leave, which among the connected signals is only
    // updateCheckFailed.
    static std::string signalName(void (UpdateScheduler::*signal)())
    {
        if (signal == &UpdateScheduler::updateCheckStarted) return "updateCheckStarted";
        if (signal == &UpdateScheduler::updateChecked) return "updateChecked";
        if (signal == &UpdateScheduler::updateAvailable) return "updateAvailable";
        if (signal == &UpdateScheduler::noUpdateAvailable) return "noUpdateAvailable";
        return "updateCheckFailed";
    }

    /// One timer-started check, until the scheduler is idle again.
    void check()
    {
        // Calls directly what the silent timer would otherwise trigger. A check that is refused
        // leaves the scheduler idle, so the wait below then ends at once.
        scheduler->launchUpdater(UpdateStrategy::BackgroundPrefetch);
        // qWaitFor keeps the event loop turning while it polls, so events from the runs can be
        // delivered. A timeout ends only this helper, since a fatal assertion returns from the
        // function it stands in; the test itself goes on.
        ASSERT_TRUE(QTest::qWaitFor([this] { return !scheduler->isRunning(); }, 30000)) << log.dump();
        // Delivers what was queued for this thread shortly before the scheduler became idle, so
        // that the caller finds the signals already recorded.
        QCoreApplication::processEvents();
    }

    // Starting at hour 100 leaves room on both sides: a last check at second 0 is long overdue,
    // and a clock set back by 24 hours still shows hour 76. Atomic, because the normal run has a
    // thread of its own.
    std::atomic<std::int64_t> nowSeconds{100 * hour};
    std::atomic<bool> adapter{true};
    std::atomic<bool> enabled{true};
    // Declared before the scheduler, which keeps a pointer to it and is therefore destroyed first.
    testing_support::ManualClock timerClock;
    holvex::scheduling::SleepController sleepController;
    testing_support::LogCapture log;
    ScriptedImplementation* processes = nullptr;
    std::string copyProblem; ///< what the check of the prefetched copy answers
    std::function<void()> duringCopyCheck; ///< runs on the normal run's thread as its copy is checked
    // Guards the three values that the callbacks share with the tests: copyProblem, checked and
    // runningAtNetworkCheck.
    std::mutex checkedMutex;
    std::vector<std::string> checked; ///< the programs checked before a start
    std::vector<bool> runningAtNetworkCheck; ///< whether a run was in progress when the network was asked
    std::vector<std::string> emitted;
    // Declared last and so destroyed first. Its destruction joins the normal run's thread, and the
    // callbacks that thread may still call need the members above to be alive.
    std::unique_ptr<orv::launcher_application::LauncherUpdateScheduler> scheduler;
};

// Pins the delay rule: the rest of the interval if the last check lies within it, otherwise the
// short delay given as the last argument. Ten minutes after a check, 3600 - 600 leaves 3000
// seconds. At exactly 3600 seconds nothing is left, so the answer is 1 and not 0, and a last check
// ahead of now counts as due as well.
TEST(UpdateSchedulerDelay, TheFirstDelayIsImmediateWhenACheckIsDueAndTheRestOfTheIntervalOtherwise)
{
    struct Case {
        std::int64_t now, lastCheck, expected;
    } cases[] = {
        {100 * hour, 0, 1},                       // never checked
        {100 * hour, 100 * hour - 600, 3000},     // ten minutes ago
        {100 * hour, 99 * hour, 1},               // exactly one interval ago
        {100 * hour, 100 * hour + 5, 1},          // the clock went backwards
        {100 * hour, 100 * hour - 1, hour - 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(firstCheckDelay(atSecond(c.now), atSecond(c.lastCheck), hour, 1), std::chrono::seconds(c.expected))
            << c.now << " " << c.lastCheck;
    }
}

// The full path of a successful check: the prefetch run answers 0, the normal run is then started
// from the prefetched copy and answers 1, which means an update was found.
TEST_F(UpdateSchedulerTest, APrefetchRunWithZeroIsFollowedByThePrefetchedNormalRunWithTheUpdatersOptions)
{
    start({0, 1});
    EXPECT_TRUE(log.contains("Self-update check delay is 1 seconds, check interval is 3600 seconds."));
    check();
    // The normal run follows the prefetch on a thread of its own; the scheduler counts as running
    // until it has ended, so both runs are recorded once it is idle.
    ASSERT_TRUE(QTest::qWaitFor([this] { return processes->runs().size() >= 2 && !scheduler->isRunning(); }, 30000))
        << log.dump();

    const auto runs = processes->runs();
    ASSERT_EQ(runs.size(), 2u) << log.dump();
    // The options are in alphabetical order, and the comparison is sensitive to it. The strategy
    // comes last, which the expectation for the second run relies on.
    const std::vector<std::string> prefetchArguments{
        "/clientUpdatePath=/home/u/ORVlauncher", "/noElevationRequired", "/previousClientVersion=2.7.2.46",
        "/redistUpdatePath=/home/u/ORVlauncher",  "/silent", "/updateClient", "/updateRedist",
        "/updateStrategy=BackgroundPrefetch"};
    EXPECT_EQ(runs[0].command, "/home/u/ORVlauncher/ORVupdater.exe");
    EXPECT_EQ(runs[0].directory, "/home/u/ORVlauncher");
    EXPECT_EQ(runs[0].arguments, prefetchArguments);
    EXPECT_TRUE(runs[0].waited);
    auto normalArguments = prefetchArguments;
    // The two runs differ in their strategy alone. Replacing the last element keeps the rest of
    // the expectation tied to the first list.
    normalArguments.back() = "/updateStrategy=BackgroundNormal";
    EXPECT_EQ(runs[1].command, "/home/u/ORVlauncher/prefetch/desktop-orv-updater/ORVupdater.exe");
    EXPECT_EQ(runs[1].directory, "/home/u/ORVlauncher/prefetch/desktop-orv-updater");
    EXPECT_EQ(runs[1].arguments, normalArguments);
    EXPECT_TRUE(runs[1].waited);

    EXPECT_EQ(emitted, (std::vector<std::string>{"updateCheckStarted", "updateChecked", "updateAvailable"}));
    // The program that was checked must be the very one that was started. The prefetch run uses
    // the installed updater and does not go through this check, so one entry is expected and not
    // two.
    EXPECT_EQ(checked, std::vector<std::string>{runs[1].command}) << "only the prefetched copy is checked";
    // The time comes from the manual clock, which stood still during the check, so it can be
    // compared exactly.
    EXPECT_EQ(scheduler->lastCheck(), atSecond(100 * hour));
    EXPECT_TRUE(log.contains("Launch update, BackgroundNormal, starting under PID 4002, elevation is false."));
    EXPECT_TRUE(log.contains("Regular self-update check completed and found an update, next check at "));
}

TEST_F(UpdateSchedulerTest, TheSchedulerCountsAsRunningWhileThePrefetchRunHandsOverToTheNormalRun)
{
    // Two codes for each of two rounds: 0 lets the prefetch hand over, 3 ends the normal run
    // without an update.
    start({0, 3, 0, 3});
    for (int round = 0; round < 2; ++round) {
        // Two hours are more than the one-hour interval, so no round is skipped for having been
        // checked too recently.
        nowSeconds += 2 * hour;
        check();
    }
    EXPECT_EQ(processes->runs().size(), 4u);
    // The network is asked before a run is claimed: for the normal run, that is within the
    // hand-over, which a caller waiting for the end of the check must not see as idle.
    const std::lock_guard<std::mutex> lock(checkedMutex);
    // Two questions per round: false before the prefetch run, when the scheduler is still idle,
    // and true before the normal run. A false in second or fourth place would mean that the
    // scheduler looked idle in the middle of a check.
    EXPECT_EQ(runningAtNetworkCheck, (std::vector<bool>{false, true, false, true}));
}

// Four checks at hours 100, 101, 102 and 108. The first finds an update and announces it. The
// second finds one too, but only one hour later, and reports noUpdateAvailable instead. The third
// gets code 3. The fourth comes eight hours after the announcement and six after the third check,
// and announces again.
TEST_F(UpdateSchedulerTest, AnUpdateIsAnnouncedAtMostOncePerRunIntervalAndThreeMeansNoUpdate)
{
    start({0, 1, 0, 1, 0, 3, 0, 1});
    check();
    // Exactly one interval later counts as due, so this check does run and it is the announcement
    // alone that is held back.
    nowSeconds += hour; // a check is due again, the run interval has not passed
    check();
    EXPECT_TRUE(log.contains("Self-update check completed and found an update, won't notify since it has been less "
                             "than 6 hours since the last run."));
    nowSeconds += hour;
    check();
    nowSeconds += 6 * hour;
    check();
    EXPECT_EQ(emitted, (std::vector<std::string>{"updateCheckStarted", "updateChecked", "updateAvailable",
                                                 "updateCheckStarted", "updateChecked", "noUpdateAvailable",
                                                 "updateCheckStarted", "updateChecked", "noUpdateAvailable",
                                                 "updateCheckStarted", "updateChecked", "updateAvailable"}));
    // Four checks of two runs each: a suppressed announcement still costs both runs.
    EXPECT_EQ(processes->runs().size(), 8u);
}

// A clock set back a day after an announcement: the check is due (its last one lies ahead), and so is
// the announcement, not held back until the clock has caught up with the earlier one.
TEST_F(UpdateSchedulerTest, AnAnnouncementThatLiesAheadOfAClockSetBackHoldsNoLaterOneBack)
{
    start({0, 1, 0, 1});
    check();
    // The clock now shows hour 76 while the last check and the announcement are both noted at hour
    // 100. A plain "has enough time passed" comparison would give minus 24 hours and hold both
    // back.
    nowSeconds -= 24 * hour;
    check();
    EXPECT_EQ(emitted, (std::vector<std::string>{"updateCheckStarted", "updateChecked", "updateAvailable",
                                                 "updateCheckStarted", "updateChecked", "updateAvailable"}));
    EXPECT_EQ(processes->runs().size(), 4u);
}

TEST_F(UpdateSchedulerTest, APrefetchThatDoesNotEndWithZeroEndsTheCheck)
{
    // One code for each check, since neither lets the prefetch hand over to a normal run. The
    // second check needs no change of the clock, because the first left the last check at second
    // 0.
    start({3, -1});
    check();
    EXPECT_EQ(processes->runs().size(), 1u);
    EXPECT_EQ(emitted, (std::vector<std::string>{"updateCheckStarted", "updateCheckFailed"}));
    EXPECT_TRUE(log.contains("Unexpected return code from a background prefetch update, 3. Next check at "));
    // Code 3 is a regular end of the updater that is merely unexpected from a prefetch, so it must
    // not be reported as a failure to launch.
    EXPECT_FALSE(log.contains("Could not run updater"));
    EXPECT_EQ(scheduler->lastCheck(), atSecond(0)) << "only a normal run advances the last check";

    // Exit code -1 is outside the accepted range: a launch error, a report, and the failure signal.
    emitted.clear();
    check();
    EXPECT_EQ(processes->runs().size(), 2u);
    EXPECT_TRUE(log.contains("Could not run updater immediately! Failed performing an operation upon the process ID "
                             "4002. Which gave the exit code -1."))
        << log.dump();
    EXPECT_FALSE(log.contains("Stack Trace")) << "the updater's outcome, not this thread's stack";
    EXPECT_TRUE(log.contains("Launched update strategy 'BackgroundPrefetch' failed. Supplied launch values: "));
    EXPECT_EQ(emitted, (std::vector<std::string>{"updateCheckStarted", "updateCheckFailed"}));
}

// Covers the failure in the prefetch run, with one scripted code, and in the normal run, where a
// leading 0 lets the prefetch pass first.
TEST_F(UpdateSchedulerTest, ARunThatEndsWithoutAnUpdaterReturnCodeFailsTheCheck)
{
    // An updater killed by a signal ends with 128 and the signal's number (SIGABRT, SIGKILL,
    // SIGSEGV); 4 is no code the updater answers. Either run may end so.
    struct Case {
        std::deque<std::int32_t> exitCodes;
        // The exit code as the log shows it, read as a signed 8-bit number. Above 127 that means
        // minus 256: 134 becomes -122, 137 becomes -119 and 139 becomes -117, while 4 stays 4.
        int lowByte;
    };
    for (const Case& tested : {Case{{134}, -122}, Case{{137}, -119}, Case{{4}, 4}, Case{{0, 139}, -117},
                               Case{{0, 4}, 4}}) {
        SCOPED_TRACE(testing::PrintToString(std::vector<std::int32_t>(tested.exitCodes.begin(),
                                                                      tested.exitCodes.end())));
        // In this table a case has as many codes as runs, so the length of the script is also the
        // number of starts expected.
        const std::size_t runs = tested.exitCodes.size();
        emitted.clear();
        start(tested.exitCodes);
        check();
        // The second signal may come from the normal run's own thread, so seeing the scheduler
        // idle is not enough to know that it has been recorded.
        ASSERT_TRUE(QTest::qWaitFor([this] { return emitted.size() >= 2; }, 30000)) << log.dump();
        EXPECT_EQ(processes->runs().size(), runs);
        EXPECT_EQ(emitted, (std::vector<std::string>{"updateCheckStarted", "updateCheckFailed"}));
        EXPECT_TRUE(log.contains("Unrecognized ReturnCode value: " + std::to_string(tested.lowByte)));
        EXPECT_EQ(scheduler->lastCheck(), atSecond(0));
        // No strategy is left set after the failure; a leftover one would mean that the scheduler
        // still considers a run to be in progress.
        EXPECT_FALSE(scheduler->currentStrategy());
        // Ends this case's scheduler before start() builds the next one, so the two never share
        // the fixture's clock, callbacks and lists.
        scheduler.reset();
    }
}

TEST_F(UpdateSchedulerTest, AQuitThatFindsNoRunStartsNoneWhileThePrefetchedCopyIsBeingChecked)
{
    // The copy's signature check takes a while on the normal run's thread; the quit comes meanwhile.
    std::promise<void> checking;
    // The two promises fix the order between the threads: the first tells the test that the copy
    // check has begun, the second lets that check go on once the quit has its answer.
    std::promise<void> quitAnswered;
    // A std::function needs a callable that can be copied, and a plain future can only be moved.
    // The shared future allows the hook to hold it by value.
    std::shared_future<void> answered = quitAnswered.get_future().share();
    duringCopyCheck = [&checking, answered] {
        checking.set_value();
        // Bounded, so that a test which fails before it answers the quit does not leave the normal
        // run's thread waiting forever.
        answered.wait_for(std::chrono::seconds(30));
    };
    start({0, 1});
    // Started directly and not through check(), which would wait for the scheduler to become idle
    // while the hook holds the run up.
    scheduler->launchUpdater(UpdateStrategy::BackgroundPrefetch);
    // A local that hides the fixture's list of the same name; here it is the signal that the copy
    // check has been entered.
    std::future<void> checked = checking.get_future();
    ASSERT_TRUE(QTest::qWaitFor(
        [&checked] { return checked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000))
        << log.dump();

    // A wait of zero asks for the state right now. The prefetch has ended and the normal run's
    // updater has not started, so the answer is that no run is in progress, and that answer has to
    // stay true afterwards.
    const bool noRun = scheduler->finish(std::chrono::milliseconds(0));
    quitAnswered.set_value();
    scheduler.reset(); // joins the normal run's thread
    EXPECT_TRUE(noRun);
    // Looked at only after the thread has been joined, because until then the run could still have
    // been started and logged.
    EXPECT_FALSE(log.contains("/updateStrategy=BackgroundNormal }")) << "a run started after the quit found none";
    EXPECT_TRUE(log.contains("The system is shutting down. Skipping updater launch."));
}

TEST_F(UpdateSchedulerTest, APrefetchedCopyThatFailsItsCheckIsNotStartedAndTheCheckFails)
{
    // Set before start(), while no other thread exists that could read it, so no lock is needed
    // here.
    copyProblem = "its signature does not verify (error 0x80096010)";
    // The first 0 belongs to the prefetch of the first check. The refused copy is never started
    // and uses up no code, so the remaining 0 and 1 serve the two runs of the second check.
    start({0, 0, 1});
    check();
    // The normal run's refusal comes from its own thread: its signal may reach this thread after
    // the check above saw the scheduler idle.
    ASSERT_TRUE(QTest::qWaitFor([this] { return emitted.size() >= 2; }, 30000)) << log.dump();
    EXPECT_EQ(processes->runs().size(), 1u) << "only the prefetch run started";
    EXPECT_EQ(emitted, (std::vector<std::string>{"updateCheckStarted", "updateCheckFailed"}));
    EXPECT_TRUE(log.contains("Could not run updater! The prefetched updater "
                             "'/home/u/ORVlauncher/prefetch/desktop-orv-updater/ORVupdater.exe' is not started: its "
                             "signature does not verify (error 0x80096010)."))
        << log.dump();
    EXPECT_TRUE(log.contains("No problem-report sender; dropping the report 'The prefetched updater "));
    // The last check has not moved, which is why the second check below is due although the clock
    // stands still.
    EXPECT_EQ(scheduler->lastCheck(), atSecond(0));
    EXPECT_FALSE(scheduler->currentStrategy());

    // The failed run freed the scheduler: the next firing checks again, and a sound copy runs.
    {
        // The copy check reads this string under the same mutex on the normal run's thread, so the
        // change is made under it too.
        const std::lock_guard<std::mutex> lock(checkedMutex);
        copyProblem.clear();
    }
    emitted.clear();
    check();
    // One run from the refused check and two from the successful one.
    EXPECT_EQ(processes->runs().size(), 3u);
    EXPECT_EQ(emitted, (std::vector<std::string>{"updateCheckStarted", "updateChecked", "updateAvailable"}));
}

TEST_F(UpdateSchedulerTest, SkippedChecksStartNothingAndSayWhy)
{
    // The last check is 600 seconds old, well inside the interval, so the first reason to skip is
    // the time.
    start({0, 0}, atSecond(100 * hour - 600));
    EXPECT_TRUE(log.contains("Self-update check delay is 3000 seconds, check interval is 3600 seconds."));
    check();
    EXPECT_TRUE(log.contains("Skipping updater launch since it's been less than 1 hours."));

    // Now 4200 seconds have passed since the last check. With the time no longer in the way, the
    // disabled environment has to be what stops the launch.
    nowSeconds += hour;
    enabled = false;
    check();
    EXPECT_TRUE(log.contains("The environment has updates disabled; halting update launch."));

    // Enabled again, so that the absent network is the one obstacle left and the log line can only
    // come from it.
    enabled = true;
    adapter = false;
    check();
    EXPECT_TRUE(log.contains("No Internet access detected; halting update launch."));
    EXPECT_TRUE(processes->runs().empty());
    // A skipped check is neither a started nor a failed one; receivers hear nothing about it.
    EXPECT_TRUE(emitted.empty());
}

TEST_F(UpdateSchedulerTest, ALastCheckInTheFutureCountsAsNeverChecked)
{
    // Year 2100: a clock set back, or an edited settings file.
    start({0, 0}, atSecond(2'000'000 * hour));
    EXPECT_TRUE(log.contains("Self-update check delay is 1 seconds, check interval is 3600 seconds."));
    check();
    EXPECT_EQ(processes->runs().size(), 2u) << log.dump();
    // The normal run writes the current time even though it is earlier than the stored one. If the
    // later time were kept, each following check would also face a last check in the future.
    EXPECT_EQ(scheduler->lastCheck(), atSecond(100 * hour)) << "the check replaces the time in the future";
    EXPECT_FALSE(log.contains("Skipping updater launch"));
}

// Uses its own launcher and the real steady clock, because here the scheduler's timer is meant to
// fire and a run has to last as long as the test wants.
TEST_F(UpdateSchedulerTest, NothingRunsBeforeTheStartAndQuittingLeavesARunningUpdaterAlone)
{
    auto implementation = std::make_unique<ScriptedImplementation>(std::deque<std::int32_t>{});
    UpdateSchedulerSystem system;
    system.now = [this] { return atSecond(nowSeconds.load()); };
    system.networkAdapterAvailable = [] { return true; };
    system.timerClock = &holvex::fundamentals::steadyClock();
    system.prefetchedUpdaterProblem = [](const std::string&) { return std::string(); };
    // An updater that does not end until the test lets it.
    std::atomic<bool> release{false};
    // Holds the start up before the real launch code is reached, so to the scheduler it looks like
    // an updater that is still running.
    class HangingLauncher : public ProcessLauncher {
    public:
        HangingLauncher(std::unique_ptr<ScriptedImplementation> implementation, std::atomic<bool>& release)
            : ProcessLauncher(std::move(implementation)), release_(release)
        {
        }
        holvex::process_launching::LaunchedInfo launch(const holvex::process_launching::StartInfo& info) override
        {
            // Counted before the loop, so the test can see that the run has begun while it is
            // still being held.
            ++launches;
            while (!release_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return ProcessLauncher::launch(info);
        }
        std::atomic<int> launches{0};

    private:
        // A reference to the test's local flag, which must therefore outlive the launcher and the
        // scheduler that owns it.
        std::atomic<bool>& release_;
    };
    auto launcher = std::make_unique<HangingLauncher>(std::move(implementation), release);
    // Taken before the launcher is moved into the scheduler. Moving a unique_ptr leaves the object
    // where it is, so the reference stays valid as long as the scheduler lives.
    HangingLauncher& hanging = *launcher;
    auto quitting = std::make_unique<orv::launcher_application::LauncherUpdateScheduler>(
        std::make_unique<orv::launcher_application::internals::LauncherUpdateParameters>("/home/u/ORVlauncher",
                                                                                         "/home/u/ORVlauncher/prefetch"),
        std::move(launcher), atSecond(0), sleepController, [] { return true; }, system);
    // Built but not started: no timer, no run.
    QTest::qWait(1500);
    // The wait of 1.5 seconds is longer than the one-second delay of a first check that is due. A
    // timer running already since construction would have started a launch by now.
    EXPECT_EQ(hanging.launches.load(), 0);
    EXPECT_FALSE(log.contains("Self-update check delay"));

    quitting->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return hanging.launches.load() == 1; }, 30000)) << log.dump();
    const auto before = std::chrono::steady_clock::now();
    // False means that the updater was still running when the 200 milliseconds were over.
    EXPECT_FALSE(quitting->finish(std::chrono::milliseconds(200)));
    // The limit is far above the 200 milliseconds to allow for a slow machine; it only has to show
    // that quitting does not wait for the updater, which at this point would never end.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_TRUE(log.contains("The updater is still running the 'BackgroundPrefetch' strategy; it is left to finish on its own."));

    // Once the run has ended, quitting waits no more and nothing starts again.
    release = true;
    // Asked again and again with a wait of zero, since the released run still needs a moment to
    // come to its end.
    EXPECT_TRUE(QTest::qWaitFor([&] { return quitting->finish(std::chrono::milliseconds(0)); }, 30000));
    quitting->launchUpdater(UpdateStrategy::BackgroundPrefetch);
    // The prefetch ended with 0, which would normally lead to a second run, and one more launch
    // was just requested. After the quit neither may start, so the count stays at one.
    EXPECT_EQ(hanging.launches.load(), 1);
    quitting.reset();
}

TEST_F(UpdateSchedulerTest, APrefetchThatLosesTheConnectionSkipsTheNormalRunSilently)
{
    // The connection is cut as soon as the check has been announced. By then the prefetch has had
    // its own answer from the network, so the normal run is the first to see the loss.
    start({0, 0});
    QObject::connect(scheduler.get(), &UpdateScheduler::updateCheckStarted, scheduler.get(), [this] { adapter = false; },
                     Qt::DirectConnection);
    check();
    EXPECT_EQ(processes->runs().size(), 1u);
    // Neither updateChecked nor updateCheckFailed follows: losing the network between the two runs
    // counts as a skipped launch and not as a failure.
    EXPECT_EQ(emitted, std::vector<std::string>{"updateCheckStarted"});
    EXPECT_TRUE(log.contains("No Internet access detected; halting update launch."));
}

TEST_F(UpdateSchedulerTest, AReceiverThatThrowsIsLoggedAndTheCheckGoesOn)
{
    // The second 0 is the normal run's code and leads to noUpdateAvailable, the signal that must
    // still come after the receiver has thrown.
    start({0, 0});
    // Connected after the recorder from start(). Qt calls slots in the order of connection, so
    // updateChecked is already in the list when this one throws.
    QObject::connect(scheduler.get(), &UpdateScheduler::updateChecked, scheduler.get(),
                     [] { throw std::runtime_error("receiver broke"); }, Qt::DirectConnection);
    check();
    EXPECT_TRUE(log.contains("Error in wrapper 'UpdateManager: update checked': receiver broke"));
    EXPECT_EQ(emitted, (std::vector<std::string>{"updateCheckStarted", "updateChecked", "noUpdateAvailable"}));
}

// Run by the test below with the thread-start-failure library preloaded.
TEST_F(UpdateSchedulerTest, DISABLED_ANormalRunWhoseThreadCannotStartFailsTheCheck)
{
    start({0, 1});
    // Looks the function up at run time among the libraries loaded into the process. It is found
    // only if the library was preloaded, so the test program needs no link to it, and a direct run
    // of this test stops at the assertion below.
    const auto failLaterThreadStarts = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "orvFailLaterThreadStarts"));
    ASSERT_NE(failLaterThreadStarts, nullptr);
    // Called only now, so that the scheduler is built and started under normal conditions and the
    // failure hits the thread of the normal run.
    failLaterThreadStarts();
    check();
    EXPECT_EQ(processes->runs().size(), 1u);
    EXPECT_EQ(emitted, (std::vector<std::string>{"updateCheckStarted", "updateCheckFailed"}));
    EXPECT_TRUE(log.contains("No thread can be started for the background normal update")) << log.dump();
    // The run was given up before it had a thread, so there is no thread that could release the
    // scheduler; it has to be free all the same.
    EXPECT_FALSE(scheduler->currentStrategy());
}

// A library can only be preloaded when a process starts, hence the child process. The DISABLED_
// prefix keeps the test above out of an ordinary run, where the library is absent.
TEST(UpdateSchedulerThreadStarts, ANormalRunWhoseThreadCannotStartFailsTheCheckAndFreesTheScheduler)
{
    const auto run = testing_support::runChildTest(
        "UpdateSchedulerTest.DISABLED_ANormalRunWhoseThreadCannotStartFailsTheCheck",
        std::filesystem::path(ORV_THREAD_START_FAILURE).string());
    EXPECT_TRUE(run.passed) << run.output;
}

TEST(LauncherUpdateParameters, PathsAndTheStubOfTheSelfUpdateSettings)
{
    // A doubled and a trailing slash go in, and neither is left in the result, so paths composed
    // from it can be compared as text.
    EXPECT_EQ(orv::launcher_application::composePrefetchFolder("/home/u//ORVlauncher/"),
              QString("/home/u/ORVlauncher/prefetch"));
    EXPECT_EQ(orv::launcher_application::joinPaths("/home/u/ORVlauncher/prefetch", "desktop-orv-updater"),
              "/home/u/ORVlauncher/prefetch/desktop-orv-updater");

    testing_support::TemporaryDirectory folder;
    const auto inFolder = [&folder](const std::string& name) { return QString::fromStdString(folder.file(name)); };
    const QString path = inFolder("self-update.ini");
    testing_support::LogCapture log;
    ASSERT_TRUE(orv::launcher_application::writeSelfUpdateSettingsStub(path, "master"));
    EXPECT_TRUE(log.contains("Updater settings do not exist. Creating a stub for version '2.7.2.46'."));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Compared byte for byte: launcher and updater each get a section with the same channel and
    // version, with one blank line between them.
    EXPECT_EQ(file.readAll().toStdString(), "[mount-point-desktop-orv-launcher]\nchannel=master\nversion=2.7.2.46\n\n"
                                            "[mount-point-desktop-orv-updater]\nchannel=master\nversion=2.7.2.46\n");

    // An existing file, even an empty one, or a link is left alone.
    const QString empty = inFolder("empty.ini");
    // Opening for writing creates the file, and the temporary object closes it at the end of the
    // statement, leaving a file of zero bytes.
    QFile(empty).open(QIODevice::WriteOnly);
    EXPECT_FALSE(orv::launcher_application::writeSelfUpdateSettingsStub(empty, "master"));
    EXPECT_EQ(QFileInfo(empty).size(), 0);
    const QString link = inFolder("link.ini");
    // The link points to a file that does not exist. A mere test for existence follows the link
    // and would take the path for free.
    ASSERT_TRUE(QFile::link(inFolder("nowhere"), link));
    EXPECT_FALSE(orv::launcher_application::writeSelfUpdateSettingsStub(link, "master"));
    // Writing through the link would have created its target, so the target's absence shows that
    // nothing was written.
    EXPECT_FALSE(QFileInfo::exists(inFolder("nowhere")));
}

// Three attempts at the quit run: a scripted start that succeeds, a folder in which the check
// finds no program, and a check that passes although there is nothing to start. The function
// reports failure through its result and the log and lets no exception out.
TEST(RunUpdaterImmediately, StartsThePrefetchedCopyWithoutWaitingAndAnswersFalseWhenItCannotStart)
{
    orv::launcher_application::internals::LauncherUpdateParameters parameters("/home/u/ORVlauncher",
                                                                              "/home/u/ORVlauncher/prefetch");
    auto implementation = std::make_unique<ScriptedImplementation>(std::deque<std::int32_t>{});
    auto* processes = implementation.get();
    ProcessLauncher launcher(std::move(implementation));
    testing_support::LogCapture log;
    ASSERT_TRUE(runUpdaterImmediately(UpdateStrategy::Ready, parameters,
                                      "/home/u/ORVlauncher/prefetch/desktop-orv-updater", launcher,
                                      [](const std::string&) { return std::string(); }));
    const auto runs = processes->runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].command, "/home/u/ORVlauncher/prefetch/desktop-orv-updater/ORVupdater.exe");
    EXPECT_EQ(runs[0].directory, "/home/u/ORVlauncher/prefetch/desktop-orv-updater");
    // The updater has to outlast the launcher that is quitting, so the start must not wait for its
    // end.
    EXPECT_FALSE(runs[0].waited);
    // Compared with the scheduler's runs, /silent is gone and /disableUpdateMessageBox is there.
    // The alphabetical order remains.
    EXPECT_EQ(runs[0].arguments,
              (std::vector<std::string>{"/clientUpdatePath=/home/u/ORVlauncher", "/disableUpdateMessageBox",
                                        "/noElevationRequired", "/previousClientVersion=2.7.2.46",
                                        "/redistUpdatePath=/home/u/ORVlauncher", "/updateClient", "/updateRedist",
                                        "/updateStrategy=Ready"}));
    EXPECT_TRUE(log.contains("Launched updater from '/home/u/ORVlauncher/prefetch/desktop-orv-updater/ORVupdater.exe'. "
                             "It has process ID 4001, is not elevated, and return code 0."));

    // A folder without the updater: nothing there passes the check, so nothing is started.
    testing_support::TemporaryDirectory empty;
    // A launcher with the platform's own implementation, so the failures below come from real
    // files and a real attempt to start.
    ProcessLauncher realLauncher;
    EXPECT_FALSE(runUpdaterImmediately(UpdateStrategy::Ready, parameters, empty.path(), realLauncher));
    EXPECT_TRUE(log.contains("Could not run updater immediately! The updater '" + empty.path()
                             + "/ORVupdater.exe' is not started: it is no regular file."))
        << log.dump();

    // A check that passes with nothing to start: the process launcher's own failure.
    EXPECT_FALSE(runUpdaterImmediately(UpdateStrategy::Ready, parameters, empty.path(), realLauncher,
                                       [](const std::string&) { return std::string(); }));
    // The log is shared by both failed attempts, so two entries mean exactly one for each.
    EXPECT_EQ(log.count("Could not run updater immediately! "), 2u) << log.dump();
    EXPECT_TRUE(log.contains("Could not run updater immediately! Failed launching process '" +
                             empty.path() + "/ORVupdater.exe'"))
        << log.dump();
    EXPECT_FALSE(log.contains("Stack Trace")) << "the launch's outcome, not this thread's stack";
}

} // namespace

namespace {

/// The updater's two copies as real programs that record their folder and arguments and exit with
/// a chosen code; the scheduler's own timer starts the check.
class UpdateSchedulerProcessTest : public ::testing::Test {
protected:
    // Writes a shell script in the updater's place. It appends to a common file, so the lines of
    // both copies end up in the order in which they ran. The function returns void because a fatal
    // assertion cannot be used otherwise.
    void writeUpdater(const QString& folder, int exitCode)
    {
        QDir().mkpath(folder);
        QFile script(folder + "/ORVupdater.exe");
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QString("#!/bin/sh\necho \"$(pwd) $*\" >> '%1'\nexit %2\n")
                         .arg(QString::fromStdString(root.file("runs.txt")))
                         .arg(exitCode)
                         .toUtf8());
        // Closed before it is run: Linux refuses to execute a file that is still open for writing.
        script.close();
        // A newly created file is not executable, and the script is started as a program and so
        // needs that right.
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // One line per run, made of the working directory and the arguments. If no script has run
    // there is no file, and the list is empty.
    std::vector<std::string> runs() const
    {
        QFile file(QString::fromStdString(root.file("runs.txt")));
        std::vector<std::string> lines;
        if (file.open(QIODevice::ReadOnly)) {
            for (const auto& line : file.readAll().split('\n')) {
                // Each line ends with a line feed, so splitting leaves an empty piece after the
                // last one, which would count as a run.
                if (!line.isEmpty()) {
                    lines.push_back(line.toStdString());
                }
            }
        }
        return lines;
    }

    /// Starts a scheduler that never checked and waits until its first check has ended.
    std::vector<std::string> firstCheck()
    {
        // Keeps the real clocks and timer and replaces just the network question and the copy
        // check, so the result depends neither on the machine's connection nor on a signature.
        UpdateSchedulerSystem system = UpdateSchedulerSystem::real();
        system.networkAdapterAvailable = [] { return true; };
        // Shell scripts carry no signature; the check itself is tested on its own.
        system.prefetchedUpdaterProblem = [](const std::string&) { return std::string(); };
        orv::launcher_application::LauncherUpdateScheduler scheduler(
            std::make_unique<orv::launcher_application::internals::LauncherUpdateParameters>(
                launcherFolder().toStdString(), (launcherFolder() + "/prefetch").toStdString()),
            std::make_unique<ProcessLauncher>(), atSecond(0), sleepController, [] { return true; }, system);
        // The connections may follow the start, because a scheduler that never checked waits one
        // second before its first check.
        scheduler.start();
        std::vector<std::string> emitted;
        bool ended = false;
        // Without a connection type given, a signal emitted on another thread is queued to the
        // thread the scheduler lives in. The list and the flag are thus touched by this thread
        // alone and need no lock.
        QObject::connect(&scheduler, &UpdateScheduler::aboutToCheck, &scheduler,
                         [&] { emitted.push_back("aboutToCheck"); });
        QObject::connect(&scheduler, &UpdateScheduler::updateCheckStarted, &scheduler,
                         [&] { emitted.push_back("updateCheckStarted"); });
        QObject::connect(&scheduler, &UpdateScheduler::updateChecked, &scheduler,
                         [&] { emitted.push_back("updateChecked"); });
        // The three signals that can end a check set the flag as well; the ones before them only
        // record their name.
        QObject::connect(&scheduler, &UpdateScheduler::updateAvailable, &scheduler,
                         [&] { emitted.push_back("updateAvailable"), ended = true; });
        QObject::connect(&scheduler, &UpdateScheduler::noUpdateAvailable, &scheduler,
                         [&] { emitted.push_back("noUpdateAvailable"), ended = true; });
        QObject::connect(&scheduler, &UpdateScheduler::updateCheckFailed, &scheduler,
                         [&] { emitted.push_back("updateCheckFailed"), ended = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return ended; }, 30000)) << log.dump();
        // A little more time with the event loop running, so that a signal wrongly sent after the
        // final one would still show up in the list.
        QTest::qWait(50);
        return emitted;
    }

    QString launcherFolder() const { return QString::fromStdString(root.file("ORVlauncher")); }

    testing_support::TemporaryDirectory root;
    holvex::scheduling::SleepController sleepController;
    testing_support::LogCapture log;
};

// The scripts' real exit codes drive the check: 0 from the installed updater leads to the copy,
// whose 1 announces an update.
TEST_F(UpdateSchedulerProcessTest, TheFirstCheckRunsThePrefetchAndThenThePrefetchedCopyInItsFolder)
{
    writeUpdater(launcherFolder(), 0);
    const QString copyFolder = launcherFolder() + "/prefetch/desktop-orv-updater";
    writeUpdater(copyFolder, 1);

    EXPECT_EQ(firstCheck(), (std::vector<std::string>{"aboutToCheck", "updateCheckStarted", "updateChecked",
                                                      "updateAvailable"}));
    const std::string options = "/clientUpdatePath=" + launcherFolder().toStdString()
                                + " /noElevationRequired /previousClientVersion=2.7.2.46 /redistUpdatePath="
                                + launcherFolder().toStdString() + " /silent /updateClient /updateRedist";
    // The first word of each line is what pwd printed, which proves that each copy ran in its own
    // folder and not in that of the test.
    EXPECT_EQ(runs(), (std::vector<std::string>{
                          launcherFolder().toStdString() + " " + options + " /updateStrategy=BackgroundPrefetch",
                          copyFolder.toStdString() + " " + options + " /updateStrategy=BackgroundNormal"}));
}

TEST_F(UpdateSchedulerProcessTest, OnAMachineWithoutSelfUpdateSettingsTheStubIsThereBeforeTheFirstRun)
{
    const QString stub = orv::launcher::selfUpdateSettingsPath();
    // A file left from before would make the script find it even if the scheduler wrote none.
    QFile::remove(stub);
    // The updater notes whether it finds the settings when it starts.
    QDir().mkpath(launcherFolder());
    QFile script(launcherFolder() + "/ORVupdater.exe");
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The line is written only if the settings exist at the moment the updater starts. Exit code 3
    // then ends the check after the prefetch, so one line is the most there can be.
    script.write(QString("#!/bin/sh\ntest -f '%1' && echo found >> '%2'\nexit 3\n")
                     .arg(stub, QString::fromStdString(root.file("runs.txt")))
                     .toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    firstCheck();
    EXPECT_EQ(runs(), std::vector<std::string>{"found"});
    QSettings settings(stub, QSettings::IniFormat);
    EXPECT_EQ(settings.value("mount-point-desktop-orv-launcher/version").toString(), QString("2.7.2.46"));
    EXPECT_EQ(settings.value("mount-point-desktop-orv-updater/channel").toString(), QString("master"));
    // Removed again because the path does not lie in this test's temporary folder.
    QFile::remove(stub);
}

TEST_F(UpdateSchedulerProcessTest, APrefetchThatEndsWithThreeFailsTheCheckWithoutASecondRun)
{
    writeUpdater(launcherFolder(), 3);
    // The copy is there and would leave a line if it ran, so the single line below proves that it
    // was not started.
    writeUpdater(launcherFolder() + "/prefetch/desktop-orv-updater", 0);
    EXPECT_EQ(firstCheck(), (std::vector<std::string>{"aboutToCheck", "updateCheckStarted", "updateCheckFailed"}));
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_FALSE(log.contains("Could not run updater"));
}

TEST_F(UpdateSchedulerProcessTest, AMissingUpdaterIsALaunchErrorWithAReport)
{
    // No script was written, so the start itself fails. The check has been announced by then and
    // must still end with a signal.
    EXPECT_EQ(firstCheck(), (std::vector<std::string>{"aboutToCheck", "updateCheckStarted", "updateCheckFailed"}));
    EXPECT_TRUE(log.contains("Could not run updater immediately! ")) << log.dump();
    EXPECT_TRUE(log.contains("No problem-report sender; dropping the report"));
}

} // namespace

namespace {

namespace fs = std::filesystem;

/// A folder with the running launcher signed by the maker, the trust root of the maker's authority
/// seeded, and signers for the cases.
class ProgramSignatureTest : public ::testing::Test {
protected:
    // The trust root comes first, then the maker's certificate, then the launcher signed with it;
    // each step uses the result of the one before.
    ProgramSignatureTest()
    {
        oslayer::seedCodeSigningTrustRoot(signing.rootCertificateFile());
        maker = signing.issue({makerSubject}, "1001");
        write("ORVlauncher.exe", "the launcher", maker);
    }

    std::string path(const std::string& name) const { return (folder / name).string(); }

    /// Writes the file and signs it unless no signer is given.
    std::string write(const std::string& name, const std::string& content, const std::string& signer = {})
    {
        testing_support::writeFile(folder / name, content);
        // Without a signer an older signature file beside the program stays as it was. The
        // tampered case depends on this: new content next to the signature of the old.
        if (!signer.empty()) {
            signing.sign(path(name), signer);
        }
        return path(name);
    }

    // The publisher is not given by name: the launcher's own signature says who the maker is, and
    // the program asked about is measured against it. An empty answer means that it passes.
    std::string problem(const std::string& name) const
    {
        return holvex::updater_metadata::programSignatureProblem(path(name), path("ORVlauncher.exe"));
    }

    static constexpr const char* makerSubject = "/C=DE/O=Falkrin Orv/CN=Falkrin Orv";
    // The same subject as it appears in the messages, where the parts come in reverse order and
    // are separated by commas.
    static constexpr const char* makerName = "CN=Falkrin Orv,O=Falkrin Orv,C=DE";

    testing_support::TemporaryMachineRoot machine;
    testing_support::CodeSigningFixtures signing;
    // Computed from the machine root, so it has to be declared after it: members are initialised
    // in the order of their declaration.
    fs::path folder = machine.path() / "programs";
    std::string maker;
};

TEST_F(ProgramSignatureTest, OnlyAnUnchangedFileSignedByTheRunningProgramsPublisherPasses)
{
    // Another authority, which the machine does not trust, issues a certificate for the maker's name.
    testing_support::CodeSigningFixtures otherAuthority;
    write("signed.exe", "updater bytes", maker);
    write("tampered.exe", "updater bytes", maker);
    // Same length and one letter changed, written without a signer, so the signature made for the
    // first content remains.
    write("tampered.exe", "updater bytez");
    write("unsigned.exe", "updater bytes");
    write("stranger.exe", "updater bytes", signing.issue({"/C=DE/O=Someone Else/CN=Someone Else"}, "1002"));
    // The maker's renewed certificate: the same subject, a serial number and a key of its own.
    write("reissued.exe", "updater bytes", signing.issue({makerSubject}, "1003"));
    // The maker's common name asked for by others: another organisation, no organisation, or one
    // name whose value spells the maker's whole subject.
    write("other-organisation.exe", "updater bytes", signing.issue({"/C=DE/O=Orv Fan Club/CN=Falkrin Orv"}, "1004"));
    write("common-name-only.exe", "updater bytes", signing.issueSigner("Falkrin Orv", "1005"));
    // The commas belong to the value of a single name. In the expected message they carry a
    // backslash, which keeps this one name distinct from a subject of three parts.
    write("spelled.exe", "updater bytes", signing.issueSigner("Falkrin Orv,O=Falkrin Orv,C=DE", "1006"));
    // The maker's subject on certificates that are not for signing code.
    write("server-auth.exe", "updater bytes",
          signing.issue({makerSubject, "critical,digitalSignature", "serverAuth"}, "1007"));
    write("no-digital-signature.exe", "updater bytes",
          signing.issue({makerSubject, "critical,keyEncipherment", "codeSigning"}, "1008"));
    write("other-root.exe", "updater bytes");
    // Subject and serial number both equal the maker's; the issuing authority is the sole
    // difference, so this case fails if the chain up to the trusted root is not examined.
    otherAuthority.sign(path("other-root.exe"), otherAuthority.issue({makerSubject}, "1001"));
    write("self-signed.exe", "updater bytes", signing.issueSelfSignedSigner(makerSubject, "1001"));
    fs::create_symlink(folder / "signed.exe", folder / "link.exe");
    // The link gets a signature that fits the bytes it leads to, so its refusal can only be due to
    // the kind of file it is.
    fs::copy_file(folder / "signed.exe.sig", folder / "link.exe.sig");
    fs::create_directories(folder / "folder.exe");
    write("empty.exe", "", maker);

    // The common end of the messages that name a wrong signer; the opening quote and the signer's
    // subject stand in the table.
    const std::string notTheMaker = std::string("', not by '") + makerName + "'";
    const std::pair<const char*, std::string> cases[] = {
        {"signed.exe", ""},
        {"empty.exe", ""},
        {"reissued.exe", ""},
        {"tampered.exe", "its signature does not verify (error 0x80096010)"},
        {"unsigned.exe", "it has no readable signature (error 0x80092009)"},
        {"stranger.exe", "it is signed by 'CN=Someone Else,O=Someone Else,C=DE" + notTheMaker},
        {"other-organisation.exe", "it is signed by 'CN=Falkrin Orv,O=Orv Fan Club,C=DE" + notTheMaker},
        {"common-name-only.exe", "it is signed by 'CN=Falkrin Orv" + notTheMaker},
        {"spelled.exe", "it is signed by 'CN=Falkrin Orv\\,O=Falkrin Orv\\,C=DE" + notTheMaker},
        {"server-auth.exe", "its signature does not verify (error 0x800b0110)"},
        {"no-digital-signature.exe", "its signature does not verify (error 0x800b0110)"},
        {"other-root.exe", "its signature does not verify (error 0x800b010a)"},
        {"self-signed.exe", "its signature does not verify (error 0x800b010a)"},
        {"link.exe", "it is no regular file"},
        {"folder.exe", "it is no regular file"},
        {"missing.exe", "it is no regular file"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(problem(name), expected) << name;
    }

    // A running program without a signature trusts nothing; a machine without a trust root neither.
    write("ORVlauncher.exe", "an unsigned launcher");
    // Writing without a signer leaves the old signature file behind, so it has to be removed to
    // make the launcher unsigned.
    fs::remove(folder / "ORVlauncher.exe.sig");
    EXPECT_EQ(problem("signed.exe"), "the running program's signature cannot be read (error 0x80092009)");
    write("ORVlauncher.exe", "the launcher", maker);
    // With the launcher signed again the same file passes, which shows that the refusal before was
    // due to the launcher and not to the file.
    EXPECT_EQ(problem("signed.exe"), "");
    oslayer::seedCodeSigningTrustRoot("");
    EXPECT_EQ(problem("signed.exe"), "its signature does not verify (error 0x800b0109)");
}

TEST_F(ProgramSignatureTest, ThreeYearsOnOnlyATimestampedSignatureStillPasses)
{
    // The running launcher's own certificate has run out too: it only names the maker.
    const std::string authority = signing.issueTimeStampingAuthority("ORV Test Time", "5001");
    write("stamped.exe", "updater bytes", maker);
    // Stamped once the authority's certificate is valid.
    signing.timestamp(path("stamped.exe"), authority, std::chrono::system_clock::now());
    // Signed by the same maker as the stamped file, so the timestamp is the one difference between
    // the two outcomes.
    write("plain.exe", "updater bytes", maker);
    // Moves the time used for the check 24 * 365 * 3 = 26,280 hours ahead. Both files were signed
    // at the real present, when the certificate was valid.
    oslayer::seedCodeSigningTime(
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 3)));
    EXPECT_EQ(problem("stamped.exe"), "");
    EXPECT_EQ(problem("plain.exe"), "its signature does not verify (error 0x800b0101)");
}

TEST_F(ProgramSignatureTest, TheQuitRunStartsASignedCopyAndNotOneChangedByOneByte)
{
    const fs::path copyFolder = folder / "prefetch" / "desktop-orv-updater";
    fs::create_directories(copyFolder);
    const fs::path copy = copyFolder / "ORVupdater.exe";
    // The recorder takes the updater's place: a real program that writes down its arguments and
    // working directory, so the test sees what the started process itself received.
    fs::copy_file(testing_support::recorderPath(), copy);
    signing.sign(copy.string(), maker);
    const fs::path recording = machine.path() / "recording";
    // Set in this process before the launch, because a child process inherits the environment as
    // it is when it starts.
    qputenv("ORV_RECORDER_OUTPUT", QByteArray::fromStdString(recording.string()));

    orv::launcher_application::internals::LauncherUpdateParameters parameters(path("launcher"),
                                                                              path("prefetch"));
    const auto check = [this](const std::string& program) {
        return holvex::updater_metadata::programSignatureProblem(program, path("ORVlauncher.exe"));
    };
    testing_support::LogCapture log;
    holvex::process_launching::ProcessLauncher launcher;
    ASSERT_TRUE(runUpdaterImmediately(UpdateStrategy::Ready, parameters, copyFolder.string(), launcher, check))
        << log.dump();
    const testing_support::Recording started = testing_support::expectRecording(recording);
    // The first entry is the path of the program itself, followed by the options in their usual
    // order.
    EXPECT_EQ(started.arguments,
              (std::vector<std::string>{copy.string(), "/clientUpdatePath=" + path("launcher"),
                                        "/disableUpdateMessageBox", "/noElevationRequired",
                                        "/previousClientVersion=2.7.2.46", "/redistUpdatePath=" + path("launcher"),
                                        "/updateClient", "/updateRedist", "/updateStrategy=Ready"}));
    EXPECT_EQ(started.workingDirectory, copyFolder.string());

    // One byte of the program changes after it was signed. The changed program takes the place of
    // the signed one as a new file, as an update does: the first copy may still be running, and a
    // running program cannot be written to.
    fs::remove(recording);
    std::string bytes = testing_support::readFile(copy);
    // Flips a single bit in the middle of the file, for instance 0x61 to 0x41. The size stays the
    // same, so only the content can give the change away.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    const fs::path changed = copyFolder / "changed.exe";
    testing_support::writeFile(changed, bytes);
    // The new file gets the execute right of the old one, so that the refusal cannot come from a
    // program that could not be started anyway.
    fs::permissions(changed, fs::status(copy).permissions());
    // The rename puts the new file in place in one step. The signature file is found by the
    // program's name, so the old signature now stands beside the changed bytes.
    fs::rename(changed, copy);
    // Attached after the first, successful launch, so the count of zero below speaks of the second
    // attempt alone.
    QSignalSpy launched(&launcher, &ProcessLauncher::processLaunched);
    EXPECT_FALSE(runUpdaterImmediately(UpdateStrategy::Ready, parameters, copyFolder.string(), launcher, check));
    EXPECT_TRUE(log.contains("Could not run updater immediately! The updater '" + copy.string() +
                             "' is not started: its signature does not verify (error 0x80096010)."))
        << log.dump();
    EXPECT_TRUE(log.contains("No problem-report sender; dropping the report 'The updater '" + copy.string() +
                             "' is not started: its signature does not verify (error 0x80096010).'."));
    EXPECT_EQ(launched.count(), 0);
    EXPECT_FALSE(fs::exists(recording));
}

TEST(LauncherUpdateParameters, ACheckIntervalThatIsNotAPositive32BitNumberGivesTheDefault)
{
    testing_support::TemporaryMachineRoot machine;
    const fs::path config = fs::path(holvex::file_system::machineClientDataFolder()) / "config.json";
    const orv::launcher_application::internals::LauncherUpdateParameters parameters("/home/u/ORVlauncher",
                                                                                    "/home/u/ORVlauncher/prefetch");
    // The raw JSON value and the interval expected from it. Positive numbers below 60 are raised
    // to 60, and 2147483647, the largest signed 32-bit number, is still taken. One more, zero,
    // negative numbers, a word or an array give 3600, while a number in quotes is read as that
    // number.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"60", 60},
        {"1", 60},
        {"59", 60},
        {"2147483647", 2147483647},
        {"9223372036854775807", 3600},
        {"-9223372036854775808", 3600},
        {"2147483648", 3600},
        {"0", 3600},
        {"-1", 3600},
        {"-2147483648", 3600},
        {"\"60\"", 60},
        {"\"sixty\"", 3600},
        {"[60]", 3600},
    };
    for (const auto& [value, expected] : cases) {
        // One parameters object serves the whole table, so the interval has to be read from the
        // file at each call and not kept from the first.
        testing_support::writeFile(config, std::string("{\"selfUpdateCheckIntervalSeconds\": ") + value + "}");
        testing_support::LogCapture log;
        EXPECT_EQ(parameters.checkInterval(), expected) << value;
        // Falling back to the default must not go unnoticed: exactly one line is logged, either
        // that the value could not be read or that it was not acceptable. The sum allows for both
        // without saying which.
        if (expected == 3600) {
            EXPECT_EQ(log.count("Could not read selfUpdateCheckIntervalSeconds from: ") +
                          log.count("The self-update check interval of "),
                      1u)
                << value << "\n" << log.dump();
        }
    }
    testing_support::writeFile(config, "{\"selfUpdateCheckIntervalSeconds\": 0}");
    testing_support::LogCapture log;
    // The value was covered by the table; this call is made for the wording of its log line.
    parameters.checkInterval();
    EXPECT_TRUE(log.contains("The self-update check interval of 0 seconds is not positive; using 3600 seconds."));
    // The file is writable by every user: an interval of one second would run the updater nonstop.
    testing_support::writeFile(config, "{\"selfUpdateCheckIntervalSeconds\": 1}");
    parameters.checkInterval();
    EXPECT_TRUE(log.contains("The self-update check interval of 1 seconds is too short; using 60 seconds."));
}

} // namespace
