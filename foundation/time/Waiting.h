#pragma once
// Blocking waits for a condition, polled at a fixed interval, with an optional time-out.

#include "foundation/time/Clock.h"
#include "foundation/TracedError.h"

#include <chrono>
#include <functional>
#include <string>
#include <utility>

namespace holvex::fundamentals {

/// Thrown when a wait's time-out passed before its condition was met.
class TimeoutError : public error_handling::TracedError {
public:
    explicit TimeoutError(std::string message) : TracedError(std::move(message)) {}
};

/// Pauses the calling thread for an interval. Waits take one so that tests can pass a sleep that
/// only advances a fake clock.
using SleepFunction = std::function<void(std::chrono::nanoseconds)>;

/// Sleeps on the system steady clock; an interval that would run past the clock's last time point
/// sleeps until that point.
void sleepOnSteadyClock(std::chrono::nanoseconds interval);

namespace internals {

[[noreturn]] void throwWaitingTimeout();

/// The interval in nanoseconds, clamped to the range of a nanosecond count.
template <typename Rep, typename Period>
std::chrono::nanoseconds clampToNanoseconds(const std::chrono::duration<Rep, Period>& interval)
{
    using Wide = std::chrono::duration<long double, std::nano>;
    const Wide wide(interval);
    if (wide >= Wide(std::chrono::nanoseconds::max())) {
        return std::chrono::nanoseconds::max();
    }
    if (wide <= Wide(std::chrono::nanoseconds::min())) {
        return std::chrono::nanoseconds::min();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(interval);
}

} // namespace internals

} // namespace holvex::fundamentals

namespace holvex::scheduling {

/// Blocks while keepWaiting answers true. Each round first checks the time-out (a time-out of
/// zero or less never expires; the time passed on the clock counts in whole units of the
/// time-out's type), then sleeps one interval, then asks keepWaiting. So keepWaiting is first
/// asked one interval after the call, and the wait may outlast the time-out by up to one interval.
/// Throws fundamentals::TimeoutError "The waiting timeout was triggered." when the time-out
/// passes; an exception thrown by keepWaiting passes through.
template <typename Interval, typename Timeout>
void waitWhile(const std::function<bool()>& keepWaiting, const fundamentals::SimpleClock& clock,
               const Interval& interval, const Timeout& timeout,
               const fundamentals::SleepFunction& sleep = fundamentals::sleepOnSteadyClock)
{
    const fundamentals::SimpleClock::time_point start = clock.now();
    const std::chrono::nanoseconds pause = fundamentals::internals::clampToNanoseconds(interval);
    for (;;) {
        if (timeout > Timeout::zero() && std::chrono::duration_cast<Timeout>(clock.now() - start) >= timeout) {
            fundamentals::internals::throwWaitingTimeout();
        }
        sleep(pause);
        if (!keepWaiting()) {
            return;
        }
    }
}

} // namespace holvex::scheduling

namespace holvex::fundamentals {

/// Blocks until condition answers true, with the rules and errors of scheduling::waitWhile.
template <typename Interval, typename Timeout>
void waitUntil(const std::function<bool()>& condition, const SimpleClock& clock, const Interval& interval,
               const Timeout& timeout, const SleepFunction& sleep = sleepOnSteadyClock)
{
    scheduling::waitWhile([&condition] { return !condition(); }, clock, interval, timeout, sleep);
}

} // namespace holvex::fundamentals
