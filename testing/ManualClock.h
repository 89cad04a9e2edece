#pragma once
// A steady clock that moves only when a test moves it, readable from any thread (the code under
// test may read it on worker threads while the test advances it).

#include "foundation/Clock.h"

#include <atomic>
#include <chrono>

namespace testing_support {

class ManualClock : public holvex::fundamentals::SimpleClock {
public:
    time_point now() const override { return time_point(duration(ticks_.load())); }
    void advance(duration step) { ticks_.fetch_add(step.count()); }

private:
    std::atomic<duration::rep> ticks_{duration(std::chrono::hours(24)).count()};
};

} // namespace testing_support
