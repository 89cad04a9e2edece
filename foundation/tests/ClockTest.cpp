// foundation/time/Clock.h and foundation/time/ExpirationTimer.h: stopwatches, expiration timers, time texts.

#include "foundation/time/Clock.h"
#include "foundation/time/ExpirationTimer.h"
#include "testing/ManualClock.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QString>

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

using namespace std::chrono_literals;
using holvex::fundamentals::BasicExpirationTimer;
using holvex::fundamentals::ExpirationTimer;
using holvex::fundamentals::Stopwatch;
using testing_support::ManualClock;

namespace {

// The expected text comes from the C library's own conversion to local time, so the tests hold in
// whatever time zone they run. `ctime_r` needs room for at least 26 characters.
std::string cLibraryTime(std::time_t seconds)
{
    char buffer[64] = {};
    std::string text = ctime_r(&seconds, buffer);
    text.pop_back(); // the line feed
    return text;
}

} // namespace

// The clock moves only by `advance`, so the instants can be compared exactly. A stopwatch runs
// from its construction; the `start` at 1 ms finds it running and records nothing.
TEST(Stopwatch, RecordsStartsAndStopsOnlyWhenTheyChangeTheState)
{
    ManualClock clock;
    const auto t0 = clock.now();
    Stopwatch watch(clock);
    EXPECT_TRUE(watch.isRunning());
    clock.advance(1ms);
    watch.start();
    EXPECT_EQ(watch.starts(), (std::vector<Stopwatch::TimePoint>{t0}));
    EXPECT_TRUE(watch.stops().empty());

    clock.advance(500us);
    watch.stop();
    clock.advance(1s);
    watch.stop();
    EXPECT_FALSE(watch.isRunning());
    // Only the first stop counts, at 1 ms + 500 us. The one a second later finds the watch
    // stopped.
    EXPECT_EQ(watch.stops(), (std::vector<Stopwatch::TimePoint>{t0 + 1500us}));

    watch.start();
    EXPECT_TRUE(watch.isRunning());
    // A new start is added after the first and does not replace it.
    EXPECT_EQ(watch.starts(), (std::vector<Stopwatch::TimePoint>{t0, t0 + 1500us + 1s}));
}

TEST(Stopwatch, HeldTimeTruncatesEachIntervalAndCountsARunningOneUpToNow)
{
    ManualClock clock;
    Stopwatch watch(clock);
    clock.advance(1500us);
    watch.stop();
    // The interval of 1.5 ms counts as 1 ms. The hour that follows lies between a stop and a start
    // and adds nothing.
    EXPECT_EQ(watch.heldTime(), 1ms);
    clock.advance(1h);
    watch.start();
    clock.advance(1700us);
    EXPECT_EQ(watch.heldTime(), 2ms); // 1 + 1, not the 3 of the summed 3.2 ms
    watch.stop();
    clock.advance(5s);
    EXPECT_EQ(watch.heldTime(), 2ms);
}

