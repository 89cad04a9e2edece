#include "online/HttpErrors.h"

#include "online/UrlMasking.h"

#include <fmt/format.h>

#include <utility>

namespace holvex::http {

UriError::UriError(const std::string& uri, const std::string& reason)
    : TracedError("There is an error within the URI(" + internals::maskSensitivePairs(uri, true) + "). " + reason), uri_(uri)
{
}

HttpResponseError::HttpResponseError(std::string partialBody, const std::exception& cause)
    : TracedError(cause, "There is an error reading the HTTP response."), partialBody_(std::move(partialBody))
{
}

ResponseFetcherError::ResponseFetcherError(const std::string& resource, std::int32_t status)
    : TracedError(fmt::format("Failed performing request '{}'. Error: {}.", resource, status))
{
}

namespace synchronous_request {

UnexpectedHttpStatus::UnexpectedHttpStatus(const std::string& message, std::int32_t status)
    : TracedError(fmt::format("{} (HTTP {})", message, status)), status_(status)
{
}

} // namespace synchronous_request

} // namespace holvex::http
