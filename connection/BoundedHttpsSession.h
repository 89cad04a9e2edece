#pragma once
// The HTTPS session of the diagnostics' own exchanges (problem reports, problem messages), whose
// connections come from connectWithin (connection/SessionConnect.h) alone.

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPSClientSession.h>

#include <ios>
#include <string>

namespace holvex::http {

/// An HTTPS session that never connects again by itself. Poco's session, when the first write of a
/// request fails on a kept-alive session (a connection the server dropped, or one a deadline or an
/// abort cut), closes it, connects anew on its own (a lookup, a connect and a handshake outside
/// every limit and every cut) and sends the request again; this one lets the write fail, and the
/// exchange fails with it.
class BoundedHttpsSession : public Poco::Net::HTTPSClientSession {
public:
    BoundedHttpsSession(const std::string& host, Poco::UInt16 port, Poco::Net::Context::Ptr context);

protected:
    int write(const char* buffer, std::streamsize length) override;
};

} // namespace holvex::http
