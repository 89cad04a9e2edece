#pragma once
// An operation submitted to an executor again and again, at most once per period and never while
// an earlier run is still waiting or running.
//
// The period is measured from each submission, in whole milliseconds of the given clock. The owner
// calls scheduleIfDue from the thread that pumps the executor; schedule submits at once.

#include "foundation/time/ExpirationTimer.h"
#include "foundation/OperationExecutor.h"
#include "foundation/Optional.h"
#include "logging/LogTemplate.h"

#include <Poco/UUID.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace holvex::scheduling {

template <typename T>
class PeriodicOperation {
public:
    using Body = std::function<T(const fundamentals::AbortSignal&)>;
    using ResultHandler = std::function<void(T&&)>;
    using ErrorHandler = std::function<void(const std::exception&)>;
    using Countdown = fundamentals::BasicExpirationTimer<std::chrono::milliseconds>;

    /// Started: the first run is due one period from now. The executor and the clock must outlive
    /// the operation.
    PeriodicOperation(OperationExecutor& executor, std::chrono::milliseconds period,
                      const fundamentals::SimpleClock& clock, std::string name, Body body, ResultHandler onResult,
                      ErrorHandler onError)
        : PeriodicOperation(executor, clock, std::move(name), std::move(body), std::move(onResult),
                            std::move(onError))
    {
        timer_ = Countdown(clock, period);
    }

    /// Not started: scheduleIfDue submits nothing until start is called; schedule still submits.
    PeriodicOperation(OperationExecutor& executor, const fundamentals::SimpleClock& clock, std::string name,
                      Body body, ResultHandler onResult, ErrorHandler onError)
        : executor_(executor), clock_(clock), name_(std::move(name)), body_(std::move(body)),
          onResult_(std::move(onResult)), onError_(std::move(onError))
    {
    }

    PeriodicOperation(const PeriodicOperation&) = delete;
    PeriodicOperation& operator=(const PeriodicOperation&) = delete;

    /// Starts (or restarts) the countdown from now with this period and forgets the pending run.
    void start(std::chrono::milliseconds period)
    {
        timer_ = Countdown(clock_, period);
        pendingOperationId_.reset();
    }

    /// Makes the next scheduleIfDue submit, whatever time has passed (not while a run is pending).
    void force()
    {
        if (timer_.hasValue()) {
            timer_->force();
        }
    }

    /// Submits a run when the countdown is started and due and no earlier run is still scheduled;
    /// returns the new run's id, or nothing.
    fundamentals::Optional<Poco::UUID> scheduleIfDue()
    {
        if (!isDue()) {
            logging::logChannelTrace(channel,
                                     "Not scheduling '{}' as it has not started or the timer is not expired.", name_);
            return {};
        }
        if (pendingOperationId_.hasValue() && executor_.isScheduled(pendingOperationId_.value())) {
            logging::logChannelTrace(channel, "Not scheduling '{}' as it is already scheduled.", name_);
            return {};
        }
        logging::logChannelDebug(channel, "Scheduling operation '{}'.", name_);
        pendingOperationId_.reset();
        schedule();
        return pendingOperationId_;
    }

    /// Submits a run now, with no due check, and restarts the countdown when it is started.
    void schedule()
    {
        const Poco::UUID id = executor_.execute<T>(name_, body_, onResult_, onError_);
        if (id.isNull()) {
            logging::logChannelDebug(channel, "Operation '{}' was not scheduled: executor is shutting down.", name_);
            return;
        }
        pendingOperationId_ = id;
        if (timer_.hasValue()) {
            timer_->restart();
        }
    }

    const fundamentals::Optional<Poco::UUID>& pendingOperationId() const noexcept { return pendingOperationId_; }
    bool isStarted() const noexcept { return timer_.hasValue(); }
    const std::string& name() const noexcept { return name_; }

private:
    static constexpr std::string_view channel = "OperationExecutor";

    bool isDue() const
    {
        return timer_.hasValue() && timer_->isElapsed();
    }

    OperationExecutor& executor_;
    const fundamentals::SimpleClock& clock_;
    fundamentals::Optional<Poco::UUID> pendingOperationId_;
    fundamentals::Optional<Countdown> timer_;
    const std::string name_;
    const Body body_;
    const ResultHandler onResult_;
    const ErrorHandler onError_;
};

} // namespace holvex::scheduling
