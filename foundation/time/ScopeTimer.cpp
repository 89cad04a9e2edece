/*
 * Reads the clock before the scope's work and hands the base action a closure that logs the whole
 * milliseconds passed since then.
 */
#include "foundation/time/ScopeTimer.h"

#include "logging/LogTemplate.h"

#include <chrono>

namespace holvex::fundamentals {

namespace {

constexpr const char* timerChannel = "Timer";

std::function<void()> reportElapsedTime(const std::string& label, const SimpleClock& clock)
{
    const SimpleClock::time_point start = clock.now();
    // The label is copied, so the caller's string may go away; the clock is only referenced.
    return [label, start, &clock] {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
        logging::logChannelInformation(timerChannel, "{} took {} milliseconds.", label, elapsed.count());
    };
}

} // namespace

ScopeTimer::ScopeTimer(const std::string& label, const SimpleClock& clock)
    : ScopedAction(label, reportElapsedTime(label, clock))
{
    logging::logChannelInformation(timerChannel, "{} started.", label);
}

} // namespace holvex::fundamentals
