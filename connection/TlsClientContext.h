#pragma once
// The one TLS client set-up of both programs: every HTTPS connection they make (the HTTP stack, the
// problem reports and the problem messages) verifies its server with these rules.

#include <Poco/Net/Context.h>

#include <string>

namespace holvex::http {

/// The cipher list of every client context.
inline constexpr const char* clientCipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";

/// A client context that trusts only the authorities of the PEM trust store (never the system's):
/// the server must present a certificate that chains to one of them within depth 9 and names the
/// host connected to. A server's request to renegotiate is refused (the connection then fails): the
/// name is checked in the first handshake only. An empty path trusts no one. Poco's exceptions pass through (a trust store
/// that cannot be read gives Poco::Net::SSLContextException).
Poco::Net::Context::Ptr createClientContext(const std::string& trustStorePath);

} // namespace holvex::http
