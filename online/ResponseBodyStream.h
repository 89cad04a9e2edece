#pragma once
// The body of an HTTP response read as the server framed it. Poco's body streams end quietly when
// the connection ends early, so a cut body would pass for a whole shorter one; this stream fails
// instead.

#include <cstdint>
#include <istream>
#include <streambuf>

namespace Poco::Net {
class HTTPResponse;
class HTTPSession;
} // namespace Poco::Net

namespace holvex::http::internals {

class ResponseBodyBuffer : public std::streambuf {
public:
    enum class Framing { AsReceived, Length, Chunked };

    ResponseBodyBuffer(Poco::Net::HTTPSession& session, std::istream& received, const Poco::Net::HTTPResponse& response,
                       bool expectBody);

protected:
    int_type underflow() override;

private:
    std::streamsize fill();
    std::streamsize fillChunk();
    /// Reads the size line of the next chunk (extensions skipped).
    std::uint64_t readChunkSize();
    /// Reads the line break that ends a chunk's data.
    void readLineEnd();
    /// Reads the trailer lines up to the blank line that ends the body.
    void readTrailers();
    /// The next byte of the connection; throws when the connection ended.
    char nextByte();

    Poco::Net::HTTPSession& session_;
    std::streambuf* received_;
    Framing framing_ = Framing::AsReceived;
    std::uint64_t left_ = 0; // Length: bytes still to come; Chunked: bytes left in the current chunk
    bool firstChunk_ = true;
    bool finished_ = false;
    char buffer_[16384];
};

/// With a length, the body ends only when the length is reached; a chunked body ends only with its
/// last chunk and the blank line after its trailers, its framing checked as it is read (a chunked
/// body is read from the session itself, Poco's stream left unused). A connection that ends first
/// fails the read with Poco::Net::MessageException; so does a malformed chunk. Any other body (none
/// expected, or ended by closing the connection) is the received stream as it is. Read failures are
/// thrown, not only flagged.
class ResponseBodyStream : public std::istream {
public:
    ResponseBodyStream(Poco::Net::HTTPSession& session, std::istream& received, const Poco::Net::HTTPResponse& response,
                       bool expectBody);

private:
    ResponseBodyBuffer buffer_;
};

/// Bytes that the session has read from its connection and not handed out yet.
int bufferedBytes(const Poco::Net::HTTPSession& session);

/// The response's status code as the server sent it (Poco reads any three digits). Poco keeps it in
/// an enumeration whose range ends at 511, so a code such as 600 must not be read through the
/// enumeration's type.
int statusOf(const Poco::Net::HTTPResponse& response);

} // namespace holvex::http::internals
