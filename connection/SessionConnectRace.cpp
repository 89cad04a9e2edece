// The address race of connectWithin: a name's addresses tried in the resolver's order,
// attemptStagger apart, the first to connect winning.
#include "connection/SessionConnectInternal.h"

#include "connection/BoundedSession.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SocketImpl.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <string>
#include <vector>

namespace holvex::http {

using internals::Clock;
using internals::throwCut;

namespace {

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

/// What is left until `end`, in whole milliseconds rounded up (a wait never ends before it).
int millisecondsUntil(Clock::time_point end)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left, 0, std::numeric_limits<int>::max()));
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

namespace internals {

void connectFirstAddress(BoundedSession& session, const std::vector<Poco::Net::IPAddress>& addresses,
                         Clock::time_point end, ConnectionCut& cut)
{
    {
        ConnectAttempts attempts(session, session.getHost(), end, cut);
        AttachAccess::attach(session, attempts.race(addresses));
    }
    cut.track(session.socket());
}

} // namespace internals

} // namespace holvex::http
