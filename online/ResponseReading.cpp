#include "online/ResponseReading.h"

#include "logging/LogTemplate.h"
#include "online/HttpClient.h"
#include "online/HttpDescriptions.h"
#include "online/ServiceEndpoint.h"

#include <Poco/InflatingStream.h>
#include <Poco/Net/HTTPResponse.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

namespace holvex::http::internals {

namespace {

constexpr std::size_t readChunkSize = 65536;

/// Reads the whole stream, failing once more than the limit has been read (after inflation), so
/// neither a lying length nor a compressed bomb can fill the memory or the disk. The bytes go to
/// `consumer` when there is one, else into `body`, which gets room for the announced length first.
void readBody(std::istream& stream, const HttpRequest& request, const HttpRequest::BodyConsumer* consumer,
              std::optional<std::uint64_t> announced, std::string& body)
{
    const std::uint64_t limit = bodyLimitOf(request);
    if (!consumer && announced) {
        body.reserve(static_cast<std::size_t>(std::min(*announced, limit)));
    }
    std::vector<char> buffer(readChunkSize);
    std::uint64_t total = 0;
    stream.exceptions(std::ios::badbit);
    while (true) {
        std::streamsize count = 0;
        try {
            // peek waits for data; readsome then takes only what arrived, so a stall later keeps it.
            if (stream.peek() == std::char_traits<char>::eof()) {
                break;
            }
            count = stream.readsome(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        } catch (const std::exception& error) {
            throw BodyReadError(std::move(body), error, std::current_exception());
        }
        if (total + static_cast<std::uint64_t>(count) > limit) {
            logging::logError("PerformRequest (requestId: {}) received response of size {} for request {}.", request.id,
                              fmt::format("more than {}", limit), describeRequest(request));
            throw std::logic_error(fmt::format("Invalid response size: more than {}", limit));
        }
        total += static_cast<std::uint64_t>(count);
        if (consumer) {
            (*consumer)(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
        } else {
            body.append(buffer.data(), static_cast<std::size_t>(count));
        }
    }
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

HttpResponse readResponse(Poco::Net::HTTPSession& session, std::istream& received,
                          const Poco::Net::HTTPResponse& response, const HttpRequest& request)
{
    ResponseBodyStream responseStream(session, received, response, request.method != HttpMethod::Head);
    const int status = statusOf(response);
    std::optional<std::uint64_t> announced;
    if (response.hasContentLength()) {
        const auto length = response.getContentLength64();
        announced = static_cast<std::uint64_t>(std::max<Poco::Int64>(length, 0));
        if (request.method != HttpMethod::Head && *announced > bodyLimitOf(request)) {
            logging::logError("PerformRequest (requestId: {}) received response of size {} for request {}.",
                              request.id, length, describeRequest(request));
            throw std::logic_error(fmt::format("Invalid response size: {}", length));
        }
    } else {
        logging::logDebug("Received http response {} without content-length; trusting sizes to be OK.", request.id);
    }

    HttpResponse answer;
    answer.status = status;
    answer.requestId = request.id;
    for (const auto& [name, value] : response) {
        answer.headers.emplace(name, value);
    }
    const std::string encoding = response.get("Content-Encoding", "");
    const bool inflate = status != 304;
    // Only a successful body is the consumer's: redirects and errors stay in memory.
    const HttpRequest::BodyConsumer* consumer =
        request.bodyConsumer && status >= 200 && status <= 299 ? &request.bodyConsumer : nullptr;
    if (request.method == HttpMethod::Head) {
        // No body follows a HEAD answer, whatever its headers announce.
    } else if (inflate && encoding == "gzip") {
        Poco::InflatingInputStream inflating(responseStream, Poco::InflatingStreamBuf::STREAM_GZIP);
        readBody(inflating, request, consumer, std::nullopt, answer.body);
    } else if (inflate && encoding == "deflate") {
        Poco::InflatingInputStream inflating(responseStream, Poco::InflatingStreamBuf::STREAM_ZLIB);
        readBody(inflating, request, consumer, std::nullopt, answer.body);
    } else {
        readBody(responseStream, request, consumer, announced, answer.body);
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
