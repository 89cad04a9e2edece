#pragma once
// The tests' clocks. ManualClock is a steady clock that moves only when a test moves it (or when the
// code under test sleeps through its sleeper), readable from any thread: the code under test may
// read it on worker threads while the test advances it. RacingClock moves on by a fixed step at
// every reading, so that time-outs of seconds pass in a few polls.

#include "foundation/time/Clock.h"
#include "foundation/time/Waiting.h"

#include <atomic>
#include <chrono>
#include <vector>

namespace testing_support {

class ManualClock : public holvex::fundamentals::SimpleClock {
public:
    /// Where every clock starts unless told: far enough from zero that no deadline computed from
    /// it goes below the epoch.
    static constexpr time_point defaultStart{std::chrono::hours(24)};

    explicit ManualClock(time_point start = defaultStart) : ticks_(start.time_since_epoch().count()), origin_(start) {}

    time_point now() const override { return time_point(duration(ticks_.load())); }

    /// Moves the clock forward, stopping at its last time point.
    void advance(duration step)
    {
        duration::rep ticks = ticks_.load();
        duration::rep moved = 0;
        do {
            moved = step.count() > duration::max().count() - ticks ? duration::max().count() : ticks + step.count();
        } while (!ticks_.compare_exchange_weak(ticks, moved));
    }

    /// Time passed since the clock was made.
    duration sinceStart() const { return now() - origin_; }

    /// A sleep that records each interval in `sleeps` and advances this clock by it, in place of a
    /// pause of the thread. For code that sleeps on one thread.
    holvex::fundamentals::SleepFunction sleeper()
    {
        return [this](std::chrono::nanoseconds interval) {
            sleeps.push_back(interval);
            advance(std::chrono::duration_cast<duration>(interval));
        };
    }

    std::vector<std::chrono::nanoseconds> sleeps;

private:
    std::atomic<duration::rep> ticks_;
    time_point origin_;
};

/// A clock that moves on by a fixed step each time it is read, so that time-outs of seconds pass in
/// a few polls.
class RacingClock : public holvex::fundamentals::SimpleClock {
public:
    /// Racing from time zero: the first reading is zero, each next one a step later.
    explicit RacingClock(duration step) : step_(step) {}

    /// The steady clock until `racing` is set (at once when `startRacing`); from then on each
    /// reading is a step further ahead of the steady clock than the one before. For code that
    /// also waits on real sockets, which the steady clock times.
    RacingClock(duration step, bool startRacing) : racing(startRacing), step_(step), followsSteadyClock_(true) {}

    RacingClock(const RacingClock& other)
        : racing(other.racing.load()), step_(other.step_), followsSteadyClock_(other.followsSteadyClock_),
          ticks_(other.ticks_.load())
    {
    }

    time_point now() const override
    {
        const duration::rep step = racing ? step_.count() : 0;
        const duration passed(ticks_.fetch_add(step));
        return followsSteadyClock_ ? std::chrono::steady_clock::now() + passed + duration(step) : time_point(passed);
    }

    std::atomic<bool> racing{true};

private:
    duration step_;
    bool followsSteadyClock_ = false;
    mutable std::atomic<duration::rep> ticks_{0};
};

} // namespace testing_support
