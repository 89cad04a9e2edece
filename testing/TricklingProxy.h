#pragma once
// A relay on 127.0.0.1 in front of a server, for tests of clients against a path that trickles:
// what the client sends goes on at once, what the server sends reaches the client one byte at a
// time with a pause before each. In front of a TLS server it trickles the server's side of the
// handshake first, then every record after it.

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

namespace testing_support {

class TricklingProxy {
public:
    /// Starts at once, relaying every connection it takes to the target.
    TricklingProxy(Poco::Net::SocketAddress target, std::chrono::milliseconds pause);
    /// Stops, closing every relayed connection.
    ~TricklingProxy();
    TricklingProxy(const TricklingProxy&) = delete;
    TricklingProxy& operator=(const TricklingProxy&) = delete;

    std::uint16_t port() const;
    /// Connections taken so far.
    int connections() const noexcept { return connections_; }

private:
    void accept();
    void relay(Poco::Net::StreamSocket client);
    /// Waits for the duration; true when the proxy stops meanwhile.
    bool pause(std::chrono::milliseconds duration);

    const Poco::Net::SocketAddress target_;
    const std::chrono::milliseconds pause_;
    Poco::Net::ServerSocket listener_;
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false; // guarded by mutex_
    std::list<std::thread> relays_; // guarded by mutex_
    std::thread acceptor_;
};

} // namespace testing_support
