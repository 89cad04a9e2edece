#pragma once
// A loopback port that refuses connections, for tests of clients against an address where nothing
// listens: a socket holds the port bound without listening, so the host answers every connect with
// a refusal, and no other program (another test's server, run at the same time) is given the port
// while it is held. A port found free and let go again is no such address: any server may bind it
// next. A server that a test starts on the port on purpose still binds it (with SO_REUSEADDR, which
// Poco's server sockets set): a test holds its own service's port this way until the service listens.

#include <cstdint>

namespace testing_support {

class RefusingPort {
public:
    /// Holds a free loopback port; std::system_error when none can be held.
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t port() const noexcept { return port_; }

private:
    int socket_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace testing_support
