#include "launcher/frontend/RateLimit.h"

#include "logging/LogTemplate.h"

#include <algorithm>
#include <utility>

namespace orv::launcher_ui::internals {

SteadyClock steadyClock()
{
    return [] { return std::chrono::steady_clock::now(); };
}

RateLimit::RateLimit(std::size_t limit, std::chrono::milliseconds span, SteadyClock clock)
    : limit_(limit), span_(span), clock_(std::move(clock))
{
}

bool RateLimit::allow()
{
    const auto now = clock_();
    // At most `limit` entries are kept, so a flood of refusals costs no memory.
    while (!allowed_.empty() && now - allowed_.front() >= span_) {
        allowed_.pop_front();
    }
    if (allowed_.size() >= limit_) {
        return false;
    }
    allowed_.push_back(now);
    return true;
}

std::chrono::steady_clock::duration RateLimit::untilAllowed() const
{
    if (allowed_.size() < limit_) {
        return {};
    }
    return std::max(std::chrono::steady_clock::duration{}, allowed_.front() + span_ - clock_());
}

RefusalBursts::RefusalBursts(std::chrono::milliseconds quiet, SteadyClock clock)
    : quiet_(quiet), clock_(std::move(clock))
{
}

bool RefusalBursts::refuse()
{
    const auto now = clock_();
    const bool first = !refusing_ || now - last_ >= quiet_;
    refusing_ = true;
    last_ = now;
    return first;
}

OpenBudget::OpenBudget(const char* what, std::size_t limit, std::chrono::milliseconds span, const SteadyClock& clock)
    : what_(what), opens_(limit, span, clock), refusals_(span, clock)
{
}

bool OpenBudget::allow()
{
    // Each one opens a window of another program, and a script can ask without end: a refused one
    // costs a count before anything is logged or made.
    if (!opens_.allow()) {
        if (refusals_.refuse()) {
            holvex::logging::logWarning("Refused to open more than {} {} within {} seconds.", opens_.limit(), what_,
                                        std::chrono::duration_cast<std::chrono::seconds>(opens_.span()).count());
        }
        return false;
    }
    refusals_.end();
    return true;
}

} // namespace orv::launcher_ui::internals
