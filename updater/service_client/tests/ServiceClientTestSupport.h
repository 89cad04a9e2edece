#pragma once
// Shared pieces of the service-client tests: a clock that only the injected sleep moves, and
// counting of log lines.
#include "foundation/Clock.h"
#include "testing/LogCapture.h"
#include "updater/service_client/ServiceControlTiming.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace service_client_tests {

/// A steady clock that stands still until a sleep moves it; the sleeps are recorded.
class FakeClock : public holvex::fundamentals::SimpleClock {
public:
    time_point now() const override { return time_point(std::chrono::nanoseconds(ticks_.load())); }
    void advance(std::chrono::nanoseconds interval)
    {
        ticks_ += interval.count();
        sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(interval));
    }
    holvex::operating_system::ServiceControlTiming timing(const std::string& runningExecutable = {})
    {
        holvex::operating_system::ServiceControlTiming timing;
        timing.clock = this;
        timing.sleep = [this](std::chrono::nanoseconds interval) { advance(interval); };
        timing.runningExecutable = runningExecutable;
        return timing;
    }
    std::vector<std::chrono::milliseconds> sleeps;

private:
    std::atomic<std::int64_t> ticks_{1'000'000'000};
};

} // namespace service_client_tests
