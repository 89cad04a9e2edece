#include "online/ResponseReading.h"

#include "logging/LogTemplate.h"
#include "online/HttpClient.h"
#include "online/HttpClientInternal.h"
#include "online/HttpDescriptions.h"
#include "online/ServiceEndpoint.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>

#include <fmt/format.h>

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

namespace holvex::http::internals {

namespace {

// As much as one read of the body stream gives.
constexpr std::size_t readChunkSize = ResponseBodyBuffer::bufferSize;

/// Reads the whole stream, failing once more than the limit has been read (after inflation), so
/// neither a lying length nor a compressed bomb can fill the memory or the disk. The bytes go to
/// `consumer` when there is one, else into `body`, which gets room for the announced length first.
void readBody(std::istream& stream, const HttpRequest& request, const HttpRequest::BodyConsumer* consumer,
              std::optional<std::uint64_t> announced, std::string& body)
{
    const std::uint64_t limit = bodyLimitOf(request);
    const auto refuse = [&request](const std::string& size) {
        logging::logError("PerformRequest (requestId: {}) received response of size {} for request {}.", request.id,
                          size, describeRequest(request));
    };
    if (!consumer && announced) {
        body.reserve(static_cast<std::size_t>(std::min(*announced, limit)));
    }
    // Left unfilled: only what a read brings is written, and only that memory is touched.
    const std::unique_ptr<char[]> buffer(new char[readChunkSize]);
    std::uint64_t total = 0;
    stream.exceptions(std::ios::badbit);
    while (true) {
        std::streamsize count = 0;
        bool ended = false;
        try {
            // peek waits for data; readsome then takes only what arrived, so a stall later keeps it.
            ended = stream.peek() == std::char_traits<char>::eof();
            if (!ended) {
                count = stream.readsome(buffer.get(), static_cast<std::streamsize>(readChunkSize));
            }
            // An abort breaks the connection, but what arrived before it must not reach the caller;
            // nor may a body that ends with the connection pass for whole when the abort ended it.
            if (request.processingState && request.processingState->isAborted()) {
                throw Poco::Net::ConnectionAbortedException("The request was aborted while its body was read");
            }
        } catch (const BodyOverWireLimit& error) {
            refuse(fmt::format("more than {} bytes on the connection", error.wireLimit()));
            throw;
        } catch (const std::exception& error) {
            throw BodyReadError(std::move(body), error, std::current_exception());
        }
        if (ended) {
            break;
        }
        if (total + static_cast<std::uint64_t>(count) > limit) {
            refuse(fmt::format("more than {}", limit));
            throw std::logic_error(fmt::format("Invalid response size: more than {}", limit));
        }
        total += static_cast<std::uint64_t>(count);
        if (consumer) {
            (*consumer)(std::string_view(buffer.get(), static_cast<std::size_t>(count)));
        } else {
            body.append(buffer.get(), static_cast<std::size_t>(count));
        }
    }
}

/// A compressed body undone with zlib as it is read from the stream below: the gzip format, every
/// member of it (a gzip body may hold several, one after another), or the zlib format (HTTP's
/// deflate). Anything else after the end of the compressed data fails the read, as does data that
/// ends before it: the body would otherwise pass for whole with a part of it left unseen. Taking
/// more than `inputLimit` bytes from the stream below fails it with BodyOverWireLimit: below another
/// coding, that stream is no connection whose bytes are counted, and it may inflate without end to
/// blocks that hold nothing.
class InflatingBuffer : public std::streambuf {
public:
    InflatingBuffer(std::istream& source, bool gzip, std::uint64_t inputLimit)
        : source_(source), gzip_(gzip), inputLimit_(inputLimit)
    {
        if (inflateInit2(&stream_, gzip ? 15 + 16 : 15) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    ~InflatingBuffer() override { inflateEnd(&stream_); }
    InflatingBuffer(const InflatingBuffer&) = delete;
    InflatingBuffer& operator=(const InflatingBuffer&) = delete;

protected:
    int_type underflow() override
    {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        while (true) {
            if (stream_.avail_in == 0 && !refill()) {
                if (ended_) {
                    return traits_type::eof();
                }
                throwBroken("the body ends inside the compressed data");
            }
            if (ended_) {
                if (!gzip_) {
                    throwBroken("bytes follow the end of the compressed data");
                }
                // The next member: one that is no gzip member fails its header check.
                inflateReset(&stream_);
                ended_ = false;
            }
            stream_.next_out = reinterpret_cast<Bytef*>(output_);
            stream_.avail_out = sizeof(output_);
            const int result = inflate(&stream_, Z_NO_FLUSH);
            if (result == Z_STREAM_END) {
                ended_ = true;
            } else if (result != Z_OK) {
                throwBroken(stream_.msg != nullptr ? stream_.msg : zError(result));
            }
            const std::size_t made = sizeof(output_) - stream_.avail_out;
            if (made > 0) {
                setg(output_, output_, output_ + made);
                return traits_type::to_int_type(*gptr());
            }
        }
    }

private:
    [[noreturn]] static void throwBroken(const std::string& why)
    {
        throw Poco::Net::MessageException("Response cannot be decoded", why);
    }

    /// Takes what arrived of the stream below, waiting for one byte at least; false at its end.
    bool refill()
    {
        if (source_.peek() == traits_type::eof()) {
            return false;
        }
        const std::streamsize count = source_.readsome(input_, sizeof(input_));
        if (static_cast<std::uint64_t>(count) > inputLimit_ - inputRead_) {
            throw BodyOverWireLimit(inputLimit_);
        }
        inputRead_ += static_cast<std::uint64_t>(count);
        stream_.next_in = reinterpret_cast<Bytef*>(input_);
        stream_.avail_in = static_cast<uInt>(count);
        return count > 0;
    }

    std::istream& source_;
    const bool gzip_;
    const std::uint64_t inputLimit_;
    std::uint64_t inputRead_ = 0;
    z_stream stream_{};
    bool ended_ = false; // the compressed data (the current member) ended
    char input_[ResponseBodyBuffer::bufferSize];
    char output_[ResponseBodyBuffer::bufferSize];
};

class InflatingStream : public std::istream {
public:
    InflatingStream(std::istream& source, bool gzip, std::uint64_t inputLimit)
        : std::istream(nullptr), buffer_(source, gzip, inputLimit)
    {
        rdbuf(&buffer_);
        exceptions(std::ios::badbit);
    }

private:
    InflatingBuffer buffer_;
};

/// Undoes the codings, the last applied first, each over the stream below it and taking at most
/// `inputLimit` bytes of it; false when one of them is unknown (nothing is undone then).
bool undoCodings(const std::vector<std::string>& codings, std::vector<std::unique_ptr<std::istream>>& layers,
                 std::istream*& top, std::uint64_t inputLimit)
{
    for (const std::string& coding : codings) {
        if (coding != "gzip" && coding != "x-gzip" && coding != "deflate" && coding != "identity") {
            return false;
        }
    }
    for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
        if (*coding == "identity") {
            continue;
        }
        if (layers.size() == maximumCodings) {
            throw Poco::Net::MessageException("Response cannot be decoded",
                                              fmt::format("more than {} codings", maximumCodings));
        }
        // deflate is the zlib format, as HTTP defines it.
        layers.push_back(std::make_unique<InflatingStream>(*top, *coding != "deflate", inputLimit));
        top = layers.back().get();
    }
    return true;
}

} // namespace

BodyReadError::BodyReadError(std::string partialBody, const std::exception& cause, std::exception_ptr causePointer)
    : HttpResponseError(std::move(partialBody), cause), cause_(std::move(causePointer))
{
}

std::uint64_t bodyLimitOf(const HttpRequest& request)
{
    return request.maximumBodySize.value_or(maximumResponseSize);
}

std::uint64_t wireLimitOf(std::uint64_t bodyLimit)
{
    constexpr std::uint64_t headRoom = 128 * 1024;
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    if (bodyLimit > (largest - headRoom) / 2) {
        return largest;
    }
    return 2 * bodyLimit + headRoom;
}

HttpResponse readResponse(Poco::Net::HTTPClientSession& session, const Poco::Net::HTTPResponse& response,
                          const HttpRequest& request)
{
    const bool head = request.method == HttpMethod::Head;
    const BodyFraming framing = framingOf(response, !head);
    const int status = statusOf(response);
    std::optional<std::uint64_t> announced;
    if (framing.kind == BodyFraming::Kind::Length) {
        announced = framing.length;
        if (*announced > bodyLimitOf(request)) {
            logging::logError("PerformRequest (requestId: {}) received response of size {} for request {}.",
                              request.id, *announced, describeRequest(request));
            throw std::logic_error(fmt::format("Invalid response size: {}", *announced));
        }
    } else if (framing.kind != BodyFraming::Kind::None) {
        logging::logDebug("Received http response {} without content-length; trusting sizes to be OK.", request.id);
    }

    HttpResponse answer;
    answer.status = status;
    answer.requestId = request.id;
    for (const auto& [name, value] : response) {
        answer.headers.emplace(name, value);
    }
    if (framing.kind != BodyFraming::Kind::None) {
        const std::uint64_t wireLimit = wireLimitOf(bodyLimitOf(request));
        ResponseBodyStream framed(session, framing, wireLimit);
        std::vector<std::unique_ptr<std::istream>> layers;
        std::istream* top = &framed;
        // Transfer codings must be undone to read the body at all; content codings are undone when
        // the client knows them all, else the body is handed on as it came.
        undoCodings(framing.transferCodings, layers, top, wireLimit);
        undoCodings(codingsOf(response, "Content-Encoding"), layers, top, wireLimit);
        // Only a successful body is the consumer's: redirects and errors stay in memory.
        const HttpRequest::BodyConsumer* consumer =
            request.bodyConsumer && status >= 200 && status <= 299 ? &request.bodyConsumer : nullptr;
        readBody(*top, request, consumer, layers.empty() ? announced : std::nullopt, answer.body);
    }
    if (!framing.reusable) {
        session.reset();
    } else if (bytesAfterAnswer(session)) {
        // Bytes past the end of a whole answer are never an answer (RFC 9112, 6.3): neither those of
        // a body that HEAD, a 1xx, 204 or 304 must not have, nor more than the length, nor a second
        // answer. Kept, they would be read as the next request's answer.
        logging::logWarning("The answer to request {} ({}) is followed by bytes that belong to no answer; its "
                            "connection is closed.",
                            request.id, logUrlOf(request));
        session.reset();
    }
    return answer;
}

UrlParts redirectTarget(const HttpRequest& request, const std::string& location)
{
    return parseUrl(resolveUrl(composeUrl(request), location));
}

void retarget(HttpRequest& request, const UrlParts& target)
{
    const ServiceEndpoint endpoint(target.scheme, target.host, target.port);
    request.resource = target.resource;
    request.scheme = endpoint.scheme;
    request.host = endpoint.host;
    request.port = endpoint.port;
    // Parameters hold plain text; composeUrl encodes them again when the request is sent.
    request.parameters = parseQueryParameters(target.query);
}

} // namespace holvex::http::internals
