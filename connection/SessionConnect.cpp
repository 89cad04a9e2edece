#include "connection/SessionConnect.h"

#include "connection/BoundedSession.h"
#include "connection/SessionConnectInternal.h"
#include "logging/LogTemplate.h"

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/X509Certificate.h>

#include <fmt/format.h>

#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace holvex::http {

namespace internals {

void throwCut(std::string_view during)
{
    throw Poco::Net::ConnectionAbortedException(fmt::format("The connection was cut during {}", during));
}

} // namespace internals

using internals::Clock;
using internals::throwCut;

namespace {

/// Only the connection is shut down, never the descriptor closed: the thread using the session may
/// be inside a call on it, and a closed descriptor's number can be taken by any other open.
void shutDownConnection(oslayer::Socket connection)
{
    if (!oslayer::shutdownSocket(connection, oslayer::SD_BOTH)) {
        logging::logWarning("Abort was unsuccessful due to network problem: {}",
                            oslayer::errorMessage(oslayer::getLastError()));
    }
}

/// Closes the session's connection; closing one that broke may fail, which changes nothing.
void closeQuietly(Poco::Net::HTTPClientSession& session) noexcept
{
    try {
        session.reset();
    } catch (...) {
    }
}

/// Waits until the socket is ready for `mode` or `end` has passed. Poco waits in whole milliseconds,
/// cut down, so a wait for what is left may end a hair early: it is taken up again, and the wait
/// reports a time-out only once `end` has passed by the steady clock, the clock a deadline counts on.
bool pollUntil(const Poco::Net::Socket& socket, Clock::time_point end, int mode)
{
    while (true) {
        const Clock::duration left = end - Clock::now();
        if (left <= Clock::duration::zero()) {
            return false;
        }
        if (socketReady(socket, mode, std::chrono::ceil<std::chrono::milliseconds>(left))) {
            return true;
        }
    }
}

/// The handshake on the non-blocking socket, each wait no longer than what is left until `end`.
void handshake(Poco::Net::SecureStreamSocket& socket, Clock::time_point end, ConnectionCut& cut)
{
    while (true) {
        const int result = socket.completeHandshake();
        if (result == 1) {
            return;
        }
        if (result == 0) {
            throw Poco::Net::SSLConnectionUnexpectedlyClosedException("The peer closed the connection during the TLS handshake");
        }
        const int mode = result == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE ? Poco::Net::Socket::SELECT_WRITE
                                                                                     : Poco::Net::Socket::SELECT_READ;
        if (!pollUntil(socket, end, mode | Poco::Net::Socket::SELECT_ERROR)) {
            throw Poco::TimeoutException("The TLS handshake did not complete within the time-out");
        }
        if (cut.isCut()) {
            throwCut("the TLS handshake");
        }
    }
}

/// Both waits of the session's connection bounded by the time-out.
void giveSocketTimeout(Poco::Net::HTTPClientSession& session, Poco::Timespan timeout)
{
    session.socket().setReceiveTimeout(timeout);
    session.socket().setSendTimeout(timeout);
}

/// The certificate must name the host: an address by an IP address entry (neither a DNS entry nor
/// the common name spelling it, nor a wildcard, names an address), a name as Poco matches names.
/// A non-blocking handshake leaves this to the caller.
void checkServerName(Poco::Net::SecureStreamSocket& socket, const std::string& host)
{
    const Poco::Net::Context::Ptr context = socket.context();
    if (context->verificationMode() == Poco::Net::Context::VERIFY_NONE ||
        !context->extendedCertificateVerificationEnabled()) {
        return;
    }
    const Poco::Net::X509Certificate certificate = socket.peerCertificate();
    Poco::Net::IPAddress address;
    const bool named = Poco::Net::IPAddress::tryParse(host, address)
                           ? X509_check_ip_asc(const_cast<X509*>(certificate.certificate()), host.c_str(), 0) == 1
                           : certificate.verify(host);
    if (!named) {
        throw Poco::Net::CertificateValidationException("Unacceptable certificate from " + host,
                                                        "the certificate does not name the host");
    }
}

} // namespace

ConnectionCut::~ConnectionCut()
{
    closeAll();
}

void ConnectionCut::closeAll() noexcept
{
    for (const Tracked& tracked : connections_) {
        oslayer::closeSocket(tracked.duplicate);
    }
    connections_.clear();
}

namespace {

/// A duplicate of the socket's connection, or none (with a warning) when it cannot be had. Read on
/// the thread that owns the socket.
oslayer::Socket duplicateOf(const Poco::Net::SocketImpl& impl)
{
    if (!impl.initialized()) {
        return oslayer::INVALID_SOCKET;
    }
    // Not inherited by programs the launcher starts.
    const oslayer::Socket duplicate = oslayer::duplicateSocket(static_cast<oslayer::Socket>(impl.sockfd()));
    if (duplicate == oslayer::INVALID_SOCKET) {
        logging::logWarning("No handle on the connection for aborting it: {}",
                            oslayer::errorMessage(oslayer::getLastError()));
    }
    return duplicate;
}

/// The kept connection, tracked by the cut; refused once the cut was made.
void keepConnection(BoundedSession& session, ConnectionCut& cut)
{
    cut.track(session.socket()); // shut down at once when cut before
    if (cut.isCut()) {
        closeQuietly(session);
        throwCut("the kept connection");
    }
}

/// The TLS handshake of the session's new connection, then the check of the server's name.
void secureConnection(BoundedSession& session, Clock::time_point end, ConnectionCut& cut)
{
    Poco::Net::SecureStreamSocket secure(session.socket()); // shares the session's socket
    handshake(secure, end, cut);
    checkServerName(secure, session.getHost());
}

/// The new connection made ready for requests, as one that Poco made would be.
void readyForRequests(BoundedSession& session)
{
    Poco::Net::StreamSocket& socket = session.socket();
    socket.setBlocking(true);
    socket.setNoDelay(true);
    // Bytes an earlier connection left in the session's buffer are not this connection's.
    Poco::Buffer<char> earlier(0);
    session.drainBuffer(earlier);
    giveSocketTimeout(session, session.getTimeout());
}

} // namespace

