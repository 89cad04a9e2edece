#pragma once
// Connects that the system itself gives up on, for tests of clients against addresses whose SYNs
// are never answered (a BlackHole): a program that links this file makes, while a script lives,
// each connect to one of the script's addresses with its SYN retries cut to one and a user
// time-out of a tenth of a second, so that the kernel ends it with ETIMEDOUT (which Poco raises as
// Poco::TimeoutException) after about a second, or three where the time-out does not reach a
// connect under way, in place of minutes. Neither root nor a system setting is needed; every other
// connect goes through as it is.

#include <string>

namespace testing_support {

class UnansweredConnects {
public:
    /// Only one script lives at a time.
    UnansweredConnects();
    ~UnansweredConnects();
    UnansweredConnects(const UnansweredConnects&) = delete;
    UnansweredConnects& operator=(const UnansweredConnects&) = delete;

    /// Connects to the address (numeric IPv4 or IPv6, any port) give up early.
    void giveUpOn(const std::string& address);
    /// Connects to the script's addresses made so far.
    int connects() const;
};

} // namespace testing_support
