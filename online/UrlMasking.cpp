#include "online/UrlMasking.h"

#include "foundation/StringUtils.h"
#include "logging/SensitiveValues.h"

#include <QByteArray>

#include <algorithm>
#include <cctype>

namespace holvex::http::internals {

std::string percentDecode(const std::string& text)
{
    return QByteArray::fromPercentEncoding(QByteArray::fromStdString(text)).toStdString();
}

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

/// The text decoded until no escape is left, as a server that decodes again and again would read
/// it: "refresh%255Ftoken" is "refresh_token". Escapes never overlap, so decoding each escape as
/// soon as its last digit is appended (its byte may end an escape begun before it) gives the same
/// text as decoding whole passes until none changes anything, in one pass.
std::string fullyPercentDecoded(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (const char c : text) {
        decoded += c;
        while (decoded.size() >= 3 && decoded[decoded.size() - 3] == '%') {
            const int high = hexValue(decoded[decoded.size() - 2]);
            const int low = hexValue(decoded.back());
            if (high < 0 || low < 0) {
                break;
            }
            decoded.resize(decoded.size() - 3);
            decoded += static_cast<char>(high * 16 + low);
        }
    }
    return decoded;
}

/// The name a key goes by when its value is masked: decoded to the end (any depth of escaping),
/// without the blanks around it, and without a "?" that begins it (the first key of a URL's query
/// keeps one that follows the mark).
std::string keyAsNamed(std::string_view key)
{
    const std::string decoded = fullyPercentDecoded(key);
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

std::string maskPathParameters(std::string_view path, const Masking& masking)
{
    std::string masked;
    std::size_t at = 0;
    bool inParameter = false;
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find_first_of(";/", at), path.size());
        const std::string_view part = path.substr(at, end - at);
        const std::size_t equals = part.find('=');
        const std::string named = inParameter && equals != std::string_view::npos ? keyAsNamed(part.substr(0, equals))
                                                                                   : std::string();
        if (!named.empty() && logging::isSensitiveKey(named)) {
            masked.append(part.substr(0, equals + 1));
            masked += maskedValue(named, part.substr(equals + 1), masking);
        } else {
            masked.append(part);
        }
        if (end < path.size()) {
            masked += path[end];
            inParameter = path[end] == ';';
        }
        at = end + 1;
    }
    return masked;
}

std::string maskedIfSensitive(std::string_view key, std::string_view value, const Masking& masking)
{
    const std::string named = keyAsNamed(key);
    return logging::isSensitiveKey(named) ? maskedValue(named, value, masking) : std::string(value);
}

std::string maskQueryPair(std::string_view key, std::string_view value, const Masking& masking)
{
    // A key holds no "=": the pairs that ";" begins in it before its last part are bare keys.
    const std::size_t lastSemicolon = key.rfind(';');
    const std::size_t named = lastSemicolon == std::string_view::npos ? 0 : lastSemicolon + 1;
    std::string written(key);
    std::size_t end = std::min(value.find(';'), value.size());
    if (!value.empty()) {
        written += '=';
        written += maskedIfSensitive(key.substr(named), value.substr(0, end), masking);
    }
    while (end < value.size()) {
        const std::size_t start = end + 1;
        end = std::min(value.find(';', start), value.size());
        const std::string_view part = value.substr(start, end - start);
        written += ';';
        const std::size_t equals = std::min(part.find('='), part.size());
        std::size_t separator = equals;
        std::size_t separatorLength = 1;
        for (std::size_t at = 0; at + 3 <= equals; ++at) {
            if (part[at] == '%' && part[at + 1] == '3' && (part[at + 2] == 'D' || part[at + 2] == 'd')) {
                separator = at;
                separatorLength = 3;
                break;
            }
        }
        if (separator == part.size()) {
            written.append(part);
            continue;
        }
        written.append(part.substr(0, separator + separatorLength));
        written += maskedIfSensitive(part.substr(0, separator), part.substr(separator + separatorLength), masking);
    }
    return written;
}

std::string maskSensitivePairs(std::string_view text, bool inUrl)
{
    const auto abbreviated = [](std::string_view value) { return fundamentals::abbreviate(value); };
    std::string masked;
    std::size_t position = 0;
    if (inUrl) {
        // The path before the query, its matrix parameters masked, then the "?" when there is one.
        const std::size_t mark = std::min(text.find('?'), text.size());
        masked = maskPathParameters(text.substr(0, mark), abbreviated);
        masked.append(text.substr(mark, 1));
        position = mark + 1;
    }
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
            masked += maskedValue(named, pair.substr(equals + 1), abbreviated);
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

} // namespace holvex::http::internals
