#pragma once
// Limits on what a page can ask for without end (windows, sign-ins, the store, folders, addresses
// the window does not open): a refused request costs a count, no object and no log line, and only the first refusal of
// each burst is logged.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

namespace orv::launcher_ui::internals {

/// The clock of the limits, injected for tests.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

/// The process's steady clock.
SteadyClock steadyClock();

/// At most `limit` requests in any span of time.
class RateLimit {
public:
    RateLimit(std::size_t limit, std::chrono::milliseconds span, SteadyClock clock);

    /// Whether one more request may go ahead now; an allowed one counts.
    bool allow();
    /// How long until one more may go ahead; zero when one may now.
    std::chrono::steady_clock::duration untilAllowed() const;
    std::size_t limit() const { return limit_; }
    std::chrono::milliseconds span() const { return span_; }

private:
    std::size_t limit_;
    std::chrono::milliseconds span_;
    SteadyClock clock_;
    std::deque<std::chrono::steady_clock::time_point> allowed_;
};

/// Tells which refusals to log: the first of a burst. A burst ends once `quiet` has passed
/// without a refusal, or when its owner ends it (a request allowed again).
class RefusalBursts {
public:
    RefusalBursts(std::chrono::milliseconds quiet, SteadyClock clock);

    /// Counts one refusal; true when it is the first of its burst (the one to log).
    bool refuse();
    void end() { refusing_ = false; }

private:
    std::chrono::milliseconds quiet_;
    SteadyClock clock_;
    bool refusing_ = false;
    std::chrono::steady_clock::time_point last_{};
};

/// What a page may hand to another program at a limited rate (windows, links, the store, folders):
/// at most `limit` within `span`; a burst of refusals ends after `span` without one, and only its
/// first is logged.
class OpenBudget {
public:
    /// `what` names the kind in the log line ("windows") and outlives the budget.
    OpenBudget(const char* what, std::size_t limit, std::chrono::milliseconds span, const SteadyClock& clock);

    /// Whether one more may go to the other program now; an allowed one counts.
    bool allow();
    const RateLimit& opens() const { return opens_; }

private:
    const char* what_;
    RateLimit opens_;
    RefusalBursts refusals_;
};

} // namespace orv::launcher_ui::internals
