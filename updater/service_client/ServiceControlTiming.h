#pragma once
// What the service-control functions wait with, and the program whose signer an installed service
// must share: replaceable so that tests run the waiting rules in milliseconds.
#include "foundation/Clock.h"
#include "foundation/Waiting.h"
#include <string>

namespace holvex::operating_system {

struct ServiceControlTiming {
    const fundamentals::SimpleClock* clock = &fundamentals::steadyClock();
    fundamentals::SleepFunction sleep = fundamentals::sleepOnSteadyClock;
    /// The program whose signer is compared with the service executable's; empty: the running one.
    std::string runningExecutable;
};

} // namespace holvex::operating_system
