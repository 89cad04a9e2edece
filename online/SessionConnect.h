#pragma once
// Connecting a client session within its time-out. Poco bounds each step of an HTTPS connection by
// the time-out on its own (the TCP connect, the handshake's read, then a wait for more handshake
// data when the request is written), so a silent peer holds a request for several time-outs.

#include <Poco/Timespan.h>

namespace Poco::Net {
class HTTPClientSession;
}

namespace holvex::http::internals {

/// Connects an unconnected HTTPS session and completes its TLS handshake (the server's certificate
/// and host name verified) within the time-out as a whole; throws Poco::TimeoutException when the
/// time-out runs out and the network or TLS error otherwise. Plain HTTP sessions and sessions that
/// are connected already are left to Poco's own connect.
void connectWithin(Poco::Net::HTTPClientSession& session, Poco::Timespan timeout);

} // namespace holvex::http::internals
