#include "foundation/json/JsonMasking.h"

#include "foundation/StringUtils.h"
#include "logging/SensitiveValues.h"

#include <algorithm>
#include <string>

namespace holvex::json {

// Masking works on the lexical structure only, so that it also handles truncated or otherwise broken
// text: a string or bare word followed by a colon is a key; when the key is sensitive, the value after
// the colon (a string, a bare scalar, or a whole nested object or array) is written abbreviated.
namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isStructural(char c)
{
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

struct StringToken {
    std::size_t end;  // one past the closing quote, or the end of the text
    bool terminated;  // false for a string cut off by the end of the text
};

/// The string token that starts with the quote at `begin`.
StringToken stringToken(std::string_view text, std::size_t begin)
{
    std::size_t position = begin + 1;
    while (position < text.size()) {
        if (text[position] == '\\') {
            position += 2;
        } else if (text[position] == '"') {
            return {position + 1, true};
        } else {
            ++position;
        }
    }
    return {text.size(), false};
}

std::size_t bareWordEnd(std::string_view text, std::size_t begin)
{
    std::size_t position = begin;
    while (position < text.size() && !isStructural(text[position]) && !isBlank(text[position])) {
        ++position;
    }
    return position;
}

/// One past the bracket that closes the object or array opening at `begin`, or the end of the text.
std::size_t compositeEnd(std::string_view text, std::size_t begin)
{
    std::size_t depth = 0;
    std::size_t position = begin;
    while (position < text.size()) {
        const char c = text[position];
        if (c == '"') {
            position = stringToken(text, position).end;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) {
                return position + 1;
            }
        }
        ++position;
    }
    return text.size();
}

/// The value of four hexadecimal digits at `begin`, or -1.
long hexQuad(std::string_view text, std::size_t begin)
{
    if (begin + 4 > text.size()) {
        return -1;
    }
    long value = 0;
    for (std::size_t i = begin; i < begin + 4; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

void appendUtf8(std::string& out, unsigned long codePoint)
{
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

/// The text a key token stands for: the content of a string with its escapes resolved (best effort),
/// or a bare word as it is.
std::string keyText(std::string_view token)
{
    // A single-quoted key of a loosely written document names the same key.
    if (token.size() >= 2 && token.front() == '\'' && token.back() == '\'') {
        return std::string(token.substr(1, token.size() - 2));
    }
    if (token.empty() || token.front() != '"') {
        return std::string(token);
    }
    std::string_view content = token.substr(1);
    if (!content.empty() && content.back() == '"') {
        content.remove_suffix(1);
    }
    std::string key;
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] != '\\' || i + 1 >= content.size()) {
            key += content[i];
            continue;
        }
        const char escaped = content[++i];
        switch (escaped) {
        case 'b': key += '\b'; break;
        case 'f': key += '\f'; break;
        case 'n': key += '\n'; break;
        case 'r': key += '\r'; break;
        case 't': key += '\t'; break;
        case 'u': {
            long codePoint = hexQuad(content, i + 1);
            if (codePoint < 0) {
                key += escaped;
                break;
            }
            i += 4;
            const long low = content.substr(i + 1, 2) == "\\u" ? hexQuad(content, i + 3) : -1;
            if (codePoint >= 0xD800 && codePoint <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
                codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            }
            appendUtf8(key, static_cast<unsigned long>(codePoint));
            break;
        }
        default: key += escaped; break;
        }
    }
    return key;
}

/// Writes the value starting at `begin` (after the colon and any blanks) abbreviated; answers where
/// the value ends.
std::size_t appendMaskedValue(std::string& out, std::string_view text, std::size_t begin)
{
    if (begin >= text.size()) {
        return begin;
    }
    const char first = text[begin];
    if (first == '"') {
        const StringToken token = stringToken(text, begin);
        const std::size_t contentEnd = token.terminated ? token.end - 1 : token.end;
        out += '"';
        out += fundamentals::abbreviate(text.substr(begin + 1, contentEnd - begin - 1));
        if (token.terminated) {
            out += '"';
        }
        return token.end;
    }
    if (first == '\'') {
        // A single-quoted value, blanks and all.
        const std::size_t close = text.find('\'', begin + 1);
        const std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
        const std::size_t contentEnd = close == std::string_view::npos ? text.size() : close;
        out += '\'';
        out += fundamentals::abbreviate(text.substr(begin + 1, contentEnd - begin - 1));
        if (close != std::string_view::npos) {
            out += '\'';
        }
        return end;
    }
    if (first == '{' || first == '[') {
        const std::size_t end = compositeEnd(text, begin);
        out += fundamentals::abbreviate(text.substr(begin, end - begin));
        return end;
    }
    if (isStructural(first)) {
        return begin;
    }
    const std::size_t end = bareWordEnd(text, begin);
    out += fundamentals::abbreviate(text.substr(begin, end - begin));
    return end;
}

} // namespace

std::string maskSensitiveValues(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::string_view pendingKey; // the last string or bare word, while only blanks followed it
    std::size_t position = 0;
    while (position < text.size()) {
        const char c = text[position];
        if (isBlank(c)) {
            out += c;
            ++position;
        } else if (c == '=' && !pendingKey.empty()) {
            // A form's pair ("key=value&..."), as a text that is no JSON may quote one.
            out += c;
            ++position;
            const bool sensitive = logging::isSensitiveKey(keyText(pendingKey));
            pendingKey = {};
            if (sensitive) {
                const std::size_t end = std::min(bareWordEnd(text, position), text.find('&', position));
                out += fundamentals::abbreviate(text.substr(position, end - position));
                position = end;
            }
        } else if (c == '&') {
            // Between a form's pairs.
            pendingKey = {};
            out += c;
            ++position;
        } else if (c == '"' || !isStructural(c)) {
            std::size_t end = c == '"' ? stringToken(text, position).end : bareWordEnd(text, position);
            if (c != '"') {
                // A bare word that holds "=" or "&" is a form's key up to it.
                end = std::min(end, text.find_first_of("=&", position + 1));
            }
            pendingKey = text.substr(position, end - position);
            out.append(pendingKey.data(), pendingKey.size());
            position = end;
        } else if (c == ':' && !pendingKey.empty()) {
            out += c;
            ++position;
            const bool sensitive = logging::isSensitiveKey(keyText(pendingKey));
            pendingKey = {};
            if (sensitive) {
                while (position < text.size() && isBlank(text[position])) {
                    out += text[position++];
                }
                position = appendMaskedValue(out, text, position);
            }
        } else {
            pendingKey = {};
            out += c;
            ++position;
        }
    }
    return out;
}


} // namespace holvex::json
