/*
 * Relays TCP connections to a target, passing the client's bytes on at once and the target's
 * answers one byte per interval. One thread accepts connections and starts a relay thread for
 * each; the threads share a stop flag, which they check on each turn of their loops.
 */
#include "TricklingProxy.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>

#include <utility>

namespace diagnostics_test {

namespace {

// Bounds how long the acceptor waits before it looks at the stop flag again.
constexpr auto pollStep = std::chrono::milliseconds(20);

Poco::Timespan timespanOf(std::chrono::milliseconds duration)
{
    return Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
}

} // namespace

TricklingProxy::TricklingProxy(Poco::Net::SocketAddress target, std::chrono::milliseconds interval)
    : target_(std::move(target)), interval_(interval), listener_(Poco::Net::SocketAddress("127.0.0.1", 0)),
      acceptor_([this] { accept(); })
{
}

// The acceptor is joined first, so no relay can be added while the list is being joined.
TricklingProxy::~TricklingProxy()
{
    stopping_ = true;
    acceptor_.join();
    const std::lock_guard lock(mutex_);
    for (auto& relay : relays_) {
        relay.join();
    }
}

void TricklingProxy::accept()
{
    while (!stopping_) {
        if (!listener_.poll(timespanOf(pollStep), Poco::Net::Socket::SELECT_READ)) {
            continue;
        }
        Poco::Net::StreamSocket client = listener_.acceptConnection();
        const std::lock_guard lock(mutex_);
        relays_.emplace_back([this, client] { relay(client); });
    }
}

void TricklingProxy::relay(Poco::Net::StreamSocket client)
{
    try {
        Poco::Net::StreamSocket server(target_);
        // Collects answers as fast as the target sends them, so the target is not slowed down
        // itself.
        std::string pending; // from the server, not yet passed on
        auto lastByte = std::chrono::steady_clock::now();
        char buffer[4096];
        while (!stopping_) {
            if (client.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ)) {
                const int read = client.receiveBytes(buffer, sizeof buffer);
                if (read <= 0) {
                    break;
                }
                server.sendBytes(buffer, read);
            }
            if (server.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ)) {
                const int read = server.receiveBytes(buffer, sizeof buffer);
                // A closed target ends the relay once the remaining bytes have trickled out; until
                // then the loop goes on.
                if (read <= 0 && pending.empty()) {
                    break;
                }
                pending.append(buffer, static_cast<std::size_t>(std::max(read, 0)));
            }
            if (!pending.empty() && std::chrono::steady_clock::now() - lastByte >= interval_) {
                client.sendBytes(pending.data(), 1);
                pending.erase(0, 1);
                lastByte = std::chrono::steady_clock::now();
            }
            // The polls above return at once, so this pause keeps an idle relay from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (const Poco::Exception&) {
        // The client went away: the relay ends.
    }
}

} // namespace diagnostics_test
