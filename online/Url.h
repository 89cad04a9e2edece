#pragma once
// Request URLs: composed from a request, parsed into parts, brought into one normal form and
// masked for log lines.
//
// The normal form of an http or https URL writes the port always and the query parameters in the
// case-insensitive key order of a ParameterMap, a parameter with an empty value as its bare key:
// "https://h:443/r?A=1&b=2&flag". The sent URL and the URL hashed for the entity-tag cache are the
// normal form without masking; log lines show it with sensitive values abbreviated.

#include "online/HttpMessage.h"
#include "online/UrlMasking.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace holvex::http {

/// The parts of a parsed http or https URL.
struct UrlParts {
    /// "http" or "https".
    std::string scheme;
    /// Fully decoded.
    std::string host;
    /// The URL's own port, or the scheme's default (80, 443).
    std::uint16_t port = 0;
    /// The path without its leading "/", percent-encoded as received.
    std::string resource;
    /// Percent-encoded as received, without "?".
    std::string query;
};

/// The request's URL in normal form: "{scheme}://{host}{port}/{resource}{param}" brought through
/// maskUrl. The port part is written only for a port other than 0; the scheme is empty for ws and
/// wss (such a text is returned as it is). Keys and values of the parameters are percent-encoded
/// outside the unreserved characters (letters, digits, "-", ".", "_", "~"), so a value holding "&",
/// "=", "+" or "#" stays one value; a resource that starts with "/" gets no second one, and a
/// resource that carries a query of its own gets the parameters after an "&".
std::string composeUrl(const HttpRequest& request, const Masking& masking = {});

/// A text that begins with "http:" or "https:" is parsed and recomposed in normal form (masked when
/// a masking is given); any other text comes back unchanged. Throws UriError like parseUrl.
std::string maskUrl(const std::string& url, const Masking& masking = {});

/// Reads an http or https URL leniently (a blank in the path becomes "%20"). Throws UriError with
/// "Failed to identify the string as a URL." for a text that is no URL (or no UTF-8), "Non-HTTP(S)
/// protocol found in the URL." for another scheme and "URL is missing the domain" without a host.
UrlParts parseUrl(const std::string& url);

/// scheme "://" host ":" port "/" resource, then the pairs of parts.query (read as parseQuery does,
/// except that a "?" beginning it is part of the first key: parseUrl gives the query without its
/// mark), "?" before the first and "&" before each further one, as key "=" value or the bare key
/// for an empty value.
/// With a masking, the value of a sensitive key (holvex::logging::isSensitiveKey) is masked, in the
/// query (a pair that a ";" begins included) and in the path's matrix parameters (";key=value" in a
/// segment) alike; a key is named as it reads decoded, without surrounding blanks and without a "?"
/// that begins it.
std::string composeUrlFromParts(const UrlParts& parts, const Masking& masking = {});

/// The pairs of a query text (a leading "?" dropped), percent-encoded as they are written.
ParameterMap parseQuery(const std::string& query);

/// The pairs of a URL's query text (what follows its "?"; a further "?" that begins it is part of
/// the first key) with their escapes decoded ("+" stays "+"): the plain text a request's
/// parameters hold, which composeUrl encodes again. A "%" without two hex digits is kept as it is.
ParameterMap parseQueryParameters(const std::string& query);

/// Every byte outside the unreserved characters (letters, digits, "-", ".", "_", "~") as "%XX": a
/// value that stays one value inside a query or a form body.
std::string percentEncode(std::string_view text);

/// The absolute URL that a reference (such as a "Location" header) stands for: an absolute
/// reference as it is, a relative one resolved against `base` as RFC 3986 says.
std::string resolveUrl(const std::string& base, const std::string& reference);

/// The request target of the parts: "/" + resource, followed by "?" + query when there is one.
std::string urlPathText(const UrlParts& parts);

} // namespace holvex::http
