// The client's handling of a response over a connection, from its status line to its last body byte
// and the URL a Location leads to. The first byte chooses the request (bit 0: a body consumer;
// bit 1: a 4 KiB body limit instead of 1 MiB; bit 2: HEAD instead of GET); the rest is what the
// server sends before it closes the connection.
//
// What must hold for an accepted response:
// - nothing was read for HEAD; a 2xx body went to the consumer when there was one;
// - no body is over the limit, and a length announced over it is refused;
// - a body read as it came is never longer than what was sent;
// - a 2xx body with a length and no compression has exactly that length;
// - a chunked body has the bytes the reference decoder below reads, when the header's end is plain.
// Whatever the body did, a Location either fails with UriError or leads to an http(s) URL whose
// request, once the client points it there, is sent to that host.
#include "online/HttpErrors.h"
#include "online/ResponseReading.h"
#include "online/Url.h"
#include "testing/fuzz/FuzzInput.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/String.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace holvex::http;

// Larger inputs add nothing the framing does not already show at this size.
constexpr std::size_t maximumInput = 256 * 1024;
constexpr std::uint64_t smallLimit = 4096;
constexpr std::uint64_t largeLimit = 1024 * 1024;

// Bounds of the reference decoder that the client's own bounds are well above.
constexpr std::size_t plainSizeDigits = 15;
constexpr std::size_t plainLineLength = 1024;
constexpr std::size_t plainTrailers = 4096;

/// The body of a chunked message that follows its header, read strictly: hexadecimal sizes, an
/// extension after ";", every line ended by CRLF and holding no other CR or LF, trailer lines up to
/// the blank one. Nothing when the
/// text is no such body or goes beyond the bounds above.
std::optional<std::string> decodeChunked(std::string_view text)
{
    std::string body;
    std::size_t at = 0;
    auto line = [&]() -> std::optional<std::string_view> {
        const std::size_t end = text.find("\r\n", at);
        if (end == std::string_view::npos || end - at > plainLineLength) {
            return std::nullopt;
        }
        const std::string_view found = text.substr(at, end - at);
        if (found.find_first_of("\r\n") != std::string_view::npos) {
            return std::nullopt; // the client may take a lone line feed for a line's end
        }
        at = end + 2;
        return found;
    };
    while (true) {
        const auto sizeLine = line();
        if (!sizeLine) {
            return std::nullopt;
        }
        const std::string_view digits = sizeLine->substr(0, sizeLine->find(';'));
        if (digits.empty() || digits.size() > plainSizeDigits ||
            digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
            return std::nullopt;
        }
        const std::uint64_t size = std::stoull(std::string(digits), nullptr, 16);
        if (size == 0) {
            break;
        }
        if (size > text.size() - at || text.substr(at + size, 2) != "\r\n") {
            return std::nullopt;
        }
        body.append(text.substr(at, size));
        at += size + 2;
    }
    const std::size_t trailersStart = at;
    while (true) {
        const auto trailer = line();
        if (!trailer || at - trailersStart > plainTrailers) {
            return std::nullopt;
        }
        if (trailer->empty()) {
            return body;
        }
    }
}

/// Where the body starts when the header plainly ends at the first blank line: a status line that
/// Poco reads as the final one (not skipped as 1xx or after leading blanks), and every line break in
/// the header a CRLF. Nothing otherwise.
std::optional<std::size_t> plainBodyStart(std::string_view raw, int status)
{
    const std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos || raw.substr(0, 5) != "HTTP/") {
        return std::nullopt;
    }
    const std::string_view header = raw.substr(0, end + 4);
    for (std::size_t index = 0; index < header.size(); ++index) {
        const bool lineFeedAlone = header[index] == '\n' && (index == 0 || header[index - 1] != '\r');
        const bool returnAlone = header[index] == '\r' && (index + 1 == header.size() || header[index + 1] != '\n');
        if (lineFeedAlone || returnAlone) {
            return std::nullopt;
        }
    }
    const std::size_t space = header.find(' ');
    if (space == std::string_view::npos || header.substr(space + 1, 3) != std::to_string(status)) {
        return std::nullopt;
    }
    return end + 4;
}

/// The request the fuzzed response answers: https://api.example/dir/from?x=1.
HttpRequest baseRequest(std::uint8_t choices)
{
    HttpRequest request(AuthorisationKind::None, RequestPriority::Regular);
    request.method = (choices & 4) != 0 ? HttpMethod::Head : HttpMethod::Get;
    request.scheme = ServiceEndpoint::Scheme::Https;
    request.host = "api.example";
    request.port = 443;
    request.resource = "dir/from";
    request.parameters.emplace("x", "1");
    request.maximumBodySize = (choices & 2) != 0 ? smallLimit : largeLimit;
    return request;
}

