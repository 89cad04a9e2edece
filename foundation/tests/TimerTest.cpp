// foundation/time/Timer.h: a timer's firing, its stop and its callback's errors.

#include "foundation/time/Timer.h"

#include "foundation/tests/SchedulingTestSupport.h"
#include "testing/LogCapture.h"
#include "testing/ManualClock.h"
#include "testing/Polling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using holvex::scheduling::Timer;
using namespace std::chrono_literals;
using MillisecondTimer = Timer<std::chrono::milliseconds, std::chrono::milliseconds>;

namespace {

using testing_support::waitUntil;

// Runs Timer against real time and against a manual clock, and takes its log lines as evidence of
// what it is doing. Callbacks run while the test body goes on, so the counters they share are
// atomic, and tests wait with waitUntil for a count or a log line before they check. The fixture's
// helpers cut the captured Timer lines down to their messages, which are then compared whole.
// Callback errors and the warning about a stop from inside the callback are read from the Default
// channel instead.
class TimerTest : public testing_support::ChannelLogTest {
protected:
    TimerTest() : ChannelLogTest({7, "Timer"}) {}

    /// Lines of the Timer channel without their thread prefix.
    std::vector<std::string> timerLines() const
    {
        std::vector<std::string> texts;
        for (const std::string& line : capture.lines("Timer")) {
            // The searched text is three characters long, so adding 3 lands on the message: "[TID
            // 5][Timer]: x" becomes "x".
            texts.push_back(line.substr(line.find("]: ") + 3));
        }
        return texts;
    }

    std::size_t timerLineCount(const std::string& text) const
    {
        const auto lines = timerLines();
        // Counts lines equal to the whole text; a line that merely contains it does not count.
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
    }
};

} // namespace

TEST_F(TimerTest, FiresAtOnceAndThenEveryInterval)
{
    std::atomic<int> firings{0};
    const auto constructed = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::rep> firstFiring{0};
    {
        // The interval comes before the callback and the first delay after it: 200ms between
        // firings, 0ms before the first.
        MillisecondTimer timer(
            "fast", 200ms,
            [&] {
                // The post-increment yields the count before this firing, so only the first firing
                // stores its time.
                if (firings++ == 0) {
                    firstFiring = std::chrono::steady_clock::now().time_since_epoch().count();
                }
            },
            0ms);
        std::this_thread::sleep_for(1s);
        timer.stop();
        const int fired = firings.load();
        // Firings at about 0, 200, 400, 600 and 800ms make five, and one at 1000ms may or may not
        // be seen. The bounds leave room for one more or one fewer.
        EXPECT_GE(fired, 4);
        EXPECT_LE(fired, 6);
        // Longer than one interval, so a timer that was still running would fire again within it.
        std::this_thread::sleep_for(250ms);
        EXPECT_EQ(firings.load(), fired) << "fired after stop";
    }
    const auto firstDelay = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(firstFiring.load()))
        - constructed;
    EXPECT_LT(firstDelay, 100ms);

    const auto lines = timerLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "The timer 'fast' is starting after a delay of 0ms and firing every 200ms.");
    EXPECT_EQ(timerLineCount("The timer 'fast' is no longer set to keep firing."), 1u);
    // Destroying the stopped timer does not stop it again.
    EXPECT_EQ(timerLineCount("The timer 'fast' is preparing to stop."), 1u);
    EXPECT_EQ(lines.back(), "The timer 'fast' is stopped.");
}

TEST_F(TimerTest, StopDuringTheFirstDelayEndsAtOnceWithoutFiring)
{
    std::atomic<int> firings{0};
    const auto before = holvex::fundamentals::steadyClock().now();
    Timer<> timer("System Self-update Check", std::chrono::seconds(60), [&] { ++firings; }, std::chrono::seconds(10));
    const auto after = holvex::fundamentals::steadyClock().now();

    // The construction lies between the two clock readings, so the first firing time must lie
    // between those readings plus the 10s delay.
    const auto next = timer.nextFiringTime();
    EXPECT_GE(next, before + 10s);
    EXPECT_LE(next, after + 10s);

    // Waits until the timer reports that it is in its delay, so that stop() interrupts the delay
    // instead of coming before it.
    ASSERT_TRUE(waitUntil([&] {
        return timerLineCount("The timer 'System Self-update Check' will delay firing for 10000ms.") == 1;
    })) << capture.dump();
    const auto stopping = std::chrono::steady_clock::now();
    timer.stop();
    // Half of the 10s delay: a stop that sat out the delay would take longer than this.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    EXPECT_EQ(firings.load(), 0);
    // The whole sequence is compared, so any additional wait or firing line would fail the test as
    // well.
    EXPECT_EQ(timerLines(), (std::vector<std::string>{
                                "The timer 'System Self-update Check' is starting after a delay of 10000ms and firing "
                                "every 60000ms.",
                                "The timer 'System Self-update Check' will delay firing for 10000ms.",
                                "The timer 'System Self-update Check' is preparing to stop.",
                                "The timer 'System Self-update Check' is stopping.",
                                "The timer 'System Self-update Check' delayed firing for 0ms.",
                                "The timer 'System Self-update Check' is no longer set to keep firing.",
                                "The timer 'System Self-update Check' is stopped.",
                            }));
}

