#pragma once
// A peer on the loopback interface for tests of framing and protocol code: it listens on an
// ephemeral port of 127.0.0.1 (or ::1), takes one connection and works through the steps the test
// queues, in order, on a thread of its own: send bytes, receive bytes, pause, close. Steps may be
// queued while it runs; waitUntilDone tells when every queued step has run. It may speak TLS, so
// that what it sends reaches the client as TLS records (one record for each send of up to 16 KiB).

#include "testing/TemporaryDirectory.h"
#include "testing/TestCertificates.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace testing_support {

struct PeerOptions {
    /// The loopback address listened on: "127.0.0.1" or "::1".
    std::string host = "127.0.0.1";
    /// Present: every connection speaks TLS as a server with this key and certificate.
    std::optional<KeyAndCertificate> tls;
    /// Present (with tls): every connection after the first presents this key and certificate
    /// instead, as a server that changes who it is between connections.
    std::optional<KeyAndCertificate> laterTls;
};

class ScriptedPeer {
public:
    ScriptedPeer();
    /// Throws Poco::Exception when the address cannot be listened on (a host without IPv6).
    explicit ScriptedPeer(const PeerOptions& options);
    /// Stops the script, closes the connection and the listening socket.
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    /// Where the peer listens (its address and port).
    Poco::Net::SocketAddress address() const;

    /// Writes the bytes, all of them, in one write (with TLS: one record for up to 16 KiB); a client
    /// that takes none for five seconds fails the step.
    ScriptedPeer& send(std::string bytes);
    /// Writes the bytes one at a time with the pause before each, as a server that trickles.
    ScriptedPeer& trickle(std::string bytes, std::chrono::milliseconds pause);
    /// Writes the pieces that `next` makes, one after another, until it makes an empty one or the
    /// client stops taking them (closes or resets the connection, or takes none for five seconds;
    /// the step then ends quietly): an answer too large to hold, made as it goes.
    ScriptedPeer& stream(std::function<std::string()> next);
    /// Reads until count more bytes arrived, the client closed or five seconds passed.
    ScriptedPeer& receive(std::size_t count);
    /// Reads until the bytes read by this step end with the marker (such as the blank line after a
    /// request's headers), the client closed or five seconds passed.
    ScriptedPeer& receiveUntil(std::string marker);
    /// Reads until the client closes the connection or five seconds passed.
    ScriptedPeer& receiveUntilClosed();
    ScriptedPeer& pause(std::chrono::milliseconds duration);
    /// Closes the connection (the client then reads the end of the stream).
    ScriptedPeer& close();
    /// Aborts the connection (the client's next read fails with "connection reset").
    ScriptedPeer& reset();
    /// Closes the connection and takes the next one the client makes; the following steps use it.
    ScriptedPeer& acceptNext();

    /// Waits until every queued step has run; false when that took longer than the time-out.
    bool waitUntilDone(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    /// Whether a connection the peer has not taken waits to be taken (a client that connected again).
    bool connectionWaiting() const;

    /// Every byte the peer read from the client so far.
    std::string received() const;
    /// How many bytes the connections took from the peer's steps so far.
    std::uint64_t sent() const;
    /// The first failure of a step ("" while none), such as a client that never connected.
    std::string failure() const;

private:
    using Step = std::function<void(Poco::Net::StreamSocket&)>;

    ScriptedPeer& queue(Step step);
    void run();
    void receiveInto(Poco::Net::StreamSocket& connection, std::size_t count, bool untilClosed);
    /// Writes all the bytes, counting what the connection took.
    void sendAll(Poco::Net::StreamSocket& connection, const std::string& bytes);

    /// The next connection, taken from the listener; over TLS when the options say so.
    Poco::Net::StreamSocket acceptConnection();

    TemporaryDirectory files_;
    Poco::Net::ServerSocket listener_;
    /// The server contexts of the first connection and of the later ones; null without TLS.
    Poco::Net::Context::Ptr firstContext_;
    Poco::Net::Context::Ptr laterContext_;
    int accepted_ = 0; // used by the peer's thread only
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Step> steps_;
    bool busy_ = false;
    bool stopping_ = false;
    bool acceptNext_ = false; // used by the peer's thread only
    std::string received_;
    std::uint64_t sent_ = 0;
    std::string failure_;
    std::thread thread_;
};

} // namespace testing_support
