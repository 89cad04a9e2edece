#include "connection/BoundedSession.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>

#include <utility>

namespace holvex::http {

namespace {

[[noreturn]] void refuseConnection()
{
    throw Poco::IllegalStateException("The session has no connection; only connectWithin makes one");
}

} // namespace

BoundedSession::BoundedSession(const std::string& host, Poco::UInt16 port, const fundamentals::SimpleClock& clock)
    : Poco::Net::HTTPClientSession(host, port), clock_(clock), lastRequest_(clock.now())
{
}

BoundedSession::BoundedSession(const std::string& host, Poco::UInt16 port, Poco::Net::Context::Ptr context,
                               const fundamentals::SimpleClock& clock)
    : Poco::Net::HTTPClientSession(Poco::Net::SecureStreamSocket(context)),
      clock_(clock),
      context_(std::move(context)),
      lastRequest_(clock.now())
{
    setHost(host);
    setPort(port);
}

bool BoundedSession::secure() const
{
    return !context_.isNull();
}

bool BoundedSession::renewalDue() const
{
    return closeAsked_ || clock_.now() - lastRequest_ >= keptConnectionLifetime;
}

void BoundedSession::connectionMade()
{
    lastRequest_ = clock_.now();
    closeAsked_ = false;
}

bool BoundedSession::bytesBuffered()
{
    // A TLS socket's available() is what its TLS layer holds decrypted.
    return buffered() > 0 || (secure() && connected() && socket().available() > 0);
}

std::ostream& BoundedSession::sendRequest(Poco::Net::HTTPRequest& request)
{
    // Refused here, before Poco's own way to a connection, which looks the host's name up first.
    if (!connected()) {
        refuseConnection();
    }
    std::ostream& stream = HTTPClientSession::sendRequest(request);
    lastRequest_ = clock_.now();
    return stream;
}

std::istream& BoundedSession::receiveResponse(Poco::Net::HTTPResponse& response)
{
    std::istream& stream = HTTPClientSession::receiveResponse(response);
    closeAsked_ = !response.getKeepAlive();
    return stream;
}

void BoundedSession::connect(const Poco::Net::SocketAddress&)
{
    refuseConnection();
}

int BoundedSession::write(const char* buffer, std::streamsize length)
{
    // Past the client session's own write, which would connect again.
    return Poco::Net::HTTPSession::write(buffer, length);
}

int BoundedSession::read(char* buffer, std::streamsize length)
{
    try {
        return Poco::Net::HTTPSession::read(buffer, length);
    } catch (const Poco::Net::SSLConnectionUnexpectedlyClosedException&) {
        return 0;
    }
}

bool BoundedSession::mustReconnect() const
{
    return false;
}

} // namespace holvex::http
