#include "online/Url.h"

#include "foundation/StringUtils.h"
#include "logging/SensitiveValues.h"
#include "online/HttpErrors.h"

#include <QByteArray>
#include <QUrl>
#include <QUrlQuery>

#include <fmt/format.h>

#include <algorithm>

namespace holvex::http {

namespace {

std::string percentDecode(const std::string& text)
{
    return QByteArray::fromPercentEncoding(QByteArray::fromStdString(text)).toStdString();
}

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
    parts.resource = parsed.path(QUrl::FullyEncoded).toStdString();
    if (!parts.resource.empty()) {
        parts.resource.erase(0, 1);
    }
    parts.query = parsed.query(QUrl::FullyEncoded).toStdString();
    return parts;
}

namespace {

/// The name a key goes by when its value is masked: decoded, without the blanks around it, and
/// without a "?" that begins it (the first key of a URL's query keeps one that follows the mark).
std::string keyAsNamed(std::string_view key)
{
    const std::string decoded = percentDecode(std::string(key));
    const std::size_t first = decoded.find_first_not_of(" \t\r\n?");
    if (first == std::string::npos) {
        return {};
    }
    return decoded.substr(first, decoded.find_last_not_of(" \t\r\n") - first + 1);
}

/// A sensitive value as a log line shows it. The client secret is a fixed credential: even the
/// half that shortening keeps of other values is too much of it, so it is written as "..." alone.
std::string maskedValue(std::string_view key, std::string_view value, const Masking& masking)
{
    std::string lowered(key);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered == "client_secret" ? std::string("...") : masking(value);
}

} // namespace

std::string composeUrlFromParts(const UrlParts& parts, const Masking& masking)
{
    std::string url = fmt::format("{}://{}:{}/{}", parts.scheme, hostInUrl(parts.host), parts.port, parts.resource);
    bool first = true;
    for (const auto& [key, value] : queryPairs(parts.query)) {
        if (key.empty() && value.empty()) {
            continue; // "?=" or "&=&": written, it would leave a bare "?" that reads back as nothing.
        }
        url += first ? '?' : '&';
        url += key;
        first = false;
        if (!value.empty()) {
            url += '=';
            const std::string named = masking ? keyAsNamed(key) : std::string();
            url += masking && logging::isSensitiveKey(named) ? maskedValue(named, value, masking) : value;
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
    for (const auto& [key, value] : queryPairs(query)) {
        parameters.emplace(percentDecode(key), percentDecode(value));
    }
    return parameters;
}

namespace internals {

std::string maskSensitivePairs(std::string_view text, bool inUrl)
{
    std::string masked;
    std::size_t position = 0;
    if (inUrl) {
        position = text.find('?');
        position = position == std::string_view::npos ? text.size() + 1 : position + 1;
    }
    masked.append(text.substr(0, std::min(position, text.size())));
    while (position <= text.size()) {
        // Pairs are separated by "&" or, in older forms, ";".
        std::size_t end = text.find_first_of("&;", position);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view pair = text.substr(position, end - position);
        const std::size_t equals = pair.find('=');
        const std::string named = equals != std::string_view::npos ? keyAsNamed(pair.substr(0, equals)) : std::string();
        if (logging::isSensitiveKey(named)) {
            masked.append(pair.substr(0, equals + 1));
            masked += maskedValue(named, pair.substr(equals + 1),
                                  [](std::string_view value) { return fundamentals::abbreviate(value); });
        } else {
            masked.append(pair);
        }
        if (end < text.size()) {
            masked += text[end];
        }
        position = end + 1;
    }
    return masked;
}

} // namespace internals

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
    std::string text = "/" + parts.resource;
    if (!parts.query.empty()) {
        text += "?" + parts.query;
    }
    return text;
}

} // namespace holvex::http
