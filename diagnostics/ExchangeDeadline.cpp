#include "diagnostics/ExchangeDeadline.h"

#include <Poco/Exception.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketImpl.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace holvex::problem_reports {

namespace {

/// The session's own connect and its check for a kept connection gone stale are protected; pointers
/// to them, formed through a derived class, may be applied to any session.
struct SessionAccess : Poco::Net::HTTPClientSession {
    static void open(Poco::Net::HTTPClientSession& session) { (session.*&SessionAccess::reconnect)(); }
    static bool stale(Poco::Net::HTTPClientSession& session) { return (session.*&SessionAccess::mustReconnect)(); }
};

std::vector<Poco::Net::IPAddress> systemLookup(const std::string& host)
{
    return Poco::Net::DNS::hostByName(host).addresses();
}

std::mutex& resolverMutex()
{
    static std::mutex mutex;
    return mutex;
}

NameResolver& configuredResolver()
{
    static NameResolver resolver;
    return resolver;
}

NameResolver currentResolver()
{
    const std::lock_guard lock(resolverMutex());
    return configuredResolver() ? configuredResolver() : NameResolver(systemLookup);
}

/// One lookup, shared with the thread that runs it: that thread may outlive the exchange that gave
/// up on it, and touches nothing else.
struct Lookup {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::vector<Poco::Net::IPAddress> addresses;
    std::exception_ptr error;
};

std::vector<Poco::Net::IPAddress> lookUp(const std::string& host, std::chrono::milliseconds limit)
{
    Poco::Net::IPAddress numeric;
    if (Poco::Net::IPAddress::tryParse(host, numeric)) {
        return {numeric};
    }
    const auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, resolver = currentResolver()] {
        std::vector<Poco::Net::IPAddress> addresses;
        std::exception_ptr error;
        try {
            addresses = resolver(host);
        } catch (...) {
            error = std::current_exception();
        }
        const std::lock_guard lock(lookup->mutex);
        lookup->addresses = std::move(addresses);
        lookup->error = error;
        lookup->done = true;
        lookup->finished.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mutex);
    if (!lookup->finished.wait_for(lock, limit, [&] { return lookup->done; })) {
        throw Poco::TimeoutException(fmt::format("The name lookup of '{}' did not end within the deadline", host));
    }
    if (lookup->error) {
        std::rethrow_exception(lookup->error);
    }
    if (lookup->addresses.empty()) {
        throw Poco::Net::HostNotFoundException(host);
    }
    return lookup->addresses;
}

Poco::Timespan timespanOf(std::chrono::milliseconds duration)
{
    return Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
}

} // namespace

void setNameResolver(NameResolver resolver)
{
    const std::lock_guard lock(resolverMutex());
    configuredResolver() = std::move(resolver);
}

ExchangeDeadline::ExchangeDeadline(std::chrono::milliseconds deadline) : watch_(deadline) {}

ExchangeDeadline::~ExchangeDeadline()
{
    watch_.setAction({});
    if (connection_ != oslayer::INVALID_SOCKET) {
        oslayer::closeSocket(connection_);
    }
}

std::chrono::milliseconds ExchangeDeadline::remaining() const
{
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(watch_.remaining()),
                    std::chrono::milliseconds(1));
}

std::string ExchangeDeadline::text(std::string_view what) const
{
    return fmt::format("The {}'s deadline of {} ms passed", what,
                       std::chrono::duration_cast<std::chrono::milliseconds>(watch_.deadline()).count());
}

void ExchangeDeadline::connect(Poco::Net::HTTPSClientSession& session, Poco::Net::HTTPRequest& request)
{
    Poco::Net::SecureStreamSocket socket(session.socket());
    // The session's host turns into the address connected to; the name stays the socket's, which
    // the server's certificate is checked against.
    const std::string host = socket.getPeerHostName().empty() ? session.getHost() : socket.getPeerHostName();
    request.setHost(host, session.getPort());
    if (session.connected() && !SessionAccess::stale(session)) {
        watchConnection(session);
        return;
    }
    session.reset();
    const Poco::Timespan perWait = session.getTimeout();
    std::exception_ptr failure;
    for (const Poco::Net::IPAddress& address : lookUp(host, remaining())) {
        if (passed()) {
            break;
        }
        try {
            session.setHost(address.toString());
            const Poco::Timespan left = timespanOf(remaining());
            session.setTimeout(std::min(perWait, left));
            openConnection(session, host);
            session.setTimeout(perWait);
            return;
        } catch (const Poco::Exception&) {
            failure = std::current_exception();
            session.reset();
            session.setTimeout(perWait);
        }
    }
    if (passed() || !failure) {
        throw Poco::TimeoutException(text("exchange"));
    }
    std::rethrow_exception(failure);
}

void ExchangeDeadline::openConnection(Poco::Net::HTTPSClientSession& session, const std::string& host)
{
    Poco::Net::SecureStreamSocket socket(session.socket()); // shares the session's socket
    // The TCP connection within the time-out given; the handshake after it, on a connection the
    // watch can cut.
    socket.setLazyHandshake(true);
    SessionAccess::open(session);
    watchConnection(session);
    socket.completeHandshake();
    // A handshake completed apart from the connect leaves the name check to the caller.
    socket.verifyPeerCertificate(host);
}

void ExchangeDeadline::watchConnection(Poco::Net::HTTPSClientSession& session)
{
    watch_.setAction({});
    if (connection_ != oslayer::INVALID_SOCKET) {
        oslayer::closeSocket(connection_);
        connection_ = oslayer::INVALID_SOCKET;
    }
    const Poco::Net::SocketImpl* socket = session.socket().impl();
    if (!socket->initialized()) {
        return;
    }
    // A second handle of the connection, so that the exchange's own thread keeps the session's.
    connection_ = oslayer::duplicateSocket(static_cast<oslayer::Socket>(socket->sockfd()));
    if (connection_ != oslayer::INVALID_SOCKET) {
        watch_.setAction([connection = connection_] { oslayer::shutdownSocket(connection, oslayer::SD_BOTH); });
    }
}

} // namespace holvex::problem_reports
