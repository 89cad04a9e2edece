#pragma once
// Connecting a client session within one limit, from the name lookup to the end of the TLS
// handshake, in a way that another thread can cut at any step. Poco bounds each step on its own
// (a lookup not at all, then the TCP connect, then every wait of the handshake by the full time-out),
// sorts a name's addresses (IPv4 first) and tries only the first, and makes a new connection by
// itself inside sendRequest and inside a failed write; so a slow, trickling or black-holed peer could
// hold a request far beyond its time-out, and a cut request could be sent after all.
//
// No other code of the programs makes or remakes a connection: every session is a BoundedSession
// (connection/BoundedSession.h), which refuses to connect by itself, and connectWithin is the only
// way it gets a connection, first or renewed, with the lookups, the address race, the certificate
// check and the cut below.

#include "oslayer/network/Sockets.h"

#include <Poco/Timespan.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace Poco::Net {
class HTTPClientSession;
class Socket;
} // namespace Poco::Net

namespace holvex::http {

class BoundedSession;
struct PendingLookup;

/// The most name lookups that run at once in the process. A lookup cannot be interrupted: one that
/// its requests gave up on runs on until the resolver answers, so a stalled resolver would otherwise
/// gather a thread for every request.
inline constexpr std::size_t maximumPendingLookups = 16;

/// How long an attempt on one of a name's addresses has alone before the next address is tried as
/// well (RFC 8305's connection attempt delay).
inline constexpr std::chrono::milliseconds attemptStagger{250};

/// The connection of one session as other threads may end it: an abort of the request, a shutdown
/// of the client or the request's deadline. Cutting ends the wait for a name lookup (only this
/// session's wait: others waiting for the same lookup go on) and shuts the connection down in both
/// directions (at once, or as soon as one is made; every attempt while several addresses are tried),
/// so that every blocking call on it returns with an error; the descriptor itself is closed only by
/// the thread using the session, so that its number is never taken by another open while that
/// thread still uses it.
class ConnectionCut {
public:
    ConnectionCut() = default;
    /// Closes the duplicate of the tracked connection.
    ~ConnectionCut();
    ConnectionCut(const ConnectionCut&) = delete;
    ConnectionCut& operator=(const ConnectionCut&) = delete;

    /// Tracks the socket's connection, in place of every one tracked before (keeps a duplicate of its
    /// descriptor; for a TLS socket the one of the TCP connection under it); a connection cut before
    /// is shut down at once. Called on the thread that uses the socket.
    void track(const Poco::Net::Socket& socket);
    /// Cuts, from any thread; false when there was nothing to cut, neither a tracked connection nor a
    /// lookup waited for (a connection made later is still cut).
    bool cut() noexcept;
    bool isCut() const;

private:
    friend class LookupWait;
    friend class ConnectAttempts;

    struct Tracked {
        oslayer::Socket original;  // the socket's own descriptor, which names the entry
        oslayer::Socket duplicate; // owned here
    };

    /// Tracks the socket's connection beside those tracked (one more address being tried).
    void add(const Poco::Net::Socket& socket);
    /// Stops tracking the socket's connection (an attempt given up); call before the socket closes.
    void remove(const Poco::Net::Socket& socket) noexcept;
    /// Closes every duplicate; called with mutex_ held.
    void closeAll() noexcept;

    mutable std::mutex mutex_;
    std::vector<Tracked> connections_;      // guarded by mutex_
    bool cut_ = false;                      // guarded by mutex_
    std::shared_ptr<PendingLookup> lookup_; // guarded by mutex_; the lookup waited for
};

/// Connects the session, unless its kept connection is still usable, within `limit` as a whole, the
/// lookup, the connection and the handshake all counted against it:
/// - The host is looked up (an address literal is taken as it is). Sessions that need the same name
///   while its lookup runs wait for that one lookup; a lookup still running when the limit passes or
///   the connection is cut is left behind. While maximumPendingLookups lookups run, a name that none
///   of them looks up fails at once with Poco::Net::DNSException.
/// - The addresses are tried in the resolver's order, attemptStagger apart, each attempt running
///   until it connects, fails or the limit passes; an attempt that fails in any way (refused,
///   unreachable, given up by the system, an address the system cannot connect to as given) is that
///   address's failure alone, and the next address starts at once. The first connection made is
///   the session's, the other attempts are closed. So an address that drops connections (a
///   black-holed route) holds the session no longer than attemptStagger.
/// - An HTTPS session completes its TLS handshake and checks that the certificate names the host (a
///   host that is an IP address by an IP address entry of its subject alternative names, RFC 9525).
/// The connection is tracked by `cut`, a kept one as well. A kept connection whose session finds its
/// renewal due (BoundedSession::renewalDue) is made anew here. Keep-alive is switched on for the
/// session; a request that wants the server to close the connection says so in its own "Connection"
/// field.
/// Throws Poco::Net::ConnectionAbortedException once `cut` is cut, before or during the call, kept
/// connection or not, wherever the cut lands (the connection is then closed, and a request cut after
/// the call fails at its first write: it is never sent); Poco::TimeoutException when the limit runs
/// out, and never before it has passed by the steady clock, counted from the call (a caller that
/// gives what is left of its deadline on that clock finds the deadline passed when the time-out
/// comes); otherwise the lookup's (Poco::Net::HostNotFoundException for a name that does not exist),
/// the last address's as a Poco::Net::NetException, or the TLS layer's error
/// (Poco::Net::CertificateValidationException for a certificate that does not name the host); the
/// session is closed then.
void connectWithin(BoundedSession& session, Poco::Timespan limit, ConnectionCut& cut);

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
