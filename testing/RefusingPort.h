#pragma once
// A port that refuses connections, for tests of clients against an address where nothing listens:
// a socket holds the address's port bound without listening, so the host answers every connect with
// a refusal, and no other program (another test's server, run at the same time) is given the port
// while it is held. A port found free and let go again is no such address: any server may bind it
// next, and a port that listens on one address (127.0.0.1) is free on another (::1, 127.0.0.3).

#include <cstdint>
#include <string>

namespace testing_support {

class RefusingPort {
public:
    /// Who else may bind the held port.
    enum class Sharing {
        /// Nobody: it refuses for as long as it is held.
        None,
        /// A server that a test starts on it on purpose (binding with SO_REUSEADDR, as Poco's server
        /// sockets do), so that a test holds its own service's port until the service listens; a
        /// socket that asks for any port is still never given it.
        WithOwnServer,
    };

    /// Holds the port of the address (an IPv4 or IPv6 literal; port 0: a free one);
    /// std::system_error when it cannot (the port taken there, no such address on the host).
    explicit RefusingPort(const std::string& address = "127.0.0.1", std::uint16_t port = 0,
                          Sharing sharing = Sharing::None);
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t port() const noexcept { return port_; }

private:
    int socket_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace testing_support
