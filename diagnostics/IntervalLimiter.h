#pragma once
// The per-kind throttle of the problem-report and problem-message senders.

#include "foundation/time/Clock.h"

#include <chrono>

namespace holvex::problem_reports {

/// Allows one send per interval; the first send always passes.
class IntervalLimiter {
public:
    IntervalLimiter(const fundamentals::SimpleClock& clock, std::chrono::seconds interval)
        : clock_(clock), interval_(interval), last_(clock.now())
    {
    }

    /// Whole seconds since the last accepted send, truncated towards zero.
    std::chrono::seconds::rep elapsedSeconds() const
    {
        return std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - last_).count();
    }

    bool allows() const { return firstUse_ || elapsedSeconds() >= interval_.count(); }

    void mark()
    {
        last_ = clock_.now();
        firstUse_ = false;
    }

private:
    const fundamentals::SimpleClock& clock_;
    std::chrono::seconds interval_;
    fundamentals::SimpleClock::time_point last_;
    bool firstUse_ = true;
};

} // namespace holvex::problem_reports
