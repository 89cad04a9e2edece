// The client's handling of a response over a connection, from its first head to its last body byte
// and the URL a Location leads to. The first byte chooses the request (bit 0: a body consumer;
// bit 1: a 4 KiB body limit instead of 1 MiB; bit 2: HEAD instead of GET); the rest is what the
// server sends before it closes the connection.
//
// What must hold:
// - a text without a blank line is never taken for a head (a cut head fails);
// - when every head is plain (see plainFinalHead), the head is accepted and its status is that of
//   the first answer that is not an interim one (1xx but 101), unless that is a 101, which no
//   request asked for and which is never accepted;
// - for an accepted response: nothing was read for HEAD; a 2xx body went to the consumer when there
//   was one; no body is over the limit, and a length announced over it is refused;
// - with a plain head and no content coding, the body is exactly what HTTP/1.1 frames: the chunked
//   body the reference decoder reads when chunked is the last transfer coding (the others identity),
//   the one length all Content-Length values agree on, or the rest of the text; a response whose
//   lengths disagree or are no numbers, or whose transfer codings put chunked anywhere but last or
//   name one that cannot be undone, is refused; a plain, well-framed body within the limit, and
//   framed in no more bytes than the limit allows on the connection, is accepted.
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

#include <algorithm>
#include <cctype>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// Bounds of the reference head reader that the client's own bounds are well above.
constexpr std::size_t plainFields = 90;
constexpr std::size_t plainNameLength = 200;
constexpr std::size_t plainValueLength = 4000;
constexpr int plainInterimAnswers = 30;
constexpr std::size_t plainHeadSize = 60000;

/// A final head read strictly, and where the body after it starts.
struct PlainHead {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t bodyStart = 0;

    /// The elements of every field of the name, comma-separated, trimmed, lower case, empty ones
    /// skipped, parameters after ";" dropped when `codings`.
    std::vector<std::string> list(std::string_view name, bool codings) const
    {
        std::vector<std::string> elements;
        for (const auto& [fieldName, value] : fields) {
            if (Poco::icompare(fieldName, std::string(name)) != 0) {
                continue;
            }
            std::size_t at = 0;
            while (at <= value.size()) {
                std::size_t end = value.find(',', at);
                end = end == std::string::npos ? value.size() : end;
                std::string element = value.substr(at, end - at);
                if (codings) {
                    element = element.substr(0, element.find(';'));
                }
                element = Poco::toLower(Poco::trim(element));
                if (!element.empty()) {
                    elements.push_back(element);
                }
                at = end + 1;
            }
        }
        return elements;
    }

    bool has(std::string_view name) const
    {
        for (const auto& field : fields) {
            if (Poco::icompare(field.first, std::string(name)) == 0) {
                return true;
            }
        }
        return false;
    }
};

bool isTokenCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

/// The final head when every head up to it is plain: each line ended by CRLF and holding no other
/// CR, LF or NUL, a status line "HTTP/d.d ddd" with an optional reason, fields "name: value" with a
/// token for a name, no folded lines, no encoded words, within the bounds above. Interim answers
/// (1xx but 101) are skipped. Nothing when the text holds no such head.
std::optional<PlainHead> plainFinalHead(std::string_view raw)
{
    std::size_t at = 0;
    for (int interim = 0; interim <= plainInterimAnswers; ++interim) {
        const std::size_t end = raw.find("\r\n\r\n", at);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view text = raw.substr(at, end + 2 - at);
        if (text.size() > plainHeadSize) {
            return std::nullopt;
        }
        PlainHead head;
        head.bodyStart = end + 4;
        std::size_t lineStart = 0;
        bool first = true;
        while (lineStart < text.size()) {
            const std::size_t lineEnd = text.find("\r\n", lineStart);
            const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
            lineStart = lineEnd + 2;
            if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
                return std::nullopt;
            }
            if (first) {
                first = false;
                if (line.size() < 12 || line.size() > 200 || line.substr(0, 5) != "HTTP/" || !std::isdigit(line[5]) ||
                    line[6] != '.' || !std::isdigit(line[7]) || line[8] != ' ' || line[9] < '1' || line[9] > '9' ||
                    !std::isdigit(line[10]) || !std::isdigit(line[11]) || (line.size() > 12 && line[12] != ' ')) {
                    return std::nullopt;
                }
                head.status = std::stoi(std::string(line.substr(9, 3)));
                continue;
            }
            const std::size_t colon = line.find(':');
            if (colon == 0 || colon == std::string_view::npos || colon > plainNameLength ||
                line.size() - colon > plainValueLength || head.fields.size() == plainFields ||
                line.find("=?") != std::string_view::npos) {
                return std::nullopt;
            }
            for (const char c : line.substr(0, colon)) {
                if (!isTokenCharacter(c)) {
                    return std::nullopt;
                }
            }
            head.fields.emplace_back(std::string(line.substr(0, colon)),
                                     Poco::trim(std::string(line.substr(colon + 1))));
        }
        if (head.status >= 200 || head.status == 101) {
            return head;
        }
        at = head.bodyStart;
    }
    return std::nullopt;
}

