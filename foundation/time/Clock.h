#pragma once
// Clocks and time texts: a replaceable steady clock, a stopwatch over it, and the current time
// written for records and log lines.

#include <chrono>
#include <string>
#include <vector>

namespace holvex::fundamentals {

/// A steady clock that code reads through a reference, so tests can hand in a clock of their own.
class SimpleClock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~SimpleClock() = default;
    virtual time_point now() const = 0;
};

/// Reads the standard steady clock.
class StdChronoClock : public SimpleClock {
public:
    time_point now() const override;
};

/// The process-wide steady clock that waits, timers and stopwatches use unless given another.
const SimpleClock& steadyClock();

/// Start and stop instants of a measured activity that may be paused and resumed.
/// Running while it holds more starts than stops.
class Stopwatch {
public:
    using TimePoint = SimpleClock::time_point;

    /// Records the first start at once. The clock must outlive the stopwatch.
    explicit Stopwatch(const SimpleClock& clock);

    /// Records a start unless the stopwatch is already running.
    void start();
    /// Records a stop when the stopwatch is running.
    void stop();
    bool isRunning() const;

    const std::vector<TimePoint>& starts() const { return starts_; }
    const std::vector<TimePoint>& stops() const { return stops_; }

    /// The sum over the starts of (matching stop, or now while still running, minus start), each
    /// term truncated to whole milliseconds.
    std::chrono::milliseconds heldTime() const;

private:
    const SimpleClock& clock_;
    std::vector<TimePoint> starts_;
    std::vector<TimePoint> stops_;
};

/// The current time in UTC as "yyyy-MM-ddTHH:mm:ssZ" (no fraction of a second).
std::string currentUtcTimestamp();

/// The local calendar time of a steady-clock instant in the C library's ctime form
/// ("Wed Jun  5 14:03:09 2024"), without the trailing line feed.
std::string toCTimeString(SimpleClock::time_point instant);

namespace internals {

/// toCTimeString with both current times given: the calendar time is systemNow plus
/// (instant - steadyNow), saturated at the limits of the clocks' range, floored to whole seconds.
std::string toCTimeString(SimpleClock::time_point instant, SimpleClock::time_point steadyNow,
                          std::chrono::system_clock::time_point systemNow);

} // namespace internals

} // namespace holvex::fundamentals
