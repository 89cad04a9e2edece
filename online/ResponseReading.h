#pragma once
// What the client does with a response once its head has arrived: the body read
// as the server framed it, inflated when it is compressed, held to the request's limit and handed to
// the request's consumer; and the URL a redirect leads to.

#include "online/HttpErrors.h"
#include "online/HttpMessage.h"
#include "connection/ResponseBodyStream.h"
#include "online/Url.h"

#include <cstdint>
#include <exception>
#include <istream>
#include <string>

namespace Poco::Net {
class HTTPClientSession;
}

namespace holvex::http::internals {

/// Reading a body failed: keeps the original exception so that the failure can be classified by
/// its type, not only by its text.
class BodyReadError : public HttpResponseError {
public:
    BodyReadError(std::string partialBody, const std::exception& cause, std::exception_ptr causePointer);

    const std::exception_ptr& cause() const noexcept { return cause_; }

private:
    std::exception_ptr cause_;
};

/// The most a response may announce, and the most read, for the request.
std::uint64_t bodyLimitOf(const HttpRequest& request);

/// The most bytes taken from the connection for a body whose decoded limit is `bodyLimit`: twice
/// the limit, for framing and a compressed stream's own overhead, and 128 KiB for a small limit's
/// chunk sizes and trailers (saturating at the largest value).
std::uint64_t wireLimitOf(std::uint64_t bodyLimit);

/// The response whose head receiveHead read into `response`, with its headers and its body read to
/// its end as framingOf delimits it. Transfer codings are undone, and so are content codings when
/// every one of them is gzip, x-gzip, deflate or identity (names compared without case); a 2xx body
/// goes to the request's consumer when it has one; nothing is read for a HEAD request. An abort of
/// the request stops the reading before the consumer sees more, and fails it even where the end of
/// the connection, which the abort makes, would end the body. The session is closed when its
/// connection cannot carry another request. Throws std::logic_error when more than the request's
/// limit is announced or read, or more than wireLimitOf it taken from the connection or by any one
/// coding from the layer below it (a body of empty compressed blocks, compressed once more or not,
/// or of chunks that carry a byte each behind long extensions), before the whole body came;
/// Poco::Net::MessageException when the response cannot be framed, and BodyReadError when the body
/// cannot be read whole (cut short, malformed chunks, a broken compressed stream or one that ends
/// before the body or is followed by anything but another gzip member, an abort).
HttpResponse readResponse(Poco::Net::HTTPClientSession& session, const Poco::Net::HTTPResponse& response,
                          const HttpRequest& request);

/// The URL that a redirect's Location leads to, a relative reference resolved against the URL of
/// the request it answered. Throws UriError when that is no http(s) URL with a host.
UrlParts redirectTarget(const HttpRequest& request, const std::string& location);

/// Points the request at the target: scheme, host, port, resource and query parameters.
void retarget(HttpRequest& request, const UrlParts& target);

} // namespace holvex::http::internals
