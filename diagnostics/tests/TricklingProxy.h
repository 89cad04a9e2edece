#pragma once
// A TCP proxy on the loopback interface that passes what the client sends on at once and trickles
// what the server answers, one byte per interval: a TLS server behind it hands out its handshake,
// and then its answers, as slowly as a hostile network would. Each connection has a thread of its
// own; the proxy stops them all when it goes.

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

namespace diagnostics_test {

class TricklingProxy {
public:
    /// Listens on an ephemeral port of 127.0.0.1 and forwards to the target.
    TricklingProxy(Poco::Net::SocketAddress target, std::chrono::milliseconds interval);
    ~TricklingProxy();
    TricklingProxy(const TricklingProxy&) = delete;
    TricklingProxy& operator=(const TricklingProxy&) = delete;

    std::uint16_t port() const { return listener_.address().port(); }

private:
    void accept();
    void relay(Poco::Net::StreamSocket client);

    Poco::Net::SocketAddress target_;
    std::chrono::milliseconds interval_;
    Poco::Net::ServerSocket listener_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::list<std::thread> relays_;
    std::thread acceptor_;
};

} // namespace diagnostics_test
