#include "connection/SessionConnect.h"

#include "connection/BoundedSession.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/String.h>

#include <fmt/format.h>

#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace holvex::http {

/// One lookup of a host name, shared by the thread that runs it and the sessions that wait for it,
/// so that either may end first.
struct PendingLookup {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;                      // guarded by mutex
    int error = 0;                          // guarded by mutex; the lookup's Windows Sockets error
    std::vector<Poco::Net::IPAddress> addresses; // guarded by mutex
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

/// Gives the session a connection made outside it, protected, reached through a derived class.
struct AttachAccess : Poco::Net::HTTPSession {
    static void attach(Poco::Net::HTTPSession& session, const Poco::Net::StreamSocket& socket)
    {
        (session.*&AttachAccess::attachSocket)(socket);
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

[[noreturn]] void throwCut(std::string_view during)
{
    throw Poco::Net::ConnectionAbortedException(fmt::format("The connection was cut during {}", during));
}

/// What is left until `end`, in whole milliseconds rounded up (a wait never ends before it).
int millisecondsUntil(Clock::time_point end)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left, 0, std::numeric_limits<int>::max()));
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

/// The lookups running in the process, by name (lower case), each until its resolver answers.
struct LookupRegistry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<PendingLookup>> running; // guarded by mutex
};

LookupRegistry& lookupRegistry()
{
    // Never destroyed: a lookup left behind may end after the process's static destruction began.
    static LookupRegistry* const registry = new LookupRegistry;
    return *registry;
}

/// The exception a failed lookup raises, as Poco raises it for the error.
[[noreturn]] void throwLookupFailure(int error, const std::string& host)
{
    switch (error) {
    case oslayer::WSAHOST_NOT_FOUND: throw Poco::Net::HostNotFoundException(host);
    case oslayer::WSANO_DATA: throw Poco::Net::NoAddressFoundException(host);
    case oslayer::WSATRY_AGAIN: throw Poco::Net::DNSException("Temporary DNS error while resolving", host);
    case oslayer::WSANO_RECOVERY: throw Poco::Net::DNSException("Non recoverable DNS error while resolving", host);
    default: throw Poco::Net::DNSException(fmt::format("The lookup failed with error {}", error), host);
    }
}

/// Runs the lookup on a thread of its own: the C library's lookup cannot be interrupted. Its result
/// is published for every session waiting, and the name leaves the registry, so that the next
/// session looks it up anew.
void startLookup(const std::shared_ptr<PendingLookup>& lookup, const std::string& host, const std::string& key)
{
    std::thread([lookup, host, key] {
        std::vector<std::string> texts;
        const int error = oslayer::getAddressInfo(host, texts);
        std::vector<Poco::Net::IPAddress> addresses;
        for (const std::string& text : texts) {
            Poco::Net::IPAddress address;
            if (Poco::Net::IPAddress::tryParse(text, address)) {
                addresses.push_back(address);
            }
        }
        {
            LookupRegistry& registry = lookupRegistry();
            const std::lock_guard lock(registry.mutex);
            registry.running.erase(key);
        }
        {
            const std::lock_guard lock(lookup->mutex);
            lookup->error = error != 0 ? error : addresses.empty() ? oslayer::WSANO_DATA : 0;
            lookup->addresses = std::move(addresses);
            lookup->done = true;
        }
        lookup->changed.notify_all();
    }).detach();
}

/// The lookup of the host: the one running, or a new one while fewer than the most run.
std::shared_ptr<PendingLookup> shareLookup(const std::string& host)
{
    const std::string key = Poco::toLower(host);
    LookupRegistry& registry = lookupRegistry();
    std::unique_lock lock(registry.mutex);
    if (const auto found = registry.running.find(key); found != registry.running.end()) {
        return found->second;
    }
    if (registry.running.size() >= maximumPendingLookups) {
        throw Poco::Net::DNSException(
            fmt::format("{} name lookups are still running; no further one is started", maximumPendingLookups),
            host);
    }
    auto lookup = std::make_shared<PendingLookup>();
    registry.running.emplace(key, lookup);
    lock.unlock();
    try {
        startLookup(lookup, host, key);
    } catch (...) {
        lock.lock();
        registry.running.erase(key);
        throw;
    }
    return lookup;
}

