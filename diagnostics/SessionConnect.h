#pragma once
// Connecting a client session within one limit, from the name lookup to the end of the TLS
// handshake, in a way that another thread can cut at any step. Poco bounds each step on its own
// (a lookup not at all, then the TCP connect, then every wait of the handshake by the full time-out),
// tries only the first address of a name, and makes a new connection by itself inside sendRequest
// when a kept one is older than its keep-alive time; so a slow or trickling peer could hold a
// request far beyond its time-out.

#include "oslayer/Sockets.h"

#include <Poco/Timespan.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace Poco::Net {
class HTTPClientSession;
class Socket;
} // namespace Poco::Net

namespace holvex::http {

struct PendingLookup;

/// The connection of one session as other threads may end it: an abort of the request, a shutdown
/// of the client or the request's deadline. Cutting ends the wait for a name lookup and shuts the
/// connection down in both directions (at once, or as soon as one is made), so that every blocking
/// call on it returns with an error; the descriptor itself is closed only by the thread using the
/// session, so that its number is never taken by another open while that thread still uses it.
class ConnectionCut {
public:
    ConnectionCut() = default;
    /// Closes the duplicate of the tracked connection.
    ~ConnectionCut();
    ConnectionCut(const ConnectionCut&) = delete;
    ConnectionCut& operator=(const ConnectionCut&) = delete;

    /// Tracks the socket's connection (keeps a duplicate of its descriptor; for a TLS socket the one
    /// of the TCP connection under it); a connection cut before is shut down at once. Called on the
    /// thread that uses the socket.
    void track(const Poco::Net::Socket& socket);
    /// Cuts, from any thread; false when there was nothing to cut, neither a tracked connection nor a
    /// lookup waited for (a connection made later is still cut).
    bool cut() noexcept;
    bool isCut() const;

private:
    friend class LookupWait;

    mutable std::mutex mutex_;
    oslayer::Socket connection_ = oslayer::INVALID_SOCKET; // guarded by mutex_; the duplicate, owned here
    bool cut_ = false;                                      // guarded by mutex_
    std::shared_ptr<PendingLookup> lookup_;                 // guarded by mutex_; the lookup waited for
};

/// Connects the session, unless its connection is still usable, within `limit` as a whole: the host
/// is looked up (an address literal is taken as it is; a lookup still running when the limit passes
/// or the connection is cut is left behind), each of its addresses is tried in turn until one takes
/// the connection, and an HTTPS session completes its TLS handshake and checks that the certificate
/// names the host (a host that is an IP address by an IP address entry of its subject alternative
/// names, RFC 9525). The connection is tracked by `cut`, a kept one as well. A kept connection that
/// the session's own rules would renew (idle past its keep-alive time) is made anew here, and the
/// session never makes one by itself. Throws Poco::TimeoutException when the limit runs out, and
/// never before it has passed by the steady clock, counted from the call (a caller that gives what
/// is left of its deadline on that clock finds the deadline passed when the time-out comes),
/// Poco::Net::ConnectionAbortedException when the connection is cut before it is made, and
/// otherwise the lookup's, the last address's or the TLS layer's error
/// (Poco::Net::CertificateValidationException for a certificate that does not name the host); the
/// session is closed then.
void connectWithin(Poco::Net::HTTPClientSession& session, Poco::Timespan limit, ConnectionCut& cut);

/// Waits up to `timeout` (zero: not at all) for the socket to be ready as `mode` asks
/// (Poco::Net::Socket::SELECT_READ and SELECT_WRITE; an error or the peer's end counts as ready),
/// with one poll of the connection: Poco's own poll makes and drops an event queue each time.
/// Throws Poco::Net::InvalidSocketException for a socket without a connection and
/// Poco::Net::NetException when it cannot be polled.
bool socketReady(const Poco::Net::Socket& socket, int mode, std::chrono::milliseconds timeout);

/// The session's time-out for the next waits: stored for its next connection, and given to the
/// socket of the one it has (Poco applies a session's time-out only when it connects). A time-out
/// changed on a connected session by any other way than this call does not reach its socket.
void applyTimeout(Poco::Net::HTTPClientSession& session, Poco::Timespan timeout);

} // namespace holvex::http
