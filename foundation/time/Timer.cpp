/*
 * Runs a callback periodically on one thread that holds mutex_ from its start to its end, apart
 * from its waits and one short gap before the first firing. The thread first sits out the delay,
 * then alternates between a firing attempt and a wait. A stop from another thread clears enabled_
 * under that mutex, wakes the thread and joins it under threadMutex_. The flag and the last firing
 * time are atomic, so they can also be read or written without the mutex.
 */
#include "foundation/time/Timer.h"

#include "logging/LogTemplate.h"

#include <exception>

namespace holvex::scheduling::internals {

namespace {

constexpr std::string_view channel = "Timer";

/// The timer whose thread this is; lets stop() recognise a call from the timer's own callback.
thread_local const TimerCore* timerOfThisThread = nullptr;

template <typename Duration>
long long toMilliseconds(Duration duration)
{
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

} // namespace

// The last firing starts out one interval before the start, so that the first attempt passes the
// interval check: with a start at 100 s and an interval of 5 s it holds 95 s, and at 100 s the 5 s
// have passed.
TimerCore::TimerCore(std::string name, std::chrono::nanoseconds interval, std::function<void()> callback,
                     std::int64_t delayCount, std::chrono::nanoseconds delayUnit,
                     const fundamentals::SimpleClock& clock)
    : name_(std::move(name)), clock_(clock), interval_(interval),
      intervalMilliseconds_(std::chrono::duration_cast<std::chrono::milliseconds>(interval)),
      callback_(std::move(callback)), delayCount_(delayCount), delayUnit_(delayUnit), start_(clock.now()),
      lastFiring_((start_ - interval).time_since_epoch().count())
{
}

TimerCore::~TimerCore() = default;

void TimerCore::startThread()
{
    logging::logChannelInformation(channel, "The timer '{}' is starting after a delay of {}ms and firing every {}ms.",
                                   name_, toMilliseconds(delayCount_ * delayUnit_), intervalMilliseconds_.count());
    std::lock_guard<std::mutex> guard(threadMutex_);
    thread_ = std::thread([this] { run(); });
}

void TimerCore::stop()
{
    logging::logChannelDebug(channel, "The timer '{}' is preparing to stop.", name_);
    if (timerOfThisThread == this) {
        // The callback runs with the mutex held and this thread cannot join itself.
        enabled_.store(false);
        logging::logWarning("The timer '{}' was asked to stop from its own callback: it stops firing once the "
                            "callback returns, without waiting for its thread.",
                            name_);
        return;
    }
    {
        // Getting the mutex means that no callback is running. It also keeps the flag from
        // changing between the thread's look at it and its wait, where the notification would be
        // lost.
        std::lock_guard<std::mutex> guard(mutex_);
        enabled_.store(false);
        logging::logChannelDebug(channel, "The timer '{}' is stopping.", name_);
    }
    wakeUp_.notify_all();
    {
        // When two threads stop the timer at once, the second waits here until the first has
        // joined, then finds nothing to join.
        std::lock_guard<std::mutex> guard(threadMutex_);
        if (thread_.joinable()) {
            thread_.join();
            thread_ = std::thread();
        }
    }
    logging::logChannelInformation(channel, "The timer '{}' is stopped.", name_);
}

void TimerCore::stopOnDestruction() noexcept
{
    try {
        bool exists = false;
        {
            // Released again before stop() is called, because stop() locks the same mutex, which
            // is not recursive.
            std::lock_guard<std::mutex> guard(threadMutex_);
            exists = thread_.joinable();
        }
        if (exists) {
            stop();
        }
    } catch (const std::exception& error) {
        logging::logError("The timer '{}' could not be stopped. {}", name_, error.what());
    }
}

TimerCore::TimePoint TimerCore::lastFiring() const
{
    return TimePoint(TimePoint::duration(lastFiring_.load()));
}

std::int64_t TimerCore::elapsedDelayUnits() const
{
    // The division drops the fraction: 2.9 s into a delay of 3 s counts as 2, so the thread waits
    // one more second instead of firing early.
    return static_cast<std::int64_t>((clock_.now() - start_) / delayUnit_);
}

TimerCore::TimePoint TimerCore::nextFiringTime() const
{
    const TimePoint last = lastFiring();
    // On a clock that never goes back, only the constructor's value lies before the start; fire()
    // stores later readings.
    if (last < start_) {
        if (delayCount_ <= 0) {
            return clock_.now();
        }
        return start_ + std::chrono::duration_cast<TimePoint::duration>(delayCount_ * delayUnit_);
    }
    return last + std::chrono::duration_cast<TimePoint::duration>(interval_);
}

void TimerCore::run()
{
    timerOfThisThread = this;
    std::unique_lock<std::mutex> lock(mutex_);

    std::int64_t elapsed = elapsedDelayUnits();
    // A wait may end early, by a notification or for no reason, so each round waits just for the
    // units still missing: with a delay of 5 and 3 elapsed, 2 more.
    while (elapsed < delayCount_ && enabled_.load()) {
        const std::chrono::nanoseconds remaining = (delayCount_ - elapsed) * delayUnit_;
        logging::logChannelDebug(channel, "The timer '{}' will delay firing for {}ms.", name_,
                                 toMilliseconds(remaining));
        beforeWait();
        wakeUp_.wait_for(lock, remaining);
        elapsed = elapsedDelayUnits();
        logging::logChannelDebug(channel, "The timer '{}' delayed firing for {}ms.", name_,
                                 toMilliseconds(elapsed * delayUnit_));
    }

    // Gives a stop that waits for the mutex its chance before the first firing.
    lock.unlock();
    lock.lock();

    while (enabled_.load()) {
        const bool fired = fire();
        // The callback may have stopped its own timer, which notifies nobody; without this check
        // the thread would sit out a full interval before ending.
        if (!enabled_.load()) {
            break;
        }
        wait(fired, lock);
    }

    logging::logChannelDebug(channel, "The timer '{}' is no longer set to keep firing.", name_);
    beforeWait();
}

// The result tells whether the interval had passed, not whether the callback succeeded: it is true
// as well when the callback threw.
bool TimerCore::fire()
{
    const TimePoint now = clock_.now();
    const auto sinceLast = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastFiring());
    // Both sides are whole milliseconds: 999.6 ms counts as 999 and does not reach an interval of
    // 1000.
    if (sinceLast < intervalMilliseconds_) {
        logging::logChannelDebug(channel, "Not firing Timer '{}' because only {}ms passed.", name_,
                                 sinceLast.count());
        return false;
    }
    // Stored before the callback runs, so nextFiringTime() already counts from this firing while
    // the callback is busy.
    lastFiring_.store(now.time_since_epoch().count());
    logging::logChannelDebug(channel, "Firing Timer '{}' after waiting {}ms.", name_, sinceLast.count());
    if (!enabled_.load()) {
        logging::logChannelDebug(channel, "The timer '{}' is not firing because the timer is disabled.", name_);
        return true;
    }
    try {
        callback_();
    } catch (const std::exception& error) {
        logging::logError("The timer '{}' had an error. {}", name_, error.what());
    } catch (...) {
        // Anything else would end the process from this thread.
        logging::logError("The timer '{}' had an unknown error.", name_);
    }
    return true;
}

void TimerCore::wait(bool fired, std::unique_lock<std::mutex>& lock)
{
    if (fired) {
        logging::logChannelDebug(channel,
                                 "The timer '{}' had the interval elapse, and will perform a full wait of {}ms.",
                                 name_, intervalMilliseconds_.count());
        beforeWait();
        // This wait begins after the callback has returned: with an interval of 10 s and a
        // callback of 3 s, firings start about 13 s apart.
        wakeUp_.wait_for(lock, interval_);
        return;
    }
    const auto sinceLast = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - lastFiring());
    std::chrono::milliseconds remaining = intervalMilliseconds_ - sinceLast;
    // Time moves on between the reading in fire() and this one: 999 ms there and 1000 ms here
    // would leave a wait of zero at an interval of 1000.
    if (remaining < std::chrono::milliseconds(1)) {
        remaining = std::chrono::milliseconds(1);
    }
    logging::logChannelDebug(channel,
                             "The timer '{}' did not have the interval elapse, and will perform a wait of {}ms.",
                             name_, remaining.count());
    beforeWait();
    wakeUp_.wait_for(lock, remaining);
}

} // namespace holvex::scheduling::internals