/// The addresses of the host, in the order the resolver gives them, waited for until `end` or a
/// cut.
std::vector<Poco::Net::IPAddress> lookUp(const std::string& host, Clock::time_point end, ConnectionCut& cut)
{
    Poco::Net::IPAddress literal;
    if (Poco::Net::IPAddress::tryParse(host, literal)) {
        return {literal};
    }
    if (cut.isCut()) {
        throwCut("the lookup of the host");
    }
    const std::shared_ptr<PendingLookup> lookup = shareLookup(host);
    const LookupWait wait(cut, lookup);
    if (wait.cutAlready()) {
        throwCut("the lookup of the host");
    }
    std::unique_lock lock(lookup->mutex);
    lookup->changed.wait_until(lock, end, [&] { return lookup->done || cut.isCut(); });
    if (lookup->done) {
        if (lookup->error != 0) {
            throwLookupFailure(lookup->error, host);
        }
        return lookup->addresses;
    }
    if (cut.isCut()) {
        throwCut("the lookup of the host");
    }
    throw Poco::TimeoutException(fmt::format("The lookup of '{}' did not end within the time-out", host));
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

/// The attempts on a name's addresses, started attemptStagger apart and raced until one connects.
/// Each attempt is a socket of the session's kind (a TLS one carries the name for the handshake) and
/// is tracked by the cut while it runs; the attempts that did not win are closed with the race.
class ConnectAttempts {
public:
    ConnectAttempts(const BoundedSession& session, const std::string& host, Clock::time_point end, ConnectionCut& cut)
        : host_(host), port_(session.getPort()), end_(end), cut_(cut), context_(session.tlsContext())
    {
        // The name the server is asked for in the handshake (SNI); a server behind a shared address
        // answers with the right certificate only for it. An address is never sent as a name.
        Poco::Net::IPAddress literal;
        if (context_ && !Poco::Net::IPAddress::tryParse(host, literal)) {
            peerName_ = host;
        }
    }

    ~ConnectAttempts()
    {
        for (const Attempt& attempt : attempts_) {
            cut_.remove(attempt.socket);
        }
    }

    ConnectAttempts(const ConnectAttempts&) = delete;
    ConnectAttempts& operator=(const ConnectAttempts&) = delete;

    /// The socket of the first attempt that connected (not blocking, as every attempt is).
    Poco::Net::StreamSocket race(const std::vector<Poco::Net::IPAddress>& addresses)
    {
        std::size_t next = 0;
        Clock::time_point nextStart = Clock::now();
        while (true) {
            if (cut_.isCut()) {
                throwCut("the connection");
            }
            const Clock::time_point now = Clock::now();
            if (now >= end_) {
                throw Poco::TimeoutException(
                    addresses.size() == 1
                        ? fmt::format("The connection to {} was not made within the time-out",
                                      Poco::Net::SocketAddress(addresses.front(), port_).toString())
                        : fmt::format("No address of '{}' took the connection within the time-out", host_));
            }
            if (next < addresses.size() && (attempts_.empty() || now >= nextStart)) {
                // An address that fails at once leaves its turn to the next at once (RFC 8305).
                nextStart = start(Poco::Net::SocketAddress(addresses[next++], port_)) ? now + attemptStagger : now;
                continue;
            }
            if (attempts_.empty()) {
                if (failure_) {
                    std::rethrow_exception(failure_);
                }
                throw Poco::Net::NoAddressFoundException(host_);
            }
            const Clock::time_point wake = next < addresses.size() ? std::min(nextStart, end_) : end_;
            for (std::size_t index : waitForAttempts(wake)) {
                if (cut_.isCut()) {
                    throwCut("the connection");
                }
                Attempt& attempt = attempts_[index];
                const bool connected = attemptStep(attempt.address, [&attempt] {
                    if (const int error = attempt.socket.impl()->socketError(); error != 0) {
                        SocketErrorAccess::raise(error, attempt.address.toString());
                    }
                });
                if (connected) {
                    Poco::Net::StreamSocket winner = attempt.socket;
                    cut_.remove(winner); // tracked again as the session's
                    attempts_.erase(attempts_.begin() + static_cast<std::ptrdiff_t>(index));
                    return winner;
                }
                attempt.failed = true;
                // The next address need not wait for its turn.
                nextStart = Clock::now();
            }
            drop([](const Attempt& attempt) { return attempt.failed; });
        }
    }

private:
    struct Attempt {
        Poco::Net::StreamSocket socket;
        Poco::Net::SocketAddress address;
        bool failed = false;
    };

    /// Runs a step of the address's attempt; false when it failed, the failure kept for the race's
    /// end. Any failure is that address's alone; one that Poco does not raise as a network error (a
    /// time-out the system gave up on, a scope-less link-local address) is kept as one, so that a
    /// time-out stays the limit's own.
    template <typename Step>
    bool attemptStep(const Poco::Net::SocketAddress& address, Step step)
    {
        try {
            step();
            return true;
        } catch (const Poco::Net::NetException& error) {
            logFailure(address, error);
            failure_ = std::current_exception();
        } catch (const Poco::Exception& error) {
            logFailure(address, error);
            failure_ = std::make_exception_ptr(
                Poco::Net::NetException(address.toString(), error.displayText(), error.code()));
        }
        return false;
    }

    /// Starts connecting to the address; false when the attempt ended at once (no route, no such
    /// family, an address the system refuses).
    bool start(const Poco::Net::SocketAddress& address)
    {
        if (!attempts_.empty()) {
            logging::logInformation("No connection to {} within {} ms; connecting to {} meanwhile.",
                                    attempts_.back().address.toString(), attemptStagger.count(), address.toString());
        }
        return attemptStep(address, [&] {
            Poco::Net::StreamSocket socket;
            if (context_) {
                Poco::Net::SecureStreamSocket secure(context_);
                if (!peerName_.empty()) {
                    secure.setPeerHostName(peerName_);
                }
                socket = secure;
            }
            socket.connectNB(address); // not blocking from here until the connection is ready for use
            attempts_.push_back({socket, address});
            cut_.add(socket);
        });
    }

    /// Waits until one attempt or more ended (connected or failed), or `wake` passed; their indexes.
    std::vector<std::size_t> waitForAttempts(Clock::time_point wake)
    {
        std::vector<oslayer::PollEntry> entries;
        entries.reserve(attempts_.size());
        for (const Attempt& attempt : attempts_) {
            entries.push_back({static_cast<oslayer::Socket>(attempt.socket.impl()->sockfd()),
                               oslayer::POLL_WRITE_NORMAL, 0});
        }
        const int ready =
            oslayer::wsaPoll(entries.data(), static_cast<std::uint32_t>(entries.size()), millisecondsUntil(wake));
        if (ready < 0) {
            throw Poco::Net::NetException("the connection attempts cannot be polled",
                                          oslayer::errorMessage(oslayer::getLastError()));
        }
        std::vector<std::size_t> ended;
        for (std::size_t index = 0; index < entries.size(); ++index) {
            if (entries[index].returnedEvents != 0) {
                ended.push_back(index);
            }
        }
        return ended;
    }

    template <typename Predicate>
    void drop(Predicate predicate)
    {
        for (auto attempt = attempts_.begin(); attempt != attempts_.end();) {
            if (predicate(*attempt)) {
                cut_.remove(attempt->socket);
                attempt = attempts_.erase(attempt); // closes the socket
            } else {
                ++attempt;
            }
        }
    }

    void logFailure(const Poco::Net::SocketAddress& address, const Poco::Exception& error) const
    {
        logging::logInformation("Connecting to {} failed ({}); the next address of '{}' follows, if any.",
                                address.toString(), logging::outsideText(error.displayText()),
                                logging::outsideText(host_));
    }

    const std::string host_;
    const Poco::UInt16 port_;
    const Clock::time_point end_;
    ConnectionCut& cut_;
    const Poco::Net::Context::Ptr context_; // present for a TLS session
    std::string peerName_;
    std::vector<Attempt> attempts_;
    std::exception_ptr failure_; // the latest attempt's failure
};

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

/// The first of the addresses to take the connection becomes the session's, tracked by the cut.
void connectFirstAddress(BoundedSession& session, const std::vector<Poco::Net::IPAddress>& addresses,
                         Clock::time_point end, ConnectionCut& cut)
{
    {
        ConnectAttempts attempts(session, session.getHost(), end, cut);
        AttachAccess::attach(session, attempts.race(addresses));
    }
    cut.track(session.socket());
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
        const std::vector<Poco::Net::IPAddress> addresses = lookUp(session.getHost(), end, cut);
        stage = "the connection";
        connectFirstAddress(session, addresses, end, cut);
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