void checkLocation(const HttpRequest& request, const std::string& location)
{
    UrlParts target;
    try {
        target = internals::redirectTarget(request, location);
    } catch (const UriError&) {
        return;
    }
    if ((target.scheme != "http" && target.scheme != "https") || target.host.empty()) {
        std::abort();
    }
    HttpRequest next(request);
    internals::retarget(next, target);
    // What the next attempt sends, and where: the composed URL must read back to the same host.
    UrlParts sent;
    try {
        sent = parseUrl(composeUrl(next));
    } catch (const UriError&) {
        std::abort();
    }
    if (sent.host != target.host || sent.scheme != target.scheme) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The peer may be gone before the request is written.
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > maximumInput) {
        return 0;
    }
    const std::uint8_t choices = data[0];
    const std::string raw = testing_support::fuzz::textOf(data + 1, size - 1);
    HttpRequest request = baseRequest(choices);
    std::string consumed;
    if ((choices & 1) != 0) {
        request.bodyConsumer = [&consumed](std::string_view piece) { consumed.append(piece); };
    }
    const std::uint64_t limit = *request.maximumBodySize;

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        std::abort();
    }
    // The server's side, from a thread of its own so that a full socket buffer cannot stall it.
    std::thread server([&raw, end = ends[1]] {
        std::size_t written = 0;
        while (written < raw.size()) {
            const ssize_t count = ::write(end, raw.data() + written, raw.size() - written);
            if (count <= 0) {
                break;
            }
            written += static_cast<std::size_t>(count);
        }
        ::shutdown(end, SHUT_WR);
    });

    std::optional<HttpResponse> answer;
    Poco::Net::HTTPResponse response;
    bool received = false;
    bool sizeRefused = false;
    {
        Poco::Net::HTTPClientSession session(Poco::Net::StreamSocket(new Poco::Net::StreamSocketImpl(ends[0])));
        session.setTimeout(Poco::Timespan(10, 0));
        try {
            Poco::Net::HTTPRequest sent(request.method == HttpMethod::Head ? Poco::Net::HTTPRequest::HTTP_HEAD
                                                                           : Poco::Net::HTTPRequest::HTTP_GET,
                                        "/dir/from?x=1", Poco::Net::HTTPMessage::HTTP_1_1);
            session.sendRequest(sent);
            std::istream& stream = session.receiveResponse(response);
            received = true;
            try {
                answer = internals::readResponse(session, stream, response, request);
            } catch (const internals::BodyReadError&) {
            } catch (const std::logic_error& error) {
                // The limit's refusal; any other logic error is a fault and ends the run.
                if (std::string_view(error.what()).rfind("Invalid response size", 0) != 0) {
                    throw;
                }
                sizeRefused = true;
            }
        } catch (const Poco::Exception&) {
        }
    }
    server.join();
    ::close(ends[1]);
    if (!received) {
        return 0; // the status line or the headers were refused before any of our code ran
    }

    const int status = internals::statusOf(response);
    const bool success = status >= 200 && status <= 299;
    const std::string encoding = response.get("Content-Encoding", "");
    const bool inflated = status != 304 && (encoding == "gzip" || encoding == "deflate");
    const bool head = request.method == HttpMethod::Head;
    std::optional<std::int64_t> announced;
    if (response.hasContentLength()) {
        try {
            announced = response.getContentLength64();
        } catch (const Poco::Exception&) {
        }
    }

    if (answer) {
        const bool toConsumer = request.bodyConsumer && success;
        if (toConsumer && !answer->body.empty()) {
            std::abort();
        }
        const std::string& body = toConsumer ? consumed : answer->body;
        if ((head && !body.empty()) || body.size() > limit || (!inflated && body.size() > raw.size())) {
            std::abort();
        }
        if (!head && announced && *announced >= 0 && static_cast<std::uint64_t>(*announced) > limit) {
            std::abort(); // a length over the limit was accepted
        }
        const bool chunked = response.getChunkedTransferEncoding();
        if (!head && success && status != 204 && announced && *announced >= 0 && !chunked && !inflated &&
            body.size() != static_cast<std::uint64_t>(*announced)) {
            std::abort();
        }
        if (!head && chunked && !inflated && status >= 200 && status != 204 && status != 304) {
            if (const auto start = plainBodyStart(raw, status)) {
                const auto reference = decodeChunked(std::string_view(raw).substr(*start));
                if (reference && *reference != body) {
                    std::abort();
                }
            }
        }
    } else if (!sizeRefused && !head && response.getChunkedTransferEncoding() && status >= 200 && status != 204 &&
               status != 304 && encoding.empty()) {
        // A plain, well-framed chunked body within the limit must be accepted.
        if (const auto start = plainBodyStart(raw, status)) {
            const auto reference = decodeChunked(std::string_view(raw).substr(*start));
            if (reference && reference->size() <= limit && !response.has("Content-Length")) {
                std::abort();
            }
        }
    }
    if (response.has("Location")) {
        checkLocation(request, response.get("Location"));
    }
    return 0;
}
