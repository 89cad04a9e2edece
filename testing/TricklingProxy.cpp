/*
 * Relays TCP connections to a target, passing the client's bytes on as they come and queueing the
 * server's bytes to release them one by one. One acceptor thread takes connections and starts a
 * relay thread for each. All of them learn of the shutdown through pause(), which reads stopping_
 * under mutex_; the destructor sets it, then joins the acceptor before the relays.
 */
#include "testing/TricklingProxy.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>

#include <deque>
#include <vector>

namespace testing_support {

namespace {

// Bounds how long a loop waits before it looks at stopping_ again. A relay sends at most one byte
// per pass, so with a silent client it manages about 200 bytes a second, however short pause_ is.
const Poco::Timespan relayPollInterval(0, 5 * 1000);

} // namespace

TricklingProxy::TricklingProxy(Poco::Net::SocketAddress target, std::chrono::milliseconds pause)
    : target_(std::move(target)), pause_(pause), listener_(Poco::Net::SocketAddress("127.0.0.1", 0))
{
    acceptor_ = std::thread([this] { accept(); });
}

TricklingProxy::~TricklingProxy()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    acceptor_.join();
    // No relay starts once the acceptor has ended.
    for (std::thread& relay : relays_) {
        // Joined without holding mutex_, since a relay needs it in pause() to see the stop.
        relay.join();
    }
    listener_.close();
}

std::uint16_t TricklingProxy::port() const
{
    return listener_.address().port();
}

bool TricklingProxy::pause(std::chrono::milliseconds duration)
{
    std::unique_lock lock(mutex_);
    // With a duration of zero this just reads the flag.
    return stopped_.wait_for(lock, duration, [this] { return stopping_; });
}

void TricklingProxy::accept()
{
    while (!pause(std::chrono::milliseconds(0))) {
        if (!listener_.poll(relayPollInterval, Poco::Net::Socket::SELECT_READ)) {
            continue;
        }
        Poco::Net::StreamSocket client = listener_.acceptConnection();
        ++connections_;
        const std::lock_guard lock(mutex_);
        // Copies of a Poco socket share one connection, so the relay's copy keeps it open after
        // this scope.
        relays_.emplace_back([this, client] { relay(client); });
    }
}

void TricklingProxy::relay(Poco::Net::StreamSocket client)
{
    try {
        Poco::Net::StreamSocket server;
        server.connect(target_, Poco::Timespan(5, 0));
        std::deque<char> toClient;
        std::vector<char> buffer(65536);
        bool serverOpen = true;
        auto nextByte = std::chrono::steady_clock::now() + pause_;
        while (!pause(std::chrono::milliseconds(0))) {
            if (client.poll(relayPollInterval, Poco::Net::Socket::SELECT_READ)) {
                const int read = client.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
                if (read <= 0) {
                    break; // the client is gone
                }
                server.sendBytes(buffer.data(), read);
            }
            if (serverOpen && server.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ)) {
                const int read = server.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
                if (read <= 0) {
                    // What is already queued still trickles out; the loop ends once the queue is
                    // empty.
                    serverOpen = false;
                } else {
                    toClient.insert(toClient.end(), buffer.begin(), buffer.begin() + read);
                }
            }
            if (toClient.empty()) {
                if (!serverOpen) {
                    break;
                }
                // While nothing is queued the due time moves along, so the first byte after a lull
                // also gets its pause.
                nextByte = std::chrono::steady_clock::now() + pause_;
            } else if (std::chrono::steady_clock::now() >= nextByte) {
                client.sendBytes(&toClient.front(), 1);
                toClient.pop_front();
                // Counted from the due time, not from now: with a pause of 20 ms, a byte sent late
                // at 43 instead of 40 leaves the next due at 60.
                nextByte += pause_;
            }
        }
        server.close();
    } catch (const Poco::Exception&) {
        // A side that went away ends the relay.
    }
    client.close();
}

} // namespace testing_support
