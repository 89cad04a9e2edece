/*
 * Measures time on a steady clock and turns instants into text. A Stopwatch reads the clock it was
 * given by reference and keeps two lists paired by index, from which the held time is summed on
 * request. For calendar text, the public conversion reads the steady and the system clock and
 * hands both to the version in internals, which depends only on its arguments and the local time
 * zone. That version shifts the system time by the instant's distance from the steady time, with
 * arithmetic that stops at the 64-bit limits.
 */
#include "foundation/time/Clock.h"

#include <QDateTime>

#include <cstdint>
#include <ctime>
#include <limits>

namespace holvex::fundamentals {

namespace {

// A sum can overflow only when both operands have the same sign, so the sign of b tells which
// limit was passed: the maximum plus 1 stays at the maximum.
std::int64_t saturatedAdd(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// A difference overflows only when the signs differ, so a negative b means the upper limit: the
// maximum minus -1 stays at the maximum.
std::int64_t saturatedSubtract(std::int64_t a, std::int64_t b)
{
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return difference;
}

} // namespace

SimpleClock::time_point StdChronoClock::now() const
{
    return std::chrono::steady_clock::now();
}

const SimpleClock& steadyClock()
{
    // Built on the first call, which C++ makes safe across threads, and the same object is
    // returned from then on.
    static const StdChronoClock clock;
    return clock;
}

Stopwatch::Stopwatch(const SimpleClock& clock) : clock_(clock)
{
    starts_.push_back(clock_.now());
}

void Stopwatch::start()
{
    if (!starts_.empty() && isRunning()) {
        return;
    }
    // Reached only when each start has its stop, so starts_ is at most one entry longer than
    // stops_. heldTime relies on this for its pairing.
    starts_.push_back(clock_.now());
}

void Stopwatch::stop()
{
    if (isRunning()) {
        stops_.push_back(clock_.now());
    }
}

bool Stopwatch::isRunning() const
{
    return starts_.size() > stops_.size();
}

std::chrono::milliseconds Stopwatch::heldTime() const
{
    std::chrono::milliseconds total{0};
    for (std::size_t index = 0; index < starts_.size(); ++index) {
        const TimePoint end = index < stops_.size() ? stops_[index] : clock_.now();
        // Truncation happens per run, before adding: two runs of 1.9 ms give 2 ms, not 3.
        total += std::chrono::duration_cast<std::chrono::milliseconds>(end - starts_[index]);
    }
    return total;
}

std::string currentUtcTimestamp()
{
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const qint64 milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
    return QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC).toString(Qt::ISODate).toStdString();
}

std::string toCTimeString(SimpleClock::time_point instant)
{
    return internals::toCTimeString(instant, std::chrono::steady_clock::now(), std::chrono::system_clock::now());
}

namespace internals {

std::string toCTimeString(SimpleClock::time_point instant, SimpleClock::time_point steadyNow,
                          std::chrono::system_clock::time_point systemNow)
{
    using std::chrono::nanoseconds;
    // Instants such as time_point::max() mean "never"; saturating keeps them far in the future
    // instead of wrapping round to a date in the past.
    const std::int64_t offset = saturatedSubtract(nanoseconds(instant.time_since_epoch()).count(),
                                                  nanoseconds(steadyNow.time_since_epoch()).count());
    // With an instant 5 s ahead of steadyNow the offset is 5 s, and the result is systemNow plus 5
    // s.
    const std::int64_t calendar = saturatedAdd(nanoseconds(systemNow.time_since_epoch()).count(), offset);
    // Flooring matters before 1970: -0.5 s becomes -1, where a plain cast would round up to 0.
    const std::time_t seconds = std::chrono::floor<std::chrono::seconds>(nanoseconds(calendar)).count();

    char buffer[64] = {};
    // ctime_r writes into the caller's buffer, which must hold at least 26 bytes, and returns null
    // when it cannot convert; the caller then gets an empty string.
    if (ctime_r(&seconds, buffer) == nullptr) {
        return {};
    }
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

} // namespace internals

} // namespace holvex::fundamentals
