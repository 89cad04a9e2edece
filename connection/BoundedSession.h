#pragma once
// The client session of every HTTP and HTTPS connection the programs make: the request engine's
// pooled and download sessions and the diagnostics' own exchanges. Its connection comes from
// connectWithin (connection/SessionConnect.h) alone. Poco's session connects by itself in
// sendRequest (a session without a connection, one without keep-alive, one whose kept connection
// its own wall-clock rule finds too old) and again inside its write when the first write of a
// request fails on a kept connection (one the server dropped, or one an abort or a deadline cut):
// each time a lookup, a connect and a handshake outside every limit, every cut and the certificate
// check of connectWithin, with the addresses in Poco's order instead of the resolver's.

#include "foundation/time/Clock.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>

#include <chrono>
#include <ios>
#include <string>

namespace holvex::http {

/// How long a kept connection may stay without a request before the next one is sent over a new
/// connection (a server drops idle connections after a while; a request sent as it does so is lost).
inline constexpr std::chrono::seconds keptConnectionLifetime{8};

/// Whether the answer lets its connection carry another request: an HTTP/1.1 answer unless one of
/// its Connection fields lists "close", an older one only when one lists "keep-alive" (field names
/// and options compared without case).
bool keepsConnection(const Poco::Net::HTTPResponse& response);

class BoundedSession : public Poco::Net::HTTPClientSession {
public:
    /// A plain HTTP session. The clock dates its requests for keptConnectionLifetime and must
    /// outlive the session.
    BoundedSession(const std::string& host, Poco::UInt16 port,
                   const fundamentals::SimpleClock& clock = fundamentals::steadyClock());
    /// An HTTPS session whose server the context verifies (connectWithin checks the name).
    BoundedSession(const std::string& host, Poco::UInt16 port, Poco::Net::Context::Ptr context,
                   const fundamentals::SimpleClock& clock = fundamentals::steadyClock());

    /// True for an HTTPS session.
    bool secure() const override;
    /// The TLS context of an HTTPS session; null for a plain one.
    Poco::Net::Context::Ptr tlsContext() const { return context_; }

    /// Whether the kept connection, if any, is to be made anew before the next request: the last
    /// answer asked to close it, or no request was sent over it for keptConnectionLifetime by the
    /// session's steady clock (a wall clock set back or forward changes nothing).
    bool renewalDue() const;
    /// Called by connectWithin with every connection it gives the session: a new connection is
    /// neither idle nor asked to close.
    void connectionMade();

    /// Whether bytes that no read has taken wait for the session: in its own buffer or in the TLS
    /// layer's buffer of decrypted bytes, where polling the socket does not see them.
    bool bytesBuffered();

    /// Sends the request's head over the connection that connectWithin gave the session; without
    /// one it fails (Poco::IllegalStateException), and a failing write fails the request.
    std::ostream& sendRequest(Poco::Net::HTTPRequest& request) override;
    std::istream& receiveResponse(Poco::Net::HTTPResponse& response) override;

protected:
    /// Refuses: a connection of this session is made by connectWithin only.
    void connect(const Poco::Net::SocketAddress& address) override;
    /// The connection's own write: one that fails is the request's failure, never a reason to
    /// connect again.
    int write(const char* buffer, std::streamsize length) override;
    /// Reads as Poco's HTTPS session does: a TLS peer that closes without its closing message ends
    /// the stream.
    int read(char* buffer, std::streamsize length) override;
    /// Never: connectWithin renews a kept connection by renewalDue.
    bool mustReconnect() const override;

private:
    const fundamentals::SimpleClock& clock_;
    Poco::Net::Context::Ptr context_;
    fundamentals::SimpleClock::time_point lastRequest_;
    bool closeAsked_ = false;
};

} // namespace holvex::http
