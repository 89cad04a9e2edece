#pragma once
// A response read as HTTP/1.1 frames it, straight from the session's bytes: its head (interim
// answers skipped), how its body is delimited, and the body itself. Poco's readers take the end of
// the connection for the end of the headers or of the body, so a cut answer would pass for a whole
// shorter one; these fail instead, naming why.

#include <cstdint>
#include <istream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace Poco::Net {
class HTTPResponse;
class HTTPSession;
} // namespace Poco::Net

namespace holvex::http::internals {

/// A response head may hold at most this many lines (blank lines before the status line, the
/// status line, fields, folded lines and lines without a colon alike) and this many bytes.
inline constexpr std::size_t maximumHeadLines = 128;
inline constexpr std::size_t maximumHeadSize = 65536;
/// Interim answers (1xx) skipped before the final one.
inline constexpr int maximumInterimAnswers = 32;
/// Codings (transfer and content together) undone on one body.
inline constexpr std::size_t maximumCodings = 4;

/// How a response's body is delimited, and whether its connection can carry another request.
struct BodyFraming {
    enum class Kind { None, Length, Chunked, UntilClose };

    Kind kind = Kind::None;
    /// Kind::Length: the body's length.
    std::uint64_t length = 0;
    /// Transfer codings other than chunked, in the order the server applied them, lower case.
    std::vector<std::string> transferCodings;
    /// False when the connection must be closed after this response.
    bool reusable = true;
};

/// Reads the head of the answer to the request just sent into `response`, byte by byte from the
/// session, so that nothing of the body is taken. Interim answers (1xx other than 101) are read and
/// skipped; blank lines before a status line are skipped. Throws Poco::Net::NoMessageException when
/// the connection ends before any byte arrived, and Poco::Net::MessageException naming why when it
/// ends or fails inside the head, the status line is malformed, a line holds a bare carriage return or a NUL,
/// a bound above is passed, or the answer is a 101 Switching Protocols (no request of the client
/// asks for one).
void receiveHead(Poco::Net::HTTPSession& session, Poco::Net::HTTPResponse& response);

/// The framing of the body that follows the head, as HTTP/1.1 decides it: none for a HEAD request
/// (`expectBody` false), a 1xx, 204 or 304; chunked when chunked is the last transfer coding (any
/// Content-Length is then ignored); read until the connection closes for other transfer codings;
/// else the Content-Length, whose values must all be the same decimal number; else until the
/// connection closes. Throws Poco::Net::MessageException naming why for a Content-Length that is no
/// number or disagrees with another, chunked applied twice or before another coding, or a transfer
/// coding that cannot be undone.
BodyFraming framingOf(const Poco::Net::HTTPResponse& response, bool expectBody);

/// The codings a coding header lists across all its fields, lower case, parameters and blanks
/// removed, empty elements skipped.
std::vector<std::string> codingsOf(const Poco::Net::HTTPResponse& response, const std::string& headerName);

/// More bytes of a body came over the connection than its reader allows. The text begins
/// "Invalid response size: ".
class BodyOverWireLimit : public std::logic_error {
public:
    explicit BodyOverWireLimit(std::uint64_t wireLimit);

    std::uint64_t wireLimit() const noexcept { return wireLimit_; }

private:
    std::uint64_t wireLimit_;
};

class ResponseBodyBuffer : public std::streambuf {
public:
    /// The most one read of the body takes from the connection.
    static constexpr std::size_t bufferSize = 16384;

    ResponseBodyBuffer(Poco::Net::HTTPSession& session, const BodyFraming& framing, std::uint64_t wireLimit);

protected:
    int_type underflow() override;

private:
    std::streamsize fill();
    std::streamsize fillChunk();
    /// Reads what arrived of the bytes still to come (left_, more than 0) into the buffer, counting
    /// them off; throws when the connection ends before them.
    std::streamsize readLeft();
    /// Reads the size line of the next chunk (extensions skipped).
    std::uint64_t readChunkSize();
    /// Reads the line break that ends a chunk's data.
    void readLineEnd();
    /// Reads the trailer lines up to the blank line that ends the body.
    void readTrailers();
    /// The next byte of the connection; throws when the connection ended.
    char nextByte();
    /// Counts bytes taken from the connection; throws BodyOverWireLimit beyond the limit.
    void countWire(std::uint64_t count);

    Poco::Net::HTTPSession& session_;
    BodyFraming::Kind kind_;
    std::uint64_t wireLimit_;
    std::uint64_t wireRead_ = 0;
    std::uint64_t left_ = 0; // Length: bytes still to come; Chunked: bytes left in the current chunk
    bool firstChunk_ = true;
    bool finished_ = false;
    char buffer_[bufferSize];
};

/// The body as its framing delimits it (transfer codings other than chunked left in place). A body
/// with a length ends only when the length is reached, a chunked one only with its last chunk and
/// the blank line after its trailers, its framing checked as it is read; a connection that ends
/// first fails the read with Poco::Net::MessageException, and so does a malformed chunk. A body
/// read until the connection closes ends there. Once more than `wireLimit` bytes were taken from
/// the connection for it (chunk sizes, extensions and trailers counted with the data), a read fails
/// with BodyOverWireLimit: a body whose framing or compression carries next to nothing cannot keep
/// the reader busy for as long as the server sends. Read failures are thrown, not only flagged.
class ResponseBodyStream : public std::istream {
public:
    ResponseBodyStream(Poco::Net::HTTPSession& session, const BodyFraming& framing, std::uint64_t wireLimit);

private:
    ResponseBodyBuffer buffer_;
};

/// Whether bytes that no read has taken wait on the session's connection: in the session's buffer,
/// in the TLS layer's buffer of decrypted bytes, or (a plain connection) in the socket's. Bytes of a
/// TLS record not yet decrypted are seen only as a readable socket. Throws Poco's exception when
/// the socket cannot be asked.
bool bytesAfterAnswer(Poco::Net::HTTPSession& session);

/// The response's status code as the server sent it. Poco keeps it in an enumeration whose range
/// ends at 511, so a code such as 600 must not be read through the enumeration's type.
int statusOf(const Poco::Net::HTTPResponse& response);

} // namespace holvex::http::internals
