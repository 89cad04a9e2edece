// foundation/time/PeriodicOperation.h: an operation run once per period on an executor.

#include "foundation/time/PeriodicOperation.h"

#include "foundation/tests/SchedulingTestSupport.h"
#include "testing/LogCapture.h"
#include "testing/ManualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using holvex::fundamentals::AbortSignal;
using holvex::scheduling::OperationExecutor;
using holvex::scheduling::PeriodicOperation;
using testing_support::ManualClock;
using testing_support::pumpUntil;
using namespace std::chrono_literals;

namespace {

// Drives a periodic operation with a hand-moved clock and a real executor, and checks when it is
// submitted, refused or forced. Time passes for the operation only through the clock, so each due
// moment is exact, while pumping the executor lets submitted runs finish. The operation and the
// executor write to the same log channel, and the fixture filters out the executor's lines so that
// the operation's own decisions can be compared in order.
class PeriodicOperationTest : public testing_support::ChannelLogTest {
protected:
    PeriodicOperationTest() : ChannelLogTest({8, "OperationExecutor"}) {}

    /// Lines of the channel written by the periodic operation (not the executor's own), unprefixed.
    std::vector<std::string> schedulingLines() const
    {
        std::vector<std::string> texts;
        for (const std::string& line : capture.lines("OperationExecutor")) {
            // The text begins after the "]: " that closes the prefix, three characters on, so this
            // relies on each captured line having that prefix.
            const std::string text = line.substr(line.find("]: ") + 3);
            // rfind with position 0 tests only the start of the text, so a line that mentions the
            // executor further on is kept.
            if (text.rfind("The executor ", 0) != 0) {
                texts.push_back(text);
            }
        }
        return texts;
    }

    ManualClock clock;
};

} // namespace

TEST_F(PeriodicOperationTest, RunsOncePerPeriodAndNeverWhileAnEarlierRunIsScheduled)
{
    OperationExecutor executor("Internet Connectivity Checker", 2);
    // Holds the first run open while the test moves the clock on. The body waits for it on another
    // thread than the test's, hence the atomics.
    std::atomic<bool> mayReturn{false};
    std::atomic<int> runs{0};
    std::vector<bool> results;
    PeriodicOperation<bool> check(
        executor, 1000ms, clock, "Connectivity check",
        [&](const AbortSignal&) {
            ++runs;
            while (!mayReturn) {
                std::this_thread::sleep_for(1ms);
            }
            return true;
        },
        [&](bool&& available) { results.push_back(available); }, nullptr);

    // One millisecond short of the period is not due; exactly 1000 ms is.
    clock.advance(999ms);
    EXPECT_FALSE(check.scheduleIfDue().hasValue());
    clock.advance(1ms);
    const auto first = check.scheduleIfDue();
    ASSERT_TRUE(first.hasValue());
    EXPECT_TRUE(executor.isScheduled(first.value()));
    EXPECT_EQ(check.pendingOperationId(), first);

    // Due again by the clock, but the first run has not ended.
    clock.advance(1500ms);
    // 1500 ms have passed since the first submission, so only the unfinished run can be the reason
    // for this refusal.
    EXPECT_FALSE(check.scheduleIfDue().hasValue());

    mayReturn = true;
    ASSERT_TRUE(pumpUntil(executor, [&] { return !results.empty(); }));
    // The clock has not moved since the refusal: the period was already over, so the end of the
    // first run is enough.
    const auto second = check.scheduleIfDue();
    ASSERT_TRUE(second.hasValue());
    EXPECT_NE(second.value(), first.value());
    // The period now counts from the second submission.
    clock.advance(999ms);
    // The second submission was at 2500 ms and the clock now shows 3499 ms. A fixed grid of 1000
    // ms steps would have come due at 3000 ms.
    EXPECT_FALSE(check.scheduleIfDue().hasValue());
    ASSERT_TRUE(pumpUntil(executor, [&] { return results.size() == 2; }));
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(results, (std::vector<bool>{true, true}));

    // One line for each of the five scheduleIfDue calls; the two kinds of refusal have different
    // texts, which tells them apart.
    EXPECT_EQ(schedulingLines(), (std::vector<std::string>{
                                     "Not scheduling 'Connectivity check' as it has not started or the timer is not expired.",
                                     "Scheduling operation 'Connectivity check'.",
                                     "Not scheduling 'Connectivity check' as it is already scheduled.",
                                     "Scheduling operation 'Connectivity check'.",
                                     "Not scheduling 'Connectivity check' as it has not started or the timer is not expired.",
                                 }));
}

