#pragma once
// A countdown read from a steady clock: started at a time point, elapsed once its duration has
// passed in whole units, or at once when forced.

#include "foundation/time/Clock.h"

#include <chrono>

namespace holvex::fundamentals {

/// A countdown whose duration is counted in whole units of Duration (seconds for token lifetimes,
/// milliseconds for periodic work). A duration of zero never elapses unless forced.
template <typename Duration>
class BasicExpirationTimer {
public:
    /// Starts now, not forced. The clock must outlive the timer.
    BasicExpirationTimer(const SimpleClock& clock, Duration duration)
        : start_(clock.now()), clock_(&clock), duration_(duration)
    {
    }

    /// Starts again from now and clears the forced flag.
    void restart()
    {
        start_ = clock_->now();
        forced_ = false;
    }

    void restart(Duration duration)
    {
        duration_ = duration;
        restart();
    }

    /// Makes the timer count as elapsed until it is restarted.
    void force() { forced_ = true; }

    bool isForced() const { return forced_; }
    Duration duration() const { return duration_; }
    SimpleClock::time_point startTime() const { return start_; }

    /// Time since the start in whole units of Duration (truncated).
    Duration elapsed() const { return std::chrono::duration_cast<Duration>(clock_->now() - start_); }

    /// Whole seconds since the start (truncated).
    std::chrono::seconds elapsedSeconds() const
    {
        return std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - start_);
    }

    bool isElapsed() const
    {
        if (forced_) {
            return true;
        }
        if (duration_ == Duration::zero()) {
            return false;
        }
        return elapsed() >= duration_;
    }

private:
    bool forced_ = false;
    SimpleClock::time_point start_;
    const SimpleClock* clock_;
    Duration duration_;
};

using ExpirationTimer = BasicExpirationTimer<std::chrono::seconds>;

} // namespace holvex::fundamentals
