#include "online/Url.h"

#include "logging/SensitiveValues.h"
#include "online/HttpErrors.h"

#include <QUrl>
#include <QUrlQuery>

#include <fmt/format.h>

namespace holvex::http {

namespace {

bool isUnreserved(unsigned char byte)
{
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-'
        || byte == '.' || byte == '_' || byte == '~';
}

std::string percentEncode(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        if (isUnreserved(byte)) {
            encoded += character;
        } else {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        }
    }
    return encoded;
}

int hexValue(char character)
{
    if (character >= '0' && character <= '9') {
        return character - '0';
    }
    if (character >= 'A' && character <= 'F') {
        return character - 'A' + 10;
    }
    if (character >= 'a' && character <= 'f') {
        return character - 'a' + 10;
    }
    return -1;
}

std::string percentDecode(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '%' && index + 2 < text.size()) {
            const int high = hexValue(text[index + 1]);
            const int low = hexValue(text[index + 2]);
            if (high >= 0 && low >= 0) {
                decoded += static_cast<char>(high * 16 + low);
                index += 2;
                continue;
            }
        }
        decoded += text[index];
    }
    return decoded;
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

} // namespace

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
                                        fmt::arg("host", request.host), fmt::arg("port", port),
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

std::string composeUrlFromParts(const UrlParts& parts, const Masking& masking)
{
    // An IPv6 address is written in brackets, as it came, so that its colons are not read as a port.
    const bool ipv6 = parts.host.find(':') != std::string::npos;
    std::string url = fmt::format("{}://{}{}{}:{}/{}", parts.scheme, ipv6 ? "[" : "", parts.host, ipv6 ? "]" : "",
                                  parts.port, parts.resource);
    bool first = true;
    for (const auto& [key, value] : parseQuery(parts.query)) {
        url += first ? '?' : '&';
        first = false;
        url += key;
        if (!value.empty()) {
            url += '=';
            url += masking && logging::isSensitiveKey(key) ? masking(value) : value;
        }
    }
    return url;
}

ParameterMap parseQuery(const std::string& query)
{
    ParameterMap parameters;
    const std::string_view text = withoutQuestionMark(query);
    if (text.empty()) {
        return parameters;
    }
    const QUrlQuery items(QString::fromUtf8(text.data(), static_cast<int>(text.size())));
    for (const auto& [key, value] : items.queryItems(QUrl::FullyEncoded)) {
        parameters.emplace(key.toStdString(), value.toStdString());
    }
    return parameters;
}

ParameterMap parseQueryParameters(const std::string& query)
{
    ParameterMap parameters;
    for (const auto& [key, value] : parseQuery(query)) {
        parameters.emplace(percentDecode(key), percentDecode(value));
    }
    return parameters;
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
