#pragma once
// The strong enumerations of the HTTP layer, their names and how they are written into messages.
//
// Every enumeration converts to its name; a value outside its table throws std::logic_error
// "Unrecognised conversion of the strong enumeration type <Type>(<value>) to its weak type mapping.".

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace holvex::http {

enum class HttpMethod : std::int32_t { Unknown = 0, Get = 1, Head = 2, Post = 3, Put = 4, Delete = 5 };

enum class HttpVersion : std::int32_t { Http10 = 0, Http11 = 1 };

enum class ContentEncoding : std::uint32_t { Identity = 0, Gzip = 1, Deflate = 2 };

/// Bit set of ContentEncoding values (1 gzip, 2 deflate): the encodings a request accepts.
using ContentEncodings = std::uint32_t;

/// Selects the worker-thread group of a request. SignIn is the sign-in's own lane: its token
/// requests, the user information and the API status, which no other request may hold up.
enum class RequestPriority : std::int32_t { WebCache = 0, Download = 1, Regular = 2, HighPriority = 3, SignIn = 4 };

/// How the authenticated client authorises a request.
enum class AuthorisationKind : std::int32_t {
    None = 0,
    BearerHeader = 1,   ///< "Authorization: Bearer <access token>"
    TokenParameter = 2, ///< the "token" query parameter
};

/// "Get", "Head", ... ("Unknown" for 0).
std::string_view httpMethodName(HttpMethod method);
/// GET, HEAD, PUT and DELETE: sending one twice has the effect of sending it once.
bool isIdempotent(HttpMethod method);
/// "1.0" or "1.1".
std::string_view httpVersionName(HttpVersion version);
/// "identity", "gzip" or "deflate".
std::string_view contentEncodingName(ContentEncoding encoding);
/// "WebCache", "Download", "Regular", "HighPriority" or "SignIn".
std::string_view requestPriorityName(RequestPriority priority);

/// The "Accept-Encoding" value of a set: the names of gzip (bit 1) and then deflate (bit 2) joined
/// by ", "; "identity" for the empty set. Other bits are ignored.
std::string acceptEncodingValue(ContentEncodings encodings);

namespace internals {

/// Throws the strong-enumeration conversion error for the type name and value.
[[noreturn]] void throwUnrecognisedConversion(std::string_view typeName, long long value);

} // namespace internals

} // namespace holvex::http

template <>
struct fmt::formatter<holvex::http::HttpMethod> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(holvex::http::HttpMethod value, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(holvex::http::httpMethodName(value), context);
    }
};

template <>
struct fmt::formatter<holvex::http::HttpVersion> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(holvex::http::HttpVersion value, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(holvex::http::httpVersionName(value), context);
    }
};

template <>
struct fmt::formatter<holvex::http::RequestPriority> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(holvex::http::RequestPriority value, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(holvex::http::requestPriorityName(value), context);
    }
};