TEST_F(TimerTest, TheClockDecidesWhenTheTimerFires)
{
    // Real waits end, but the clock stands still: the timer must neither leave its delay nor fire
    // again before the clock says so.
    testing_support::ManualClock clock;
    std::atomic<int> firings{0};
    // With a 100ms delay and a 200ms interval, firings are due at 100, 300 and 500ms after the
    // clock's start. Time on this clock passes only through the advance() calls below.
    MillisecondTimer timer("stepped", 200ms, [&] { ++firings; }, 100ms, clock);
    EXPECT_EQ(timer.nextFiringTime(), testing_support::ManualClock::defaultStart + 100ms);

    // A real wait has ended while the clock shows 0ms passed, and still nothing may fire. At least
    // one such line is asked for, not exactly one, because a standing clock can make the timer
    // wait again and again.
    ASSERT_TRUE(waitUntil([&] { return timerLineCount("The timer 'stepped' delayed firing for 0ms.") >= 1; }));
    EXPECT_EQ(firings.load(), 0);

    clock.advance(100ms);
    ASSERT_TRUE(waitUntil([&] { return firings.load() == 1; }));
    // Fired at 100ms, so the next one is due a full interval later.
    EXPECT_EQ(timer.nextFiringTime(), testing_support::ManualClock::defaultStart + 300ms);

    ASSERT_TRUE(waitUntil([&] {
        return timerLineCount("The timer 'stepped' did not have the interval elapse, and will perform a wait of 200ms.")
            >= 1;
    })) << capture.dump();
    EXPECT_GE(timerLineCount("Not firing Timer 'stepped' because only 0ms passed."), 1u);
    EXPECT_EQ(firings.load(), 1);

    // The clock now shows 250ms, which is 150ms after the firing, so 50ms of the interval remain
    // and the next wait must be that short.
    clock.advance(150ms);
    ASSERT_TRUE(waitUntil([&] {
        return timerLineCount("The timer 'stepped' did not have the interval elapse, and will perform a wait of 50ms.")
            >= 1;
    })) << capture.dump();
    EXPECT_EQ(firings.load(), 1);

    clock.advance(50ms);
    ASSERT_TRUE(waitUntil([&] { return firings.load() == 2; }));
    // The first firing logs 300ms, which equals the interval plus the first delay; the second logs
    // the 200ms from 100 to 300.
    EXPECT_EQ(timerLineCount("Firing Timer 'stepped' after waiting 300ms."), 1u);
    EXPECT_EQ(timerLineCount("Firing Timer 'stepped' after waiting 200ms."), 1u);
    EXPECT_EQ(timer.nextFiringTime(), testing_support::ManualClock::defaultStart + 500ms);
    timer.stop();
}

TEST_F(TimerTest, ACallbackErrorIsLoggedAndTheTimerGoesOn)
{
    std::atomic<int> firings{0};
    MillisecondTimer timer(
        "faulty", 10ms,
        [&] {
            // Counting starts at 1, so odd firings throw a standard exception and even ones an
            // int, which has no message to log. In the list below, index 0 is firing 1, hence the
            // swapped parity.
            if (++firings % 2 == 0) {
                throw 7;
            }
            throw std::runtime_error("callback failed");
        },
        0ms);
    ASSERT_TRUE(waitUntil([&] { return firings.load() >= 4; }));
    timer.stop();

    const auto errors = capture.lines("Default");
    // Read after stop(), when the count no longer changes: each firing must have left exactly one
    // error line.
    ASSERT_EQ(errors.size(), static_cast<std::size_t>(firings.load()));
    for (std::size_t index = 0; index < errors.size(); ++index) {
        const std::string expected =
            index % 2 == 0 ? "The timer 'faulty' had an error. callback failed" : "The timer 'faulty' had an unknown error.";
        EXPECT_EQ(errors[index].substr(errors[index].find("]: ") + 3), expected);
    }
}

TEST_F(TimerTest, StopWaitsForARunningCallback)
{
    std::atomic<bool> inCallback{false};
    std::atomic<bool> callbackDone{false};
    MillisecondTimer timer(
        "busy", 1000ms,
        [&] {
            // Set before the sleep, so the test calls stop() while the callback is still in its
            // 150ms.
            inCallback = true;
            std::this_thread::sleep_for(150ms);
            callbackDone = true;
        },
        0ms);
    ASSERT_TRUE(waitUntil([&] { return inCallback.load(); }));
    timer.stop();
    // Had stop() returned without waiting, the callback would most likely still be asleep and this
    // flag false.
    EXPECT_TRUE(callbackDone);
}

TEST_F(TimerTest, StopFromTheTimersOwnCallbackEndsFiringWithoutDeadlock)
{
    // With a delay of 0ms the callback can run before make_unique has returned. get() holds it
    // back until set_value hands over the pointer. The future is shared because a plain one allows
    // get() only once, and a second firing has to be countable rather than fail there.
    std::promise<MillisecondTimer*> self;
    std::shared_future<MillisecondTimer*> timerOfCallback = self.get_future().share();
    std::atomic<int> firings{0};
    auto timer = std::make_unique<MillisecondTimer>(
        "self-stopping", 20ms,
        [&] {
            ++firings;
            timerOfCallback.get()->stop();
        },
        0ms);
    self.set_value(timer.get());

    ASSERT_TRUE(waitUntil([&] { return timerLineCount("The timer 'self-stopping' is no longer set to keep firing.") == 1; }))
        << capture.dump();
    // Three intervals, time enough for a timer that had not ended to fire again.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(firings.load(), 1);
    const auto warnings = capture.lines("Default");
    ASSERT_EQ(warnings.size(), 1u) << capture.dump();
    EXPECT_NE(warnings[0].find("The timer 'self-stopping' was asked to stop from its own callback"), std::string::npos);
    // Inside the callback, stop() cannot wait for that same callback to end, so the stop is not
    // reported as complete yet. The destruction below, from the test's own thread, completes it
    // and logs the line.
    EXPECT_EQ(timerLineCount("The timer 'self-stopping' is stopped."), 0u);

    timer.reset();
    EXPECT_EQ(timerLineCount("The timer 'self-stopping' is stopped."), 1u);
}