TEST_F(PeriodicOperationTest, AnUnstartedOperationRunsOnlyWhenScheduledOrStarted)
{
    OperationExecutor executor("Checker", 2);
    std::atomic<int> runs{0};
    // Without a period in the constructor no countdown starts, so even 24 hours make nothing due.
    PeriodicOperation<int> check(
        executor, clock, "API status check", [&](const AbortSignal&) { return ++runs; }, nullptr, nullptr);

    clock.advance(24h);
    EXPECT_FALSE(check.scheduleIfDue().hasValue());
    EXPECT_FALSE(check.isStarted());

    // Forcing works without a started countdown.
    check.schedule();
    ASSERT_TRUE(check.pendingOperationId().hasValue());
    EXPECT_TRUE(pumpUntil(executor, [&] { return executor.runningOperationCount() == 0; }));

    check.start(500ms);
    // The forced run has ended, so its id is no longer pending.
    EXPECT_FALSE(check.pendingOperationId().hasValue());
    // The countdown begins at start: the 24 hours that passed before it do not count.
    EXPECT_FALSE(check.scheduleIfDue().hasValue());
    clock.advance(500ms);
    EXPECT_TRUE(check.scheduleIfDue().hasValue());

    // A forced countdown is due at once; schedule clears the force.
    EXPECT_TRUE(pumpUntil(executor, [&] { return executor.runningOperationCount() == 0; }));
    // The clock stands still from here to the next refusal, so only the force can make the
    // operation due, and it does so once.
    check.force();
    EXPECT_TRUE(check.scheduleIfDue().hasValue());
    EXPECT_TRUE(pumpUntil(executor, [&] { return executor.runningOperationCount() == 0; }));
    EXPECT_FALSE(check.scheduleIfDue().hasValue());

    // A period of zero never comes due by itself.
    check.start(0ms);
    clock.advance(24h);
    EXPECT_FALSE(check.scheduleIfDue().hasValue());
    // The three runs are the direct schedule, the one due after 500 ms and the forced one.
    EXPECT_EQ(runs.load(), 3);
}

TEST_F(PeriodicOperationTest, NothingIsRememberedWhenTheExecutorShutsDown)
{
    OperationExecutor executor("Checker", 2);
    bool ran = false;
    PeriodicOperation<int> check(
        executor, 100ms, clock, "Connectivity check",
        [&](const AbortSignal&) {
            ran = true;
            return 1;
        },
        nullptr, nullptr);
    // Shut down before the first due moment, so that the operation meets an executor that refuses
    // it.
    executor.shutdown();
    clock.advance(100ms);
    EXPECT_FALSE(check.scheduleIfDue().hasValue());
    // A refused submission must leave no id behind, or the next tick would be turned down as
    // already scheduled.
    EXPECT_FALSE(check.pendingOperationId().hasValue());
    // The countdown was not restarted: the next tick tries again.
    EXPECT_FALSE(check.scheduleIfDue().hasValue());
    EXPECT_FALSE(ran);
    // The "Scheduling" line is written before the executor's refusal is known, so each of the two
    // attempts leaves a pair of lines.
    EXPECT_EQ(schedulingLines(), (std::vector<std::string>{
                                     "Scheduling operation 'Connectivity check'.",
                                     "Operation 'Connectivity check' was not scheduled: executor is shutting down.",
                                     "Scheduling operation 'Connectivity check'.",
                                     "Operation 'Connectivity check' was not scheduled: executor is shutting down.",
                                 }));
}
