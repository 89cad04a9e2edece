#pragma once
// The errors of the HTTP layer.

#include "foundation/TracedError.h"

#include <cstdint>
#include <exception>
#include <string>

namespace holvex::http {

/// A text that is no usable URL: "There is an error within the URI(<text>). <reason>", the values of
/// sensitive query keys abbreviated in the message; uri() keeps the whole text.
class UriError : public error_handling::TracedError {
public:
    UriError(const std::string& uri, const std::string& reason);

    const std::string& uri() const noexcept { return uri_; }

private:
    std::string uri_;
};

/// Reading a response body stopped by the exception: "There is an error reading the HTTP
/// response.", the exception as root exception; keeps what was read so far.
class HttpResponseError : public error_handling::TracedError {
public:
    HttpResponseError(std::string partialBody, const std::exception& cause);

    const std::string& partialBody() const noexcept { return partialBody_; }

private:
    std::string partialBody_;
};

/// A fetched response that did not succeed: "Failed performing request '<resource>'. Error:
/// <status>." (the status in decimal).
class ResponseFetcherError : public error_handling::TracedError {
public:
    ResponseFetcherError(const std::string& resource, std::int32_t status);
};

namespace synchronous_request {

/// "<message> (HTTP <status>)".
class UnexpectedHttpStatus : public error_handling::TracedError {
public:
    UnexpectedHttpStatus(const std::string& message, std::int32_t status);

    std::int32_t status() const noexcept { return status_; }

private:
    std::int32_t status_;
};

} // namespace synchronous_request

} // namespace holvex::http
