#pragma once
// Logs how long a scope took, on the "Timer" log channel.

#include "foundation/time/Clock.h"
#include "foundation/ScopedAction.h"

#include <string>

namespace holvex::fundamentals {

/// Logs "<label> started." when built and, when the scope ends, "Executing '<label>'." followed by
/// "<label> took <n> milliseconds." (whole milliseconds, fraction dropped).
class ScopeTimer : public ScopedAction {
public:
    /// The clock must outlive the timer.
    explicit ScopeTimer(const std::string& label, const SimpleClock& clock = steadyClock());
};

} // namespace holvex::fundamentals
