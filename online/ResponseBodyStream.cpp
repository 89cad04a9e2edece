#include "online/ResponseBodyStream.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSession.h>
#include <Poco/Net/NetException.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <string>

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

} // namespace

int bufferedBytes(const Poco::Net::HTTPSession& session)
{
    return SessionAccess::pending(session);
}

int statusOf(const Poco::Net::HTTPResponse& response)
{
    std::underlying_type_t<Poco::Net::HTTPResponse::HTTPStatus> status{};
    static_assert(sizeof(status) == sizeof(Poco::Net::HTTPResponse::HTTPStatus));
    std::memcpy(&status, &(response.*statusMember(StatusMember{})), sizeof(status));
    return static_cast<int>(status);
}

ResponseBodyBuffer::ResponseBodyBuffer(Poco::Net::HTTPSession& session, std::istream& received,
                                       const Poco::Net::HTTPResponse& response, bool expectBody)
    : session_(session), received_(received.rdbuf())
{
    // Poco gives these an empty body whatever their headers say.
    const int status = statusOf(response);
    if (!expectBody || status < 200 || status == 204 || status == 304) {
        return;
    }
    if (response.getChunkedTransferEncoding()) {
        framing_ = Framing::Chunked;
    } else if (response.hasContentLength()) {
        framing_ = Framing::Length;
        left_ = static_cast<std::uint64_t>(std::max<Poco::Int64>(response.getContentLength64(), 0));
    }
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
    switch (framing_) {
    case Framing::Chunked: return fillChunk();
    case Framing::Length: {
        if (left_ == 0) {
            return 0;
        }
        // One read of the session at most: what arrived is handed on at once.
        if (traits_type::eq_int_type(received_->sgetc(), traits_type::eof())) {
            throwCutShort();
        }
        const std::streamsize wanted = std::min<std::streamsize>(
            {std::max<std::streamsize>(received_->in_avail(), 1), static_cast<std::streamsize>(sizeof(buffer_)),
             static_cast<std::streamsize>(std::min<std::uint64_t>(left_, sizeof(buffer_)))});
        const std::streamsize count = received_->sgetn(buffer_, wanted);
        left_ -= static_cast<std::uint64_t>(count);
        return count;
    }
    case Framing::AsReceived: break;
    }
    if (traits_type::eq_int_type(received_->sgetc(), traits_type::eof())) {
        return 0;
    }
    const std::streamsize wanted =
        std::min<std::streamsize>(std::max<std::streamsize>(received_->in_avail(), 1), sizeof(buffer_));
    return received_->sgetn(buffer_, wanted);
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
    const auto wanted = static_cast<std::streamsize>(std::min<std::uint64_t>(left_, sizeof(buffer_)));
    const int count = SessionAccess::some(session_, buffer_, wanted);
    if (count <= 0) {
        throwCutShort();
    }
    left_ -= static_cast<std::uint64_t>(count);
    return count;
}

char ResponseBodyBuffer::nextByte()
{
    // Filled first, so that a line is not read with one receive per byte.
    if (SessionAccess::pending(session_) == 0) {
        SessionAccess::fill(session_);
    }
    char byte = 0;
    if (SessionAccess::pending(session_) == 0 || SessionAccess::some(session_, &byte, 1) <= 0) {
        throwCutShort();
    }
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

ResponseBodyStream::ResponseBodyStream(Poco::Net::HTTPSession& session, std::istream& received,
                                       const Poco::Net::HTTPResponse& response, bool expectBody)
    : std::istream(nullptr), buffer_(session, received, response, expectBody)
{
    rdbuf(&buffer_);
    exceptions(std::ios::badbit);
}

} // namespace holvex::http::internals
