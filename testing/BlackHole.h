#pragma once
// An address that drops connections, for tests of clients against a black-holed route or a firewall
// that drops SYNs, without root or a network: a socket listens on a loopback address with a backlog
// of none and one connection waiting in it, never taken, so the host drops every further SYN and a
// client's connect waits for an answer that never comes.

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <chrono>

namespace testing_support {

class BlackHole {
public:
    /// Listens on the address (port 0: any free one); Poco's exception when it cannot (a port in
    /// use, a host without IPv6).
    explicit BlackHole(const Poco::Net::SocketAddress& address);
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;

    Poco::Net::SocketAddress address() const;

    /// Whether a connect to it is still unanswered after the wait, as it should be; false on a host
    /// that answers a full backlog otherwise (a test then has no black hole to work with).
    bool swallows(std::chrono::milliseconds wait) const;

private:
    Poco::Net::ServerSocket listener_;
    Poco::Net::StreamSocket waiting_; // fills the backlog
};

} // namespace testing_support
