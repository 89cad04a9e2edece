#include "connection/ResponseBodyStream.h"

#include "connection/BoundedSession.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace holvex::http::internals {

namespace {

constexpr std::size_t maximumLineLength = 4096;
constexpr std::size_t maximumTrailerSize = 65536;

/// The session's own byte reads are protected; a pointer to them, formed through a derived class,
/// may be applied to any session. `read` stays virtual, so a download session's limit applies.
/// The session's single-byte `get` and `peek` answer a byte 0xff as the end of the connection, so
/// only `refill` (what they use to fill the session's buffer) and `read` are used.
struct SessionAccess : Poco::Net::HTTPSession {
    static void fill(Poco::Net::HTTPSession& session) { (session.*&SessionAccess::refill)(); }
    static int some(Poco::Net::HTTPSession& session, char* buffer, std::streamsize length)
    {
        return (session.*&SessionAccess::read)(buffer, length);
    }
    static int pending(const Poco::Net::HTTPSession& session) { return (session.*&SessionAccess::buffered)(); }
};

/// The response's status member, reached through an explicit instantiation (which may name a
/// private member), so that its bytes can be read without an access of the enumeration's type.
struct StatusMember {
    using type = Poco::Net::HTTPResponse::HTTPStatus Poco::Net::HTTPResponse::*;
    friend type statusMember(StatusMember);
};

template <typename Tag, typename Tag::type Member>
struct MemberOf {
    friend typename Tag::type statusMember(Tag) { return Member; }
};

template struct MemberOf<StatusMember, &Poco::Net::HTTPResponse::_status>;

[[noreturn]] void throwCutShort()
{
    throw Poco::Net::MessageException("Response body cut short: the connection ended before the body did");
}

[[noreturn]] void throwMalformed(const char* what)
{
    throw Poco::Net::MessageException("Invalid chunked encoding", what);
}

[[noreturn]] void throwBadHead(const std::string& what)
{
    throw Poco::Net::MessageException("Invalid response head", what);
}

[[noreturn]] void throwBadFraming(const std::string& what)
{
    throw Poco::Net::MessageException("Response cannot be framed", what);
}

/// The next byte of the connection into `byte`; false when the connection ended. The session's
/// buffer is filled first, so that a line is not read with one receive per byte.
bool readByte(Poco::Net::HTTPSession& session, char& byte)
{
    if (SessionAccess::pending(session) == 0) {
        SessionAccess::fill(session);
    }
    return SessionAccess::pending(session) != 0 && SessionAccess::some(session, &byte, 1) > 0;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

/// The elements of a comma-separated list across every field of the name, trimmed, empty ones
/// skipped.
std::vector<std::string> listOf(const Poco::Net::HTTPResponse& response, const std::string& headerName)
{
    std::vector<std::string> elements;
    for (const auto& [name, value] : response) {
        if (Poco::icompare(name, headerName) != 0) {
            continue;
        }
        std::string_view rest(value);
        while (true) {
            const std::size_t comma = rest.find(',');
            const std::string_view element = trimmed(rest.substr(0, comma));
            if (!element.empty()) {
                elements.emplace_back(element);
            }
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    return elements;
}

/// The one length that every Content-Length value states; nothing without the header.
std::optional<std::uint64_t> contentLengthOf(const Poco::Net::HTTPResponse& response)
{
    if (!response.has(Poco::Net::HTTPMessage::CONTENT_LENGTH)) {
        return std::nullopt;
    }
    const std::vector<std::string> values = listOf(response, Poco::Net::HTTPMessage::CONTENT_LENGTH);
    if (values.empty()) {
        throwBadFraming("empty Content-Length");
    }
    std::optional<std::uint64_t> length;
    for (const std::string& value : values) {
        std::uint64_t parsed = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        if (!isDigit(value.front()) || error != std::errc() || end != value.data() + value.size() ||
            parsed > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throwBadFraming(fmt::format("Content-Length '{}' is no length", value));
        }
        if (length && *length != parsed) {
            throwBadFraming(fmt::format("Content-Length values {} and {} disagree", *length, parsed));
        }
        length = parsed;
    }
    return length;
}

/// Whether the coding is one that the client undoes (identity: nothing to undo).
bool isKnownCoding(const std::string& coding)
{
    return coding == "gzip" || coding == "x-gzip" || coding == "deflate" || coding == "identity";
}

/// Reads one head (status line and fields, ended by a blank line) with the blank line and a line
/// break after each line taken as CRLF; blank lines before the status line are skipped.
std::string readOneHead(Poco::Net::HTTPSession& session, bool& anyByte)
{
    std::string head;
    std::string line;
    std::size_t size = 0;
    std::size_t lines = 0;
    char byte = 0;
    while (true) {
        bool read = false;
        try {
            read = readByte(session, byte);
        } catch (const Poco::Net::MessageException&) {
            throw;
        } catch (const Poco::Net::NetException& error) {
            if (!anyByte) {
                throw;
            }
            // An answer had begun: the server has the request, however the connection failed.
            throwBadHead("the connection failed inside the headers: " + error.displayText());
        }
        if (!read) {
            if (!anyByte) {
                throw Poco::Net::NoMessageException("The connection ended before an answer arrived");
            }
            throwBadHead("the connection ended inside the headers");
        }
        anyByte = true;
        if (++size > maximumHeadSize) {
            throwBadHead(fmt::format("more than {} bytes", maximumHeadSize));
        }
        if (byte != '\n') {
            if (byte == '\0') {
                throwBadHead("a NUL byte");
            }
            line += byte;
            continue;
        }
        if (++lines > maximumHeadLines) {
            throwBadHead(fmt::format("more than {} lines", maximumHeadLines));
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.find('\r') != std::string::npos) {
            throwBadHead("a carriage return inside a line");
        }
        if (line.empty()) {
            if (head.empty()) {
                continue;
            }
            head += "\r\n";
            return head;
        }
        head += line;
        head += "\r\n";
        line.clear();
    }
}

/// The status code of a status line "HTTP/d.d ddd[ reason]".
int statusCodeOf(std::string_view head)
{
    const std::string_view line = head.substr(0, head.find("\r\n"));
    if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || !isDigit(line[5]) || line[6] != '.' ||
        !isDigit(line[7]) || !isBlank(line[8])) {
        throwBadHead("malformed status line");
    }
    std::size_t at = 8;
    while (at < line.size() && isBlank(line[at])) {
        ++at;
    }
    if (line.size() < at + 3 || line[at] < '1' || line[at] > '9' || !isDigit(line[at + 1]) ||
        !isDigit(line[at + 2]) || (line.size() > at + 3 && !isBlank(line[at + 3]))) {
        throwBadHead("malformed status code");
    }
    return (line[at] - '0') * 100 + (line[at + 1] - '0') * 10 + (line[at + 2] - '0');
}

} // namespace

bool bytesAfterAnswer(Poco::Net::HTTPSession& session)
{
    // A TLS socket answers with what its TLS layer holds decrypted, a plain one with what the
    // system holds for it.
    return SessionAccess::pending(session) > 0 || (session.connected() && session.socket().available() > 0);
}

int statusOf(const Poco::Net::HTTPResponse& response)
{
    std::underlying_type_t<Poco::Net::HTTPResponse::HTTPStatus> status{};
    static_assert(sizeof(status) == sizeof(Poco::Net::HTTPResponse::HTTPStatus));
    std::memcpy(&status, &(response.*statusMember(StatusMember{})), sizeof(status));
    return static_cast<int>(status);
}

void receiveHead(Poco::Net::HTTPSession& session, Poco::Net::HTTPResponse& response)
{
    bool anyByte = false;
    for (int interim = 0;; ++interim) {
        const std::string head = readOneHead(session, anyByte);
        const int status = statusCodeOf(head);
        if (status == 101) {
            // The client never asks to switch protocols: what would follow is no HTTP it could read.
            throwBadHead("101 Switching Protocols, which no request asked for");
        }
        if (status >= 100 && status <= 199) {
            if (interim == maximumInterimAnswers) {
                throwBadHead(fmt::format("more than {} interim answers", maximumInterimAnswers));
            }
            continue;
        }
        // The head is whole and checked: Poco reads its fields from memory.
        std::istringstream text(head);
        response.clear();
        response.read(text);
        return;
    }
}

std::vector<std::string> codingsOf(const Poco::Net::HTTPResponse& response, const std::string& headerName)
{
    std::vector<std::string> codings;
    for (const std::string& element : listOf(response, headerName)) {
        const std::string_view name = trimmed(std::string_view(element).substr(0, element.find(';')));
        if (!name.empty()) {
            codings.push_back(lowerCase(std::string(name)));
        }
    }
    return codings;
}

BodyFraming framingOf(const Poco::Net::HTTPResponse& response, bool expectBody)
{
    BodyFraming framing;
    const int status = statusOf(response);
    framing.reusable = keepsConnection(response);
    if (!expectBody || status < 200 || status == 204 || status == 304) {
        return framing;
    }
    std::vector<std::string> codings = codingsOf(response, Poco::Net::HTTPMessage::TRANSFER_ENCODING);
    if (!codings.empty()) {
        const bool chunkedLast = codings.back() == "chunked";
        if (chunkedLast) {
            codings.pop_back();
        }
        for (const std::string& coding : codings) {
            if (coding == "chunked") {
                throwBadFraming(chunkedLast ? "chunked applied twice" : "chunked is not the last transfer coding");
            }
            if (!isKnownCoding(coding)) {
                throwBadFraming(fmt::format("unsupported transfer coding '{}'", coding));
            }
        }
        framing.kind = chunkedLast ? BodyFraming::Kind::Chunked : BodyFraming::Kind::UntilClose;
        framing.transferCodings = std::move(codings);
        // A Content-Length beside a transfer coding is ignored; such an answer may be an attempt to
        // smuggle a second one into the connection, so the connection ends with it.
        framing.reusable = framing.reusable && chunkedLast && !response.has(Poco::Net::HTTPMessage::CONTENT_LENGTH);
        return framing;
    }
    if (const auto length = contentLengthOf(response)) {
        framing.kind = BodyFraming::Kind::Length;
        framing.length = *length;
        return framing;
    }
    framing.kind = BodyFraming::Kind::UntilClose;
    framing.reusable = false;
    return framing;
}

BodyOverWireLimit::BodyOverWireLimit(std::uint64_t wireLimit)
    : std::logic_error(fmt::format("Invalid response size: more than {} bytes on the connection", wireLimit)),
      wireLimit_(wireLimit)
{
}

ResponseBodyBuffer::ResponseBodyBuffer(Poco::Net::HTTPSession& session, const BodyFraming& framing,
                                       std::uint64_t wireLimit)
    : session_(session), kind_(framing.kind), wireLimit_(wireLimit),
      left_(framing.kind == BodyFraming::Kind::Length ? framing.length : 0)
{
}

void ResponseBodyBuffer::countWire(std::uint64_t count)
{
    if (count > wireLimit_ - wireRead_) {
        throw BodyOverWireLimit(wireLimit_);
    }
    wireRead_ += count;
}

ResponseBodyBuffer::int_type ResponseBodyBuffer::underflow()
{
    if (gptr() < egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    const std::streamsize count = fill();
    if (count <= 0) {
        return traits_type::eof();
    }
    setg(buffer_, buffer_, buffer_ + count);
    return traits_type::to_int_type(*gptr());
}

std::streamsize ResponseBodyBuffer::fill()
{
    switch (kind_) {
    case BodyFraming::Kind::None: return 0;
    case BodyFraming::Kind::Chunked: return fillChunk();
    case BodyFraming::Kind::Length: return left_ == 0 ? 0 : readLeft();
    case BodyFraming::Kind::UntilClose: break;
    }
    const int count = std::max(SessionAccess::some(session_, buffer_, sizeof(buffer_)), 0);
    countWire(static_cast<std::uint64_t>(count));
    return count;
}

std::streamsize ResponseBodyBuffer::fillChunk()
{
    if (finished_) {
        return 0;
    }
    if (left_ == 0) {
        if (!firstChunk_) {
            readLineEnd();
        }
        firstChunk_ = false;
        left_ = readChunkSize();
        if (left_ == 0) {
            readTrailers();
            finished_ = true;
            return 0;
        }
    }
    return readLeft();
}

std::streamsize ResponseBodyBuffer::readLeft()
{
    // One read of the session at most: what arrived is handed on at once.
    const auto wanted = static_cast<std::streamsize>(std::min<std::uint64_t>(left_, sizeof(buffer_)));
    const int count = SessionAccess::some(session_, buffer_, wanted);
    if (count <= 0) {
        throwCutShort();
    }
    countWire(static_cast<std::uint64_t>(count));
    left_ -= static_cast<std::uint64_t>(count);
    return count;
}

char ResponseBodyBuffer::nextByte()
{
    char byte = 0;
    if (!readByte(session_, byte)) {
        throwCutShort();
    }
    countWire(1);
    return byte;
}

std::uint64_t ResponseBodyBuffer::readChunkSize()
{
    std::string digits;
    char c = nextByte();
    for (; std::isxdigit(static_cast<unsigned char>(c)); c = nextByte()) {
        if (digits.size() == 15) {
            throwMalformed("chunk size too large");
        }
        digits += c;
    }
    if (digits.empty()) {
        throwMalformed("chunk size missing");
    }
    std::uint64_t size = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    // Blanks and extensions up to the end of the line.
    std::size_t length = digits.size();
    if (c != '\r' && c != '\n' && c != ';' && c != ' ' && c != '\t') {
        throwMalformed("chunk size line");
    }
    while (c != '\n') {
        if (++length > maximumLineLength) {
            throwMalformed("chunk size line too long");
        }
        c = nextByte();
    }
    return size;
}

void ResponseBodyBuffer::readLineEnd()
{
    char c = nextByte();
    if (c == '\r') {
        c = nextByte();
    }
    if (c != '\n') {
        throwMalformed("chunk data longer than its size");
    }
}

void ResponseBodyBuffer::readTrailers()
{
    std::size_t total = 0;
    std::size_t lineLength = 0;
    while (true) {
        const char c = nextByte();
        if (++total > maximumTrailerSize) {
            throwMalformed("trailers too long");
        }
        if (c == '\n') {
            if (lineLength == 0) {
                return;
            }
            lineLength = 0;
        } else if (c != '\r') {
            ++lineLength;
        }
    }
}

ResponseBodyStream::ResponseBodyStream(Poco::Net::HTTPSession& session, const BodyFraming& framing,
                                       std::uint64_t wireLimit)
    : std::istream(nullptr), buffer_(session, framing, wireLimit)
{
    rdbuf(&buffer_);
    exceptions(std::ios::badbit);
}

} // namespace holvex::http::internals
