/*
 * Sleeps until a computed end point on the steady clock, and raises the time-out error for the
 * waiting templates.
 */
#include "foundation/time/Waiting.h"

#include <thread>

namespace holvex::fundamentals {

void sleepOnSteadyClock(std::chrono::nanoseconds interval)
{
    using Clock = std::chrono::steady_clock;
    if (interval <= std::chrono::nanoseconds::zero()) {
        return;
    }
    const Clock::time_point now = Clock::now();
    // Compared with the room left on the clock before adding, since the sum could overflow for
    // very long intervals.
    const Clock::time_point until = interval > Clock::time_point::max() - now ? Clock::time_point::max() : now + interval;
    std::this_thread::sleep_until(until);
}

namespace internals {

void throwWaitingTimeout()
{
    throw TimeoutError("The waiting timeout was triggered.");
}

} // namespace internals

} // namespace holvex::fundamentals