/// The body that HTTP/1.1 frames after a plain head with no content coding, the second member
/// telling whether the response is to be refused instead; nothing when the reference cannot tell.
struct ExpectedBody {
    bool refused = false;
    std::string body;
};

std::optional<ExpectedBody> expectedBody(const PlainHead& head, std::string_view rest, bool headRequest)
{
    if (headRequest || head.status < 200 || head.status == 204 || head.status == 304) {
        return ExpectedBody{};
    }
    const std::vector<std::string> codings = head.list("Transfer-Encoding", true);
    if (!codings.empty()) {
        for (std::size_t index = 0; index < codings.size(); ++index) {
            const std::string& coding = codings[index];
            const bool last = index + 1 == codings.size();
            if ((coding == "chunked" && !last) ||
                (coding != "chunked" && coding != "gzip" && coding != "x-gzip" && coding != "deflate" &&
                 coding != "identity")) {
                return ExpectedBody{true, {}};
            }
            if (coding != "chunked" && coding != "identity") {
                return std::nullopt; // compressed: the reference does not inflate
            }
        }
        if (codings.back() != "chunked") {
            return ExpectedBody{false, std::string(rest)};
        }
        const auto decoded = decodeChunked(rest);
        if (!decoded) {
            return std::nullopt;
        }
        return ExpectedBody{false, *decoded};
    }
    if (head.has("Content-Length")) {
        std::optional<std::uint64_t> length;
        const auto values = head.list("Content-Length", false);
        if (values.empty()) {
            return ExpectedBody{true, {}};
        }
        for (const std::string& value : values) {
            if (value.find_first_not_of("0123456789") != std::string::npos) {
                return ExpectedBody{true, {}};
            }
            const std::size_t firstDigit = std::min(value.find_first_not_of('0'), value.size() - 1);
            const std::string digits = value.substr(firstDigit);
            // Up to 2^63 - 1; longer numbers are no length.
            if (digits.size() > 19 || (digits.size() == 19 && digits > "9223372036854775807") ||
                (length && *length != std::stoull(digits))) {
                return ExpectedBody{true, {}};
            }
            length = std::stoull(digits);
        }
        if (*length > rest.size()) {
            return ExpectedBody{true, {}}; // cut short (or over the limit)
        }
        return ExpectedBody{false, std::string(rest.substr(0, *length))};
    }
    return ExpectedBody{false, std::string(rest)};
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
            session.flushRequest();
            internals::receiveHead(session, response);
            received = true;
            try {
                answer = internals::readResponse(session, response, request);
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
    const std::optional<PlainHead> plain = plainFinalHead(raw);
    if (!received) {
        if (plain && plain->status != 101) {
            std::abort(); // a plain head was refused
        }
        return 0;
    }
    if (raw.find("\n\n") == std::string::npos && raw.find("\n\r\n") == std::string::npos) {
        std::abort(); // a head was taken from a text without a blank line
    }

    const int status = internals::statusOf(response);
    if (status == 101) {
        std::abort(); // a switch of protocols that nobody asked for was taken for an answer
    }
    if (plain && plain->status != status) {
        std::abort(); // an interim answer was delivered, or the final one skipped
    }
    const bool success = status >= 200 && status <= 299;
    const bool head = request.method == HttpMethod::Head;
    const bool noBody = head || status < 200 || status == 204 || status == 304;

    if (answer) {
        const bool toConsumer = request.bodyConsumer && success;
        if (toConsumer && !answer->body.empty()) {
            std::abort();
        }
        const std::string& body = toConsumer ? consumed : answer->body;
        if ((noBody && !body.empty()) || body.size() > limit) {
            std::abort();
        }
    }
    if (plain && !plain->has("Content-Encoding")) {
        const std::string_view rest = std::string_view(raw).substr(plain->bodyStart);
        if (const auto expected = expectedBody(*plain, rest, head)) {
            const bool overLimit = expected->body.size() > limit;
            if (answer) {
                const bool toConsumer = request.bodyConsumer && success;
                const std::string& body = toConsumer ? consumed : answer->body;
                if (expected->refused || overLimit || body != expected->body) {
                    std::abort();
                }
            } else if (!expected->refused && !overLimit &&
                       !(sizeRefused && rest.size() > internals::wireLimitOf(limit))) {
                std::abort(); // a plain, well-framed body within the limits was refused
            }
        }
    }
    if (response.has("Location")) {
        checkLocation(request, response.get("Location"));
    }
    return 0;
}
