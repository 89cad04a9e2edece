#pragma once
// HTTP status codes with their reason phrases.
//
// Formatting: "{:c}" writes the number, "{:m}" the reason phrase, "{:f}" both as "404 - Not Found";
// "{}" writes the phrase alone for Uninitialized (-1) and the "f" form for every other value.
// A value outside the table has no phrase: every form that needs one throws the strong-enumeration
// conversion error naming HttpStatusCode.

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace holvex::http {

enum class HttpStatusCode : std::int32_t {
    Uninitialized = -1,
    Continue = 100,
    SwitchingProtocols = 101,
    Processing = 102,
    EarlyHints = 103,
    Ok = 200,
    Created = 201,
    Accepted = 202,
    NonAuthoritativeInformation = 203,
    NoContent = 204,
    ResetContent = 205,
    PartialContent = 206,
    MultiStatus = 207,
    AlreadyReported = 208,
    ImUsed = 226,
    MultipleChoice = 300,
    MovedPermanently = 301,
    Found = 302,
    SeeOther = 303,
    NotModified = 304,
    UseProxy = 305,
    TemporaryRedirect = 307,
    PermanentRedirect = 308,
    BadRequest = 400,
    Unauthorized = 401,
    PaymentRequired = 402,
    Forbidden = 403,
    NotFound = 404,
    MethodNotAllowed = 405,
    NotAcceptable = 406,
    ProxyAuthenticationRequired = 407,
    RequestTimeout = 408,
    Conflict = 409,
    Gone = 410,
    LengthRequired = 411,
    PreconditionFailed = 412,
    PayloadTooLarge = 413,
    UriTooLong = 414,
    UnsupportedMediaType = 415,
    RangeNotSatisfiable = 416,
    ExpectationFailed = 417,
    ImATeapot = 418,
    MisdirectedRequest = 421,
    UnprocessableContent = 422,
    Locked = 423,
    FailedDependency = 424,
    TooEarly = 425,
    UpgradeRequired = 426,
    PreconditionRequired = 428,
    TooManyRequests = 429,
    RequestHeaderFieldsTooLarge = 431,
    UnavailableForLegalReasons = 451,
    InternalServerError = 500,
    NotImplemented = 501,
    BadGateway = 502,
    ServiceUnavailable = 503,
    GatewayTimeout = 504,
    HttpVersionNotSupported = 505,
    VariantAlsoNegotiates = 506,
    InsufficientStorage = 507,
    LoopDetected = 508,
    NotExtended = 510,
    NetworkAuthenticationRequired = 511,
};

/// The reason phrase ("Not Found"; "Uninitialized" for -1); std::logic_error for a value outside
/// the table.
std::string_view reasonPhrase(HttpStatusCode status);

} // namespace holvex::http

template <>
struct fmt::formatter<holvex::http::HttpStatusCode> {
    char form = '\0';

    constexpr auto parse(format_parse_context& context)
    {
        auto position = context.begin();
        if (position != context.end() && (*position == 'c' || *position == 'm' || *position == 'f')) {
            form = *position++;
        }
        if (position != context.end() && *position != '}') {
            throw format_error("invalid format for an HTTP status code");
        }
        return position;
    }

    template <typename FormatContext>
    auto format(holvex::http::HttpStatusCode status, FormatContext& context) const
    {
        const auto number = static_cast<std::int32_t>(status);
        char chosen = form;
        if (chosen == '\0') {
            chosen = status == holvex::http::HttpStatusCode::Uninitialized ? 'm' : 'f';
        }
        switch (chosen) {
        case 'c': return fmt::format_to(context.out(), "{}", number);
        case 'm': return fmt::format_to(context.out(), "{}", holvex::http::reasonPhrase(status));
        default: return fmt::format_to(context.out(), "{} - {}", number, holvex::http::reasonPhrase(status));
        }
    }
};
