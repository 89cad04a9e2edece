#pragma once
// Request deadlines cut short for a test: a hostile server's hold is ended at the deadline that
// the programs set for the request's kind, without the test waiting that long.

#include "connection/RequestDeadlines.h"

#include <chrono>

namespace testing_support {

/// Every request deadline is `deadline` while this lives; the programs' table afterwards.
class ShortRequestDeadlines {
public:
    explicit ShortRequestDeadlines(std::chrono::milliseconds deadline)
    {
        holvex::http::overrideRequestDeadlines(deadline);
    }
    ~ShortRequestDeadlines() { holvex::http::overrideRequestDeadlines(std::nullopt); }
    ShortRequestDeadlines(const ShortRequestDeadlines&) = delete;
    ShortRequestDeadlines& operator=(const ShortRequestDeadlines&) = delete;
};

} // namespace testing_support
