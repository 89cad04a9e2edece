#include "diagnostics/SessionConnect.h"

#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HostEntry.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/X509Certificate.h>

#include <fmt/format.h>

#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace holvex::http {

/// One lookup of a host name, shared by the thread that runs it and the one that waits for it, so
/// that either may end first.
struct PendingLookup {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;      // guarded by mutex
    bool abandoned = false; // guarded by mutex
    std::vector<Poco::Net::IPAddress> addresses;
    std::exception_ptr failure;
};

/// Registers the lookup being waited for with the connection, so that cutting it ends the wait.
class LookupWait {
public:
    LookupWait(ConnectionCut& cut, std::shared_ptr<PendingLookup> lookup) : cut_(cut)
    {
        const std::lock_guard lock(cut_.mutex_);
        cut_.lookup_ = std::move(lookup);
        cutAlready_ = cut_.cut_;
    }
    ~LookupWait()
    {
        const std::lock_guard lock(cut_.mutex_);
        cut_.lookup_.reset();
    }
    LookupWait(const LookupWait&) = delete;
    LookupWait& operator=(const LookupWait&) = delete;

    bool cutAlready() const noexcept { return cutAlready_; }

private:
    ConnectionCut& cut_;
    bool cutAlready_ = false;
};

namespace {

using Clock = std::chrono::steady_clock;

/// How long Poco keeps a connection for the next request; a session idle longer gets a new one.
const Poco::Timespan keptConnectionLifetime(8, 0);
/// The keep-alive time that stops a session from renewing a connection by itself.
const Poco::Timespan neverRenewed(100 * 365 * Poco::Timespan::DAYS);

/// The session's own rule for renewing a kept connection, protected, reached through a derived
/// class.
struct RenewalAccess : Poco::Net::HTTPClientSession {
    static bool mustRenew(const Poco::Net::HTTPClientSession& session)
    {
        return (session.*&RenewalAccess::mustReconnect)();
    }
};

/// A socket error raised as Poco raises it, as the exception of its kind (refused, unreachable ...).
struct SocketErrorAccess : Poco::Net::SocketImpl {
    [[noreturn]] static void raise(int code, const std::string& argument)
    {
        error(code, argument);
        throw Poco::Net::NetException(argument, code); // error() always throws
    }
};

void logAbortFailure(std::string_view text)
{
    logging::logWarning("Abort was unsuccessful due to network problem: {}", text);
}

/// Only the connection is shut down, never the descriptor closed: the thread using the session may
/// be inside a call on it, and a closed descriptor's number can be taken by any other open.
void shutDownConnection(oslayer::Socket connection)
{
    if (!oslayer::shutdownSocket(connection, oslayer::SD_BOTH)) {
        logAbortFailure(oslayer::errorMessage(oslayer::getLastError()));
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

[[noreturn]] void throwCut(std::string_view during)
{
    throw Poco::Net::ConnectionAbortedException(fmt::format("The connection was cut during {}", during));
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

/// The addresses of the host, in the order the resolver gives them (Poco puts IPv4 first). The
/// lookup runs on a thread of its own that the caller leaves behind when `end` passes or the
/// connection is cut: the C library's lookup cannot be interrupted.
std::vector<Poco::Net::IPAddress> lookUp(const std::string& host, Clock::time_point end, ConnectionCut& cut)
{
    Poco::Net::IPAddress literal;
    if (Poco::Net::IPAddress::tryParse(host, literal)) {
        return {literal};
    }
    auto lookup = std::make_shared<PendingLookup>();
    const LookupWait wait(cut, lookup);
    if (wait.cutAlready()) {
        throwCut("the lookup of the host");
    }
    std::thread([lookup, host] {
        std::vector<Poco::Net::IPAddress> addresses;
        std::exception_ptr failure;
        try {
            addresses = Poco::Net::DNS::hostByName(host).addresses();
        } catch (...) {
            failure = std::current_exception();
        }
        {
            const std::lock_guard lock(lookup->mutex);
            lookup->addresses = std::move(addresses);
            lookup->failure = failure;
            lookup->done = true;
        }
        lookup->changed.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mutex);
    lookup->changed.wait_until(lock, end, [&] { return lookup->done || lookup->abandoned; });
    if (lookup->done) {
        if (lookup->failure) {
            std::rethrow_exception(lookup->failure);
        }
        if (lookup->addresses.empty()) {
            throw Poco::Net::NoAddressFoundException(host);
        }
        return lookup->addresses;
    }
    if (lookup->abandoned) {
        throwCut("the lookup of the host");
    }
    throw Poco::TimeoutException(fmt::format("The lookup of '{}' did not end within the time-out", host));
}

/// Starts a connection to the address on the session's socket and waits for it until `end`; throws
/// the connection's error (refused, unreachable), a time-out or a cut.
void connectTo(Poco::Net::HTTPClientSession& session, const Poco::Net::SocketAddress& address, Clock::time_point end,
               ConnectionCut& cut)
{
    Poco::Net::StreamSocket& socket = session.socket();
    if (session.connected()) {
        closeQuietly(session); // the attempt on an earlier address
    }
    socket.connectNB(address); // not blocking from here until the connection is ready for use
    cut.track(socket);
    if (!pollUntil(socket, end, Poco::Net::Socket::SELECT_WRITE | Poco::Net::Socket::SELECT_ERROR)) {
        throw Poco::TimeoutException(
            fmt::format("The connection to {} was not made within the time-out", address.toString()));
    }
    if (cut.isCut()) {
        throwCut("the connection");
    }
    if (const int error = socket.impl()->socketError(); error != 0) {
        SocketErrorAccess::raise(error, address.toString());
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
    if (connection_ != oslayer::INVALID_SOCKET) {
        oslayer::closeSocket(connection_);
    }
}

void ConnectionCut::track(const Poco::Net::Socket& socket)
{
    // The socket's own descriptor is read here, on the thread that owns it.
    const Poco::Net::SocketImpl* impl = socket.impl();
    // Not inherited by programs the launcher starts.
    const oslayer::Socket duplicate =
        impl->initialized() ? oslayer::duplicateSocket(static_cast<oslayer::Socket>(impl->sockfd()))
                            : oslayer::INVALID_SOCKET;
    if (impl->initialized() && duplicate == oslayer::INVALID_SOCKET) {
        logging::logWarning("No handle on the connection for aborting it: {}",
                            oslayer::errorMessage(oslayer::getLastError()));
    }
    const std::lock_guard lock(mutex_);
    if (connection_ != oslayer::INVALID_SOCKET) {
        oslayer::closeSocket(connection_);
    }
    connection_ = duplicate;
    if (cut_ && connection_ != oslayer::INVALID_SOCKET) {
        shutDownConnection(connection_);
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
        tracked = connection_ != oslayer::INVALID_SOCKET;
        if (tracked) {
            shutDownConnection(connection_);
        }
    }
    if (lookup) {
        {
            const std::lock_guard lock(lookup->mutex);
            lookup->abandoned = true;
        }
        lookup->changed.notify_all();
    }
    return tracked || lookup;
}

bool ConnectionCut::isCut() const
{
    const std::lock_guard lock(mutex_);
    return cut_;
}

void connectWithin(Poco::Net::HTTPClientSession& session, Poco::Timespan limit, ConnectionCut& cut)
{
    if (session.connected()) {
        // Poco's own rule, applied here: left to sendRequest, it would connect anew past every bound.
        session.setKeepAliveTimeout(keptConnectionLifetime);
        const bool renew = RenewalAccess::mustRenew(session);
        session.setKeepAliveTimeout(neverRenewed);
        if (!renew) {
            cut.track(session.socket());
            return;
        }
        closeQuietly(session);
    }
    session.setKeepAliveTimeout(neverRenewed);
    // Counted from here on the steady clock: a caller that gives what is left of its deadline gets
    // the time-out no earlier than the deadline.
    const Clock::time_point end = Clock::now() + std::chrono::microseconds(limit.totalMicroseconds());
    const std::string host = session.getHost();
    // The name the server is asked for in the handshake (SNI), which Poco's own connect would set; a
    // server behind a shared address answers with the right certificate only for it. An address
    // is never sent as a name.
    if (auto* secure = dynamic_cast<Poco::Net::SecureStreamSocketImpl*>(session.socket().impl());
        secure != nullptr && secure->getPeerHostName().empty()) {
        Poco::Net::IPAddress literal;
        if (!Poco::Net::IPAddress::tryParse(host, literal)) {
            secure->setPeerHostName(host);
        }
    }
    try {
        std::exception_ptr failure;
        for (const Poco::Net::IPAddress& address : lookUp(host, end, cut)) {
            if (Clock::now() >= end) {
                throw Poco::TimeoutException(fmt::format("No address of '{}' took the connection within the time-out", host));
            }
            try {
                connectTo(session, Poco::Net::SocketAddress(address, session.getPort()), end, cut);
                failure = nullptr;
                break;
            } catch (const Poco::Net::NetException& error) {
                // Refused or unreachable: the next address may take it.
                if (cut.isCut()) {
                    throw;
                }
                logging::logInformation("Connecting to {} failed ({}); the next address of '{}' follows, if any.",
                                        Poco::Net::SocketAddress(address, session.getPort()).toString(),
                                        logging::outsideText(error.displayText()), logging::outsideText(host));
                failure = std::current_exception();
            }
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        Poco::Net::StreamSocket& socket = session.socket();
        if (dynamic_cast<Poco::Net::SecureStreamSocketImpl*>(socket.impl()) != nullptr) {
            Poco::Net::SecureStreamSocket secure(socket); // shares the session's socket
            handshake(secure, end, cut);
            checkServerName(secure, host);
        }
        socket.setBlocking(true);
        socket.setNoDelay(true);
        // Bytes an earlier connection left in the session's buffer are not this connection's.
        Poco::Buffer<char> earlier(0);
        session.drainBuffer(earlier);
        // The connection waits as the session's time-out says, as one that Poco made would.
        giveSocketTimeout(session, session.getTimeout());
    } catch (...) {
        closeQuietly(session);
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