void ConnectionCut::track(const Poco::Net::Socket& socket)
{
    {
        const std::lock_guard lock(mutex_);
        closeAll();
    }
    add(socket);
}

void ConnectionCut::add(const Poco::Net::Socket& socket)
{
    const oslayer::Socket duplicate = duplicateOf(*socket.impl());
    if (duplicate == oslayer::INVALID_SOCKET) {
        return;
    }
    const std::lock_guard lock(mutex_);
    connections_.push_back({static_cast<oslayer::Socket>(socket.impl()->sockfd()), duplicate});
    if (cut_) {
        shutDownConnection(duplicate);
    }
}

void ConnectionCut::remove(const Poco::Net::Socket& socket) noexcept
{
    const Poco::Net::SocketImpl* impl = socket.impl();
    if (!impl->initialized()) {
        return;
    }
    const auto original = static_cast<oslayer::Socket>(impl->sockfd());
    const std::lock_guard lock(mutex_);
    for (auto tracked = connections_.begin(); tracked != connections_.end(); ++tracked) {
        if (tracked->original == original) {
            oslayer::closeSocket(tracked->duplicate);
            connections_.erase(tracked);
            return;
        }
    }
}

bool ConnectionCut::cut() noexcept
{
    std::shared_ptr<PendingLookup> lookup;
    bool tracked = false;
    {
        const std::lock_guard lock(mutex_);
        cut_ = true;
        lookup = lookup_;
        tracked = !connections_.empty();
        for (const Tracked& connection : connections_) {
            shutDownConnection(connection.duplicate);
        }
    }
    if (lookup) {
        // Taken so that a session about to wait sees the cut; the others waiting check and go on.
        { const std::lock_guard lock(lookup->mutex); }
        lookup->changed.notify_all();
    }
    return tracked || lookup;
}

bool ConnectionCut::isCut() const
{
    const std::lock_guard lock(mutex_);
    return cut_;
}

void connectWithin(BoundedSession& session, Poco::Timespan limit, ConnectionCut& cut)
{
    session.setKeepAlive(true);
    if (session.connected()) {
        if (!session.renewalDue()) {
            keepConnection(session, cut);
            return;
        }
        closeQuietly(session);
    }
    // Counted from here on the steady clock: a caller that gives what is left of its deadline gets
    // the time-out no earlier than the deadline.
    const Clock::time_point end = Clock::now() + std::chrono::microseconds(limit.totalMicroseconds());
    std::string_view stage = "the lookup of the host";
    try {
        const std::vector<Poco::Net::IPAddress> addresses = internals::lookUp(session.getHost(), end, cut);
        stage = "the connection";
        internals::connectFirstAddress(session, addresses, end, cut);
        if (session.secure()) {
            stage = "the TLS handshake";
            secureConnection(session, end, cut);
        }
        readyForRequests(session);
        // A cut after the last step's own check: the connection is shut down already.
        if (cut.isCut()) {
            throwCut(stage);
        }
        session.connectionMade();
    } catch (const Poco::Net::ConnectionAbortedException&) {
        closeQuietly(session);
        throw;
    } catch (...) {
        closeQuietly(session);
        // A cut fails whatever step it lands in, in that step's own way (the handshake's next write
        // on a connection shut down reports a broken pipe): the cut is what ended the connect.
        if (cut.isCut()) {
            throwCut(stage);
        }
        throw;
    }
}

bool socketReady(const Poco::Net::Socket& socket, int mode, std::chrono::milliseconds timeout)
{
    const Poco::Net::SocketImpl* impl = socket.impl();
    if (!impl->initialized()) {
        throw Poco::Net::InvalidSocketException("the connection has no socket");
    }
    const short events = static_cast<short>(((mode & Poco::Net::Socket::SELECT_READ) != 0 ? oslayer::POLL_READ_NORMAL : 0)
                                            | ((mode & Poco::Net::Socket::SELECT_WRITE) != 0 ? oslayer::POLL_WRITE_NORMAL : 0));
    oslayer::PollEntry entry{static_cast<oslayer::Socket>(impl->sockfd()), events, 0};
    const auto wait = std::min<std::chrono::milliseconds::rep>(timeout.count(), std::numeric_limits<int>::max());
    const int ready = oslayer::wsaPoll(&entry, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait, 0)));
    if (ready < 0) {
        throw Poco::Net::NetException("the connection cannot be polled", oslayer::errorMessage(oslayer::getLastError()));
    }
    return ready > 0;
}

void applyTimeout(Poco::Net::HTTPClientSession& session, Poco::Timespan timeout)
{
    // A connection holds its session's time-out from its connect on, and every change passes
    // through here: the socket is only told of a change (two calls saved per wait on a kept one).
    if (session.connected() && session.getTimeout() == timeout) {
        return;
    }
    session.setTimeout(timeout);
    if (session.connected()) {
        giveSocketTimeout(session, timeout);
    }
}

} // namespace holvex::http
