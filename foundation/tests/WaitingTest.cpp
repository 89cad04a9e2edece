// foundation/time/Waiting.h: waiting until or while a condition holds, and sleeps.

#include "foundation/time/Waiting.h"
#include "testing/ManualClock.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace std::chrono_literals;
using holvex::fundamentals::StdChronoClock;
using holvex::fundamentals::TimeoutError;
using holvex::fundamentals::waitUntil;
using holvex::scheduling::waitWhile;
using testing_support::ManualClock;

namespace {

using Hours32 = std::chrono::duration<std::int32_t, std::ratio<3600>>;

/// A condition that never holds and notes, for each call, how much time had passed on the clock.
struct NeverTrue {
    const ManualClock& clock;
    std::vector<std::chrono::milliseconds> calls;

    std::function<bool()> condition()
    {
        return [this] {
            calls.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.sinceStart()));
            return false;
        };
    }
};

} // namespace

TEST(WaitUntil, FalseConditionIsAskedFourTimesInOneSecondAt300MsThenTimesOut)
{
    ManualClock clock;
    NeverTrue never{clock, {}};
    try {
        waitUntil(never.condition(), clock, 300ms, 1s, clock.sleeper());
        FAIL() << "the wait returned";
    } catch (const TimeoutError& error) {
        EXPECT_EQ(error.message(), "The waiting timeout was triggered.");
    }
    // The check before the fourth sleep sees 900 ms, less than one whole second.
    EXPECT_EQ(never.calls, (std::vector<std::chrono::milliseconds>{300ms, 600ms, 900ms, 1200ms}));
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>(4, 300ms)));
}

TEST(WaitUntil, FalseConditionTimesOutOnTheRealClock)
{
    const StdChronoClock clock;
    int calls = 0;
    const auto begin = std::chrono::steady_clock::now();
    // Just under four intervals: the fourth call still comes when the first three sleeps wake up to
    // 290 ms late in all, as on a loaded machine, and the time-out has passed once it has.
    EXPECT_THROW(waitUntil([&calls] { return ++calls < 0; }, clock, 300ms, 1190ms), TimeoutError);
    EXPECT_EQ(calls, 4);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 1200ms);
}

TEST(WaitUntil, ReturnsWhenTheConditionHolds)
{
    struct Case {
        const char* name;
        std::chrono::seconds timeout;
        std::chrono::hours clockStepPerCall;
        int trueOnCall;
    };
    const Case cases[] = {
        {"true from the start still costs one interval", 1s, 0h, 1},
        {"a zero time-out never expires", 0s, 1000h, 6},
        {"a negative time-out never expires", -5s, 1000h, 6},
        {"holds before the time-out", 10s, 0h, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        int calls = 0;
        const auto condition = [&] {
            clock.advance(c.clockStepPerCall);
            return ++calls == c.trueOnCall;
        };
        EXPECT_NO_THROW(waitUntil(condition, clock, 250ms, c.timeout, clock.sleeper()));
        EXPECT_EQ(calls, c.trueOnCall);
        EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>(c.trueOnCall, 250ms)));
    }
}

TEST(WaitUntil, ElapsedTimeCountsInWholeUnitsOfTheTimeout)
{
    // The reconnect loop waits in seconds for at most one unit of 3600 seconds.
    struct Case {
        std::chrono::seconds jump;
        int expectedCalls;
    };
    for (const Case c : {Case{3599s, 2}, Case{3600s, 1}, Case{100000s, 1}}) {
        SCOPED_TRACE(c.jump.count());
        ManualClock clock;
        int calls = 0;
        // The first answer makes the clock jump; the sleeps themselves take no time.
        const auto condition = [&] {
            if (++calls == 1) {
                clock.advance(c.jump);
            }
            return calls == 2;
        };
        if (c.expectedCalls == 2) {
            EXPECT_NO_THROW(waitUntil(condition, clock, 1s, Hours32(1), [](std::chrono::nanoseconds) {}));
        } else {
            EXPECT_THROW(waitUntil(condition, clock, 1s, Hours32(1), [](std::chrono::nanoseconds) {}), TimeoutError);
        }
        EXPECT_EQ(calls, c.expectedCalls);
    }
}

TEST(WaitUntil, ConditionErrorsPassThrough)
{
    ManualClock clock;
    EXPECT_THROW(
        waitUntil([]() -> bool { throw std::runtime_error("state unreadable"); }, clock, 1ms, 1s, clock.sleeper()),
        std::runtime_error);
    EXPECT_EQ(clock.sleeps.size(), 1u);
}

TEST(WaitUntil, IntervalBeyondTheNanosecondRangeSleepsTheLongestTime)
{
    ManualClock clock;
    waitUntil([] { return true; }, clock, std::chrono::seconds::max(), 0s, clock.sleeper());
    waitUntil([] { return true; }, clock, std::chrono::hours::min(), 0s, clock.sleeper());
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{std::chrono::nanoseconds::max(),
                                                                     std::chrono::nanoseconds::min()}));
}

TEST(WaitWhile, ReturnsOnTheFirstFalseAndTimesOutLikeWaitUntil)
{
    {
        ManualClock clock;
        int calls = 0;
        waitWhile([&calls] { return ++calls < 3; }, clock, 30ms, 20s, clock.sleeper());
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(clock.sinceStart(), 90ms);
    }
    {
        ManualClock clock;
        int calls = 0;
        try {
            waitWhile([&calls] { return ++calls > 0; }, clock, 30ms, 20s, clock.sleeper());
            FAIL() << "the wait returned";
        } catch (const TimeoutError& error) {
            EXPECT_EQ(error.message(), "The waiting timeout was triggered.");
        }
        // 20 s / 30 ms = 666.7: the 667th check still sees 19 whole seconds.
        EXPECT_EQ(calls, 667);
    }
}

TEST(SleepOnSteadyClock, SleepsAtLeastTheInterval)
{
    const auto begin = std::chrono::steady_clock::now();
    holvex::fundamentals::sleepOnSteadyClock(20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 20ms);
    const auto again = std::chrono::steady_clock::now();
    holvex::fundamentals::sleepOnSteadyClock(-std::chrono::hours(1));
    EXPECT_LT(std::chrono::steady_clock::now() - again, 10s);
}
