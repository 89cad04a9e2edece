/*
 * Carries HTTP or HTTPS requests over a connection handed to it from outside, and turns each of
 * Poco's own ways of connecting into a failure or a no-op. Once a connection is in place,
 * connectionMade resets the idle clock and the close flag, sendRequest dates the request, and
 * receiveResponse records whether the answer lets the connection go on. renewalDue combines that
 * date and that flag, so a caller has to ask it before sending the next request.
 */
#include "connection/BoundedSession.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <algorithm>
#include <utility>

namespace holvex::http {

namespace {

[[noreturn]] void refuseConnection()
{
    throw Poco::IllegalStateException("The session has no connection; only connectWithin makes one");
}

/// The options a Connection field lists, trimmed; true when `option` is among them.
bool listsOption(const std::string& value, const std::string& option)
{
    const Poco::StringTokenizer options(value, ",",
                                        Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    return std::any_of(options.begin(), options.end(),
                       [&option](const std::string& listed) { return Poco::icompare(listed, option) == 0; });
}

} // namespace

bool keepsConnection(const Poco::Net::HTTPResponse& response)
{
    // Poco's own test takes the first Connection field's whole value for the one option.
    bool close = false;
    bool keepAlive = false;
    for (const auto& [name, value] : response) {
        if (Poco::icompare(name, Poco::Net::HTTPMessage::CONNECTION) == 0) {
            close = close || listsOption(value, Poco::Net::HTTPMessage::CONNECTION_CLOSE);
            keepAlive = keepAlive || listsOption(value, Poco::Net::HTTPMessage::CONNECTION_KEEP_ALIVE);
        }
    }
    // A listed "close" wins over everything else: an HTTP/1.1 answer with one field "keep-alive"
    // and another "Upgrade, close" gives false. An HTTP/1.0 answer without either option gives
    // false too.
    return !close && (keepAlive || response.getVersion() == Poco::Net::HTTPMessage::HTTP_1_1);
}

BoundedSession::BoundedSession(const std::string& host, Poco::UInt16 port, const fundamentals::SimpleClock& clock)
    : Poco::Net::HTTPClientSession(host, port), clock_(clock), lastRequest_(clock.now())
{
}

// The base is built first and takes its own copy of the context pointer, so moving it into
// context_ afterwards is harmless. That base constructor takes only a socket, hence the host and
// port set in the body.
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
    // The limit itself counts as too old: with a lifetime of 8 s, a request dated 8 s ago makes
    // renewal due, one dated 7.9 s ago does not.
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
    // Dated only after the head was sent without an exception; a failed send leaves the earlier
    // date.
    lastRequest_ = clock_.now();
    return stream;
}

std::istream& BoundedSession::receiveResponse(Poco::Net::HTTPResponse& response)
{
    std::istream& stream = HTTPClientSession::receiveResponse(response);
    closeAsked_ = !keepsConnection(response);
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
        // Zero reads as an ordinary end of the connection, so a reader that still expects bytes
        // must notice the shortfall itself, as ResponseBodyBuffer::readLeft does by throwing.
        return 0;
    }
}

bool BoundedSession::mustReconnect() const
{
    return false;
}

} // namespace holvex::http