// A timer of 5 s counts 4999 ms as 4 whole seconds and has not elapsed; at 5000 ms it has. A zero
// duration means that time alone does not end it, but forcing does.
TEST(ExpirationTimer, ElapsesInWholeUnitsUnlessForcedOrOfZeroDuration)
{
    struct Case {
        const char* name;
        std::chrono::seconds duration;
        std::chrono::milliseconds passed;
        bool forced;
        bool elapsed;
    };
    const Case cases[] = {
        {"just short of the duration", 5s, 4999ms, false, false},
        {"exactly the duration", 5s, 5000ms, false, true},
        {"well past the duration", 5s, 100000ms, false, true},
        {"zero duration never elapses", 0s, 100000000ms, false, false},
        {"forced at once", 5s, 0ms, true, true},
        {"forced with zero duration", 0s, 0ms, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        ExpirationTimer timer(clock, c.duration);
        if (c.forced) {
            timer.force();
        }
        clock.advance(c.passed);
        EXPECT_EQ(timer.isElapsed(), c.elapsed);
        // Forcing changes the verdict and not the measured time: the forced cases have elapsed
        // with 0 seconds passed.
        EXPECT_EQ(timer.elapsedSeconds(), std::chrono::duration_cast<std::chrono::seconds>(c.passed));
    }
}

TEST(ExpirationTimer, RestartStartsFromNowAndClearsTheForcedFlag)
{
    ManualClock clock;
    ExpirationTimer timer(clock, 2700s);
    clock.advance(2900s);
    // The timer is now past its 2700 s and forced as well, so the restart has to undo both reasons
    // for having elapsed.
    timer.force();
    timer.restart(10s);
    EXPECT_FALSE(timer.isForced());
    EXPECT_EQ(timer.startTime(), clock.now());
    EXPECT_FALSE(timer.isElapsed());
    clock.advance(9999ms);
    EXPECT_EQ(timer.elapsedSeconds(), 9s);
    EXPECT_FALSE(timer.isElapsed());
    clock.advance(1ms);
    EXPECT_TRUE(timer.isElapsed());

    // A period in milliseconds counts whole milliseconds.
    BasicExpirationTimer<std::chrono::milliseconds> period(clock, 5000ms);
    // 4999999 us are 4999 whole milliseconds, one short of the period; the next microsecond makes
    // it 5000.
    clock.advance(4999999us);
    EXPECT_FALSE(period.isElapsed());
    clock.advance(1us);
    EXPECT_TRUE(period.isElapsed());
    EXPECT_EQ(period.elapsed(), 5000ms);
}

TEST(TimeTexts, CurrentUtcTimestampIsIsoUtcToTheSecond)
{
    // The clock is read before and after, so the stamp must lie between the two, ends included,
    // even when a second passes in the middle.
    const auto before = QDateTime::currentSecsSinceEpoch();
    const std::string stamp = holvex::fundamentals::currentUtcTimestamp();
    const auto after = QDateTime::currentSecsSinceEpoch();
    const QString text = QString::fromStdString(stamp);
    // The pattern is checked as well as the parsing, since Qt's ISO parser also takes other forms,
    // such as a time without the "Z".
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$").match(text).hasMatch()) << stamp;
    const QDateTime parsed = QDateTime::fromString(text, Qt::ISODate);
    ASSERT_TRUE(parsed.isValid()) << stamp;
    EXPECT_GE(parsed.toSecsSinceEpoch(), before);
    EXPECT_LE(parsed.toSecsSinceEpoch(), after);
}

TEST(TimeTexts, CTimeStringOfASteadyInstantIsTheMatchingCalendarTime)
{
    using holvex::fundamentals::internals::toCTimeString;
    using SteadyPoint = holvex::fundamentals::SimpleClock::time_point;
    const std::time_t base = 1717596189; // a single-digit day of the month
    // The 600 ms show where the fraction is dropped: after the addition. 0.6 + 0.3 s stays in
    // second 90, 0.6 + 0.5 s reaches 91, and 0.6 - 0.7 s falls into the second before the base.
    const auto systemNow = std::chrono::system_clock::from_time_t(base) + 600ms;
    const SteadyPoint steadyNow(123456789s);
    struct Case {
        const char* name;
        SteadyPoint instant;
        std::time_t expected;
    };
    const Case cases[] = {
        {"now", steadyNow, base},
        {"later, fraction dropped", steadyNow + 90s + 300ms, base + 90},
        {"later, fractions add up", steadyNow + 90s + 500ms, base + 91},
        {"earlier", steadyNow - 1h - 200ms, base - 3600},
        {"earlier across a second", steadyNow - 700ms, base - 1},
        // "Never" stays in the far future instead of wrapping round.
        {"last steady instant", SteadyPoint::max(), std::numeric_limits<std::int64_t>::max() / 1000000000},
        // The offset saturates; the calendar time is then the base plus the most negative offset.
        {"first steady instant", SteadyPoint::min(), -7505775848},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both ends would overflow a plain 64-bit count of nanoseconds. For the first instant the
        // offset stops at about -9223372036.85 s; added to 1717596189.6 this gives -7505775847.25,
        // rounded down to -7505775848.
        EXPECT_EQ(toCTimeString(c.instant, steadyNow, systemNow), cLibraryTime(c.expected));
    }

    const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + 3600;
    const std::string inAnHour = holvex::fundamentals::toCTimeString(std::chrono::steady_clock::now() + 1h);
    const auto after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + 3600;
    // With the real clocks a second may pass between the two readings, so the text of either one
    // is accepted.
    EXPECT_TRUE(inAnHour == cLibraryTime(before) || inAnHour == cLibraryTime(after)) << inAnHour;
}
