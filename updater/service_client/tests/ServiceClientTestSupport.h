#pragma once
// Shared pieces of the service-client tests: the service timing on a clock that only the injected
// sleep moves, and counting of log lines.
#include "foundation/time/Clock.h"
#include "testing/LogCapture.h"
#include "testing/ManualClock.h"
#include "updater/service_client/ServiceControlTiming.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace service_client_tests {

/// The service timing of a test: the clock, which only the injected sleep moves (each sleep is
/// recorded in the clock's `sleeps`), and the executable the fake service runs.
inline holvex::operating_system::ServiceControlTiming serviceTiming(testing_support::ManualClock& clock,
                                                                    const std::string& runningExecutable = {})
{
    holvex::operating_system::ServiceControlTiming timing;
    timing.clock = &clock;
    timing.sleep = clock.sleeper();
    timing.runningExecutable = runningExecutable;
    return timing;
}

} // namespace service_client_tests
