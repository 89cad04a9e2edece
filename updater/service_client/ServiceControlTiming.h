#pragma once
// What the service-control functions wait with, the program whose signer an installed service must
// share, and how a new service gets its access list: replaceable so that tests run the waiting
// rules in milliseconds and reach a failure the machine cannot show.
#include "foundation/time/Clock.h"
#include "foundation/time/Waiting.h"
#include <functional>
#include <string>

namespace oslayer {
struct ServiceHandle;
}

namespace holvex::operating_system {

struct ServiceControlTiming {
    const fundamentals::SimpleClock* clock = &fundamentals::steadyClock();
    fundamentals::SleepFunction sleep = fundamentals::sleepOnSteadyClock;
    /// The program whose signer is compared with the service executable's; empty: the running one.
    std::string runningExecutable;
    /// Gives a newly created service its access list; empty: grantServicePermissions.
    std::function<bool(const oslayer::ServiceHandle&)> grantPermissions;
};

} // namespace holvex::operating_system
