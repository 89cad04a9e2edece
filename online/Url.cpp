/*
 * Composes, parses and normalizes http and https URLs with Qt's URL classes, and keeps no state
 * between calls. composeUrl joins a request's fields into a text and hands it to maskUrl, which
 * sends it through parseUrl and composeUrlFromParts, so composed and received URLs end in the same
 * form. Query text stays percent-encoded on this path. Only parseQueryParameters decodes it,
 * giving plain values that composeUrl can encode again.
 */
#include "online/Url.h"

#include "online/HttpErrors.h"

#include <QByteArray>
#include <QUrl>
#include <QUrlQuery>

#include <fmt/format.h>

namespace holvex::http {

namespace {

// Decoding replaces malformed bytes with U+FFFD, so encoding the result again gives back the same
// bytes only when the input was well-formed.
bool isUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size())).toUtf8().toStdString() == text;
}

std::string_view withoutQuestionMark(std::string_view query)
{
    if (!query.empty() && query.front() == '?') {
        query.remove_prefix(1);
    }
    return query;
}

/// The pairs of a URL's own query text (what follows its "?"), percent-encoded as they are written:
/// a further "?" that begins the text is part of the first key, not a mark to drop.
ParameterMap queryPairs(std::string_view text)
{
    ParameterMap parameters;
    if (text.empty()) {
        return parameters;
    }
    const QUrlQuery items(QString::fromUtf8(text.data(), static_cast<int>(text.size())));
    for (const auto& [key, value] : items.queryItems(QUrl::FullyEncoded)) {
        parameters.emplace(key.toStdString(), value.toStdString());
    }
    return parameters;
}

/// The host as a URL writes it: an IPv6 address (which parsing gives without its brackets and with
/// its zone's "%25" decoded) in brackets, so that its colons are not read as a port, and its zone's
/// "%" as "%25", so that it is not read as the start of an escape.
std::string hostInUrl(const std::string& host)
{
    // The npos test comes first, so front() is never called on an empty host. A host already in
    // brackets passes unchanged, while "fe80::1%eth0" becomes "[fe80::1%25eth0]".
    if (host.find(':') == std::string::npos || host.front() == '[') {
        return host;
    }
    std::string written = "[";
    for (const char c : host) {
        written += c == '%' ? std::string("%25") : std::string(1, c);
    }
    return written + "]";
}

} // namespace

// Takes plain text and must be applied once: "%" is itself escaped, so an already encoded "%20"
// would become "%2520".
std::string percentEncode(std::string_view text)
{
    return QByteArray(text.data(), static_cast<int>(text.size())).toPercentEncoding().toStdString();
}

std::string composeUrl(const HttpRequest& request, const Masking& masking)
{
    std::string_view resource = request.resource;
    if (!resource.empty() && resource.front() == '/') {
        resource.remove_prefix(1);
    }
    std::string param;
    for (const auto& [key, value] : request.parameters) {
        if (param.empty()) {
            // With the resource "token?client_id=x", a first parameter "code" gives
            // "token?client_id=x&code=...". A second "?" would become part of a value.
            param += resource.find('?') == std::string_view::npos ? '?' : '&';
        } else {
            param += '&';
        }
        param += percentEncode(key);
        param += '=';
        param += percentEncode(value);
    }
    const std::string port = request.port != 0 ? fmt::format(":{}", request.port) : std::string();
    std::string_view scheme;
    if (request.scheme == ServiceEndpoint::Scheme::Http || request.scheme == ServiceEndpoint::Scheme::Https) {
        scheme = schemeName(request.scheme);
    }
    const std::string url = fmt::format("{scheme}://{host}{port}/{resource}{param}", fmt::arg("scheme", scheme),
                                        fmt::arg("host", hostInUrl(request.host)), fmt::arg("port", port),
                                        fmt::arg("resource", resource), fmt::arg("param", param));
    return maskUrl(url, masking);
}

std::string maskUrl(const std::string& url, const Masking& masking)
{
    if (url.rfind("http:", 0) == 0 || url.rfind("https:", 0) == 0) {
        return composeUrlFromParts(parseUrl(url), masking);
    }
    return url;
}

UrlParts parseUrl(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url), QUrl::TolerantMode);
    // The bytes are checked separately because the conversion to QString has already replaced
    // malformed ones, and QUrl may accept the replacements.
    if (!parsed.isValid() || !isUtf8(url)) {
        throw UriError(url, "Failed to identify the string as a URL.");
    }
    UrlParts parts;
    parts.scheme = parsed.scheme().toStdString();
    int defaultPort = 0;
    if (parts.scheme == "https") {
        defaultPort = 443;
    } else if (parts.scheme == "http") {
        defaultPort = 80;
    } else {
        throw UriError(url, "Non-HTTP(S) protocol found in the URL.");
    }
    parts.host = parsed.host(QUrl::FullyDecoded).toStdString();
    if (parts.host.empty()) {
        throw UriError(url, "URL is missing the domain");
    }
    parts.port = static_cast<std::uint16_t>(parsed.port(defaultPort));
    // The path stays encoded so that an escaped "%2F" inside a segment is not mistaken for a
    // separator.
    parts.resource = parsed.path(QUrl::FullyEncoded).toStdString();
    if (!parts.resource.empty()) {
        parts.resource.erase(0, 1);
    }
    parts.query = parsed.query(QUrl::FullyEncoded).toStdString();
    return parts;
}

std::string composeUrlFromParts(const UrlParts& parts, const Masking& masking)
{
    std::string url = fmt::format("{}://{}:{}/{}", parts.scheme, hostInUrl(parts.host), parts.port,
                                  masking ? internals::maskPathParameters(parts.resource, masking) : parts.resource);
    // Cleared only once a pair is written, so a skipped empty pair does not use up the "?".
    bool first = true;
    for (const auto& [key, value] : queryPairs(parts.query)) {
        if (key.empty() && value.empty()) {
            continue; // "?=" or "&=&": written, it would leave a bare "?" that reads back as nothing.
        }
        url += first ? '?' : '&';
        first = false;
        if (masking) {
            url += internals::maskQueryPair(key, value, masking);
            continue;
        }
        url += key;
        // "flag=" and "flag" therefore come out alike, as "flag".
        if (!value.empty()) {
            url += '=';
            url += value;
        }
    }
    return url;
}

ParameterMap parseQuery(const std::string& query)
{
    return queryPairs(withoutQuestionMark(query));
}

ParameterMap parseQueryParameters(const std::string& query)
{
    ParameterMap parameters;
    // Pairs are split before decoding, so an escaped delimiter stays in its value: "a=1%262" gives
    // "a" the value "1&2".
    for (const auto& [key, value] : queryPairs(query)) {
        parameters.emplace(internals::percentDecode(key), internals::percentDecode(value));
    }
    return parameters;
}

std::string resolveUrl(const std::string& base, const std::string& reference)
{
    const QUrl parsed(QString::fromStdString(reference), QUrl::TolerantMode);
    if (!parsed.isValid() || !parsed.isRelative() || !isUtf8(reference)) {
        return reference; // parseUrl tells what is wrong with it
    }
    const QUrl resolved = QUrl(QString::fromStdString(base), QUrl::TolerantMode).resolved(parsed);
    return resolved.toString(QUrl::FullyEncoded).toStdString();
}

std::string urlPathText(const UrlParts& parts)
{
    // Puts back the slash that parseUrl removed, so an empty resource still gives the valid target
    // "/".
    std::string text = "/" + parts.resource;
    if (!parts.query.empty()) {
        text += "?" + parts.query;
    }
    return text;
}

} // namespace holvex::http
