#pragma once
// A steady clock that moves only when a test moves it, and a sleep that advances it instead of
// pausing the thread.

#include "foundation/Clock.h"
#include "foundation/Waiting.h"

#include <chrono>
#include <vector>

namespace testing_support {

class FakeClock : public holvex::fundamentals::SimpleClock {
public:
    explicit FakeClock(time_point start = time_point(std::chrono::hours(24))) : current(start), origin(start) {}

    time_point now() const override { return current; }

    /// Moves the clock forward, stopping at its last time point.
    void advance(duration step)
    {
        current = step > time_point::max() - current ? time_point::max() : current + step;
    }

    /// Time passed since the clock was made.
    duration sinceStart() const { return current - origin; }

    /// A sleep that records each interval and advances this clock by it.
    holvex::fundamentals::SleepFunction sleeper()
    {
        return [this](std::chrono::nanoseconds interval) {
            sleeps.push_back(interval);
            advance(interval);
        };
    }

    std::vector<std::chrono::nanoseconds> sleeps;

private:
    time_point current;
    time_point origin;
};

} // namespace testing_support
