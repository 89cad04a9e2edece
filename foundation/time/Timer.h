#pragma once
// A named callback called periodically on a thread of its own: first after a delay, then every
// interval, until the timer is stopped or destroyed.
//
// Time is measured on a steady clock (the process-wide one unless another is given). The delay is
// counted in whole units of its duration type and the interval in whole milliseconds, so that a
// wake-up that comes early never makes the timer fire early. The system uses seconds for both;
// any std::chrono duration of at least a millisecond works.

#include "foundation/time/Clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace holvex::scheduling {

namespace internals {

/// State and behaviour of a timer, with durations already converted. The thread is started and
/// stopped by the most derived class, so that it never runs while a derived part is built or torn
/// down.
class TimerCore {
public:
    using TimePoint = fundamentals::SimpleClock::time_point;

    TimerCore(const TimerCore&) = delete;
    TimerCore& operator=(const TimerCore&) = delete;
    virtual ~TimerCore();

    /// Stops the timer: waits for a running callback, ends the thread and joins it. Called from
    /// the timer's own callback it cannot wait for itself: it only ends the firing (after the
    /// callback returns), logs that, and leaves the joining to the next stop or to destruction.
    void stop();

    /// When the timer fires next: start plus delay before the first firing (now when the delay is
    /// not positive), the latest firing plus one interval afterwards. Safe from any thread.
    TimePoint nextFiringTime() const;

    const std::string& name() const noexcept { return name_; }

protected:
    TimerCore(std::string name, std::chrono::nanoseconds interval, std::function<void()> callback,
              std::int64_t delayCount, std::chrono::nanoseconds delayUnit, const fundamentals::SimpleClock& clock);

    /// Called by the thread before each of its waits and once when it ends.
    virtual void beforeWait() {}

    void startThread();
    /// stop() when the thread still exists; never throws.
    void stopOnDestruction() noexcept;

private:
    void run();
    bool fire();
    void wait(bool fired, std::unique_lock<std::mutex>& lock);
    TimePoint lastFiring() const;
    std::int64_t elapsedDelayUnits() const;

    const std::string name_;
    const fundamentals::SimpleClock& clock_;
    const std::chrono::nanoseconds interval_;
    const std::chrono::milliseconds intervalMilliseconds_;
    const std::function<void()> callback_;
    const std::int64_t delayCount_;
    const std::chrono::nanoseconds delayUnit_;
    std::thread thread_;
    std::mutex threadMutex_; // serialises joining and releasing the thread
    std::atomic<bool> enabled_{true};
    std::mutex mutex_;
    std::condition_variable wakeUp_;
    const TimePoint start_;
    std::atomic<TimePoint::rep> lastFiring_; // minus one interval from the start until the first firing
};

/// Converts the durations of a Timer.
template <typename IntervalDuration, typename DelayDuration>
class TimerImplementation : public TimerCore {
protected:
    TimerImplementation(const std::string& name, IntervalDuration interval, const std::function<void()>& callback,
                        DelayDuration delay, const fundamentals::SimpleClock& clock)
        : TimerCore(name, std::chrono::duration_cast<std::chrono::nanoseconds>(interval), callback,
                    static_cast<std::int64_t>(delay.count()),
                    std::chrono::duration_cast<std::chrono::nanoseconds>(DelayDuration(1)), clock)
    {
    }
};

} // namespace internals

template <typename IntervalDuration = std::chrono::seconds, typename DelayDuration = std::chrono::seconds>
class Timer final : public internals::TimerImplementation<IntervalDuration, DelayDuration> {
public:
    /// Starts the thread at once. The callback must not destroy the timer; the clock must outlive it.
    Timer(const std::string& name, IntervalDuration interval, const std::function<void()>& callback,
          DelayDuration delay, const fundamentals::SimpleClock& clock = fundamentals::steadyClock())
        : internals::TimerImplementation<IntervalDuration, DelayDuration>(name, interval, callback, delay, clock)
    {
        this->startThread();
    }

    ~Timer() override { this->stopOnDestruction(); }
};

} // namespace holvex::scheduling
