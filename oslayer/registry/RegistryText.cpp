// The registry's text form, which hive files are written in too: writing a tree below a key, and
// parsing the text into key sections with their rights and values.

#include "oslayer/registry/RegistryStore.h"
#include "oslayer/registry/RegistryStoreInternal.h"

#include <cctype>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace oslayer {

using internals::splitComponents;

namespace {

// ---- text ----

bool isControl(unsigned char c)
{
    // The unsigned parameter matters: UTF-8 bytes from 0x80 up count as large values here, not
    // negative ones below 0x20, so text beyond ASCII is written unescaped.
    return c < 0x20 || c == 0x7f;
}

const char hexDigits[] = "0123456789abcdef";

// Writes two digits even for small bytes (0x0a gives "0a"), because the readers take exactly two
// and look for no terminator.
void appendHex(std::string& out, unsigned char byte)
{
    out += hexDigits[byte >> 4];
    out += hexDigits[byte & 0xf];
}

// Escapes one component, not a whole path: a backslash passes through unchanged. "]" must be
// escaped because the parser ends the key at the first one it finds, "%" because it starts an
// escape, and control characters because a raw line break would split the key line.
std::string escapeKeyName(const std::string& name)
{
    std::string result;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '%' || c == ']' || isControl(c)) {
            result += '%';
            appendHex(result, c);
        } else {
            result += ch;
        }
    }
    return result;
}

// The inverse of readQuoted. The result never holds a raw line break, so a value always stays on
// the one line that parseRegistryText reads for it.
std::string quote(const std::string& text)
{
    std::string result = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': result += "\\\""; break;
        case '\\': result += "\\\\"; break;
        case '\n': result += "\\n"; break;
        case '\r': result += "\\r"; break;
        case '\t': result += "\\t"; break;
        default:
            if (isControl(c)) {
                // The escape is always two digits long, so byte 1 followed by the character "2"
                // becomes \x012 and reads back as those same two characters.
                result += "\\x";
                appendHex(result, c);
            } else {
                result += ch;
            }
        }
    }
    result += '"';
    return result;
}

// Takes both cases, though appendHex writes lower case only, so text edited by hand may use
// either. The -1 lets callers tell a bad digit from the digit 0.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/// The byte written as two hex digits at the position, or -1 when they are not there.
int hexByte(const std::string& text, std::size_t position)
{
    // Each index is checked before it is read, so callers may pass a position at or past the end
    // of the text and get -1. For "4f" the result is 4 * 16 + 15 = 79.
    const int high = position < text.size() ? hexValue(text[position]) : -1;
    const int low = position + 1 < text.size() ? hexValue(text[position + 1]) : -1;
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// Being noreturn is part of the contract: callers go on as if the check had passed, and readQuoted
// ends in this call instead of a return.
[[noreturn]] void malformed(std::size_t lineNumber, const std::string& reason)
{
    throw std::invalid_argument("registry text line " + std::to_string(lineNumber) + ": " + reason);
}

// Decodes any byte written as "%" and two digits, not just those escapeKeyName produces, so the
// result may contain a backslash; parseRegistryText checks for that afterwards.
std::string unescapeKeyName(const std::string& text, std::size_t lineNumber)
{
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result += text[i];
            continue;
        }
        const int byte = hexByte(text, i + 1);
        if (byte < 0) {
            malformed(lineNumber, "bad %-escape in key name");
        }
        result += static_cast<char>(byte);
        // Skips the two digits; the loop's own increment steps over the "%".
        i += 2;
    }
    return result;
}

/// Reads a quoted text starting at position (the opening quote); moves position past the closing one.
std::string readQuoted(const std::string& line, std::size_t& position, std::size_t lineNumber)
{
    if (position >= line.size() || line[position] != '"') {
        malformed(lineNumber, "expected '\"'");
    }
    std::string result;
    for (std::size_t i = position + 1; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            // The position moves only here, on success, and lands just after the quote so that the
            // caller can check what follows.
            position = i + 1;
            return result;
        }
        if (c != '\\') {
            result += c;
            continue;
        }
        // A backslash as the last character has nothing to escape, so it is reported as
        // unterminated text.
        if (++i >= line.size()) {
            break;
        }
        switch (line[i]) {
        case '"': result += '"'; break;
        case '\\': result += '\\'; break;
        case 'n': result += '\n'; break;
        case 'r': result += '\r'; break;
        case 't': result += '\t'; break;
        case 'x': {
            const int byte = hexByte(line, i + 1);
            if (byte < 0) {
                malformed(lineNumber, "bad \\x escape");
            }
            result += static_cast<char>(byte);
            i += 2;
            break;
        }
        default: malformed(lineNumber, std::string("unknown escape \\") + line[i]);
        }
    }
    malformed(lineNumber, "unterminated text");
}

// Turns the whole text into a number no greater than maximum, or throws through malformed; nothing
// is clamped or cut short.
std::uint64_t parseNumber(const std::string& text, std::uint64_t maximum, std::size_t lineNumber)
{
    // strtoull would itself skip leading blanks and accept a sign, turning "-1" into the largest
    // value, so these are refused first.
    if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0]))) {
        malformed(lineNumber, "bad number '" + text + "'");
    }
    // Decimal, or hexadecimal after "0x"; a leading zero does not make the number octal.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // Repeats the guard for what follows "0x", where strtoull would again accept a sign or a
    // blank, as in "0x-5". The digits are not empty here: the hexadecimal case needs more than two
    // characters.
    if (!std::isxdigit(static_cast<unsigned char>(digits[0]))) {
        malformed(lineNumber, "bad number '" + text + "'");
    }
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good number look bad.
    errno = 0;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
    // A stop before the end means a stray character: "12ab" without "0x" is read as decimal, halts
    // at "a" and is refused.
    if (errno != 0 || end == nullptr || *end != '\0' || number > maximum) {
        malformed(lineNumber, "bad number '" + text + "'");
    }
    return number;
}

// Expects a line that is not empty and starts with a quote or "@", which parseRegistryText has
// checked. "@" leaves the name empty, which marks the key's default value.
RegistryValue parseValueLine(const std::string& line, std::size_t lineNumber)
{
    RegistryValue value;
    std::size_t position = 0;
    if (line[0] == '@') {
        position = 1;
    } else {
        value.name = readQuoted(line, position, lineNumber);
    }
    if (position >= line.size() || line[position] != '=') {
        malformed(lineNumber, "expected '=' after the value name");
    }
    // The search starts after the name, so colons in the name or the data do no harm. In
    // "a:b"=sz:"c:d" the equals sign is at 5 and the colon found is at 8, which gives the
    // two-character type sz.
    const std::size_t colon = line.find(':', position + 1);
    if (colon == std::string::npos) {
        malformed(lineNumber, "expected '<type>:' after '='");
    }
    const std::string type = line.substr(position + 1, colon - position - 1);
    const std::string data = line.substr(colon + 1);
    if (type == "sz" || type == "expand_sz") {
        // Reads from the line itself, not from data, because readQuoted reports where it stopped
        // and that must be the line's end; even a trailing blank is refused.
        std::size_t at = colon + 1;
        value.type = type == "sz" ? RegistryValueType::String : RegistryValueType::ExpandString;
        value.text = readQuoted(line, at, lineNumber);
        if (at != line.size()) {
            malformed(lineNumber, "text after the closing quote");
        }
    } else if (type == "dword") {
        value.type = RegistryValueType::DWord;
        // The limit makes 4294967295 the largest accepted value; 4294967296 is malformed rather
        // than wrapped to 0.
        value.number = parseNumber(data, 0xffffffffULL, lineNumber);
    } else if (type == "qword") {
        value.type = RegistryValueType::QWord;
        value.number = parseNumber(data, ~0ULL, lineNumber);
    } else if (type == "binary") {
        value.type = RegistryValueType::Binary;
        // With an even length each step below has a full pair, so 0a0bff gives the bytes 10, 11
        // and 255. Empty data is valid and gives no bytes.
        if (data.size() % 2 != 0) {
            malformed(lineNumber, "odd number of hex digits");
        }
        for (std::size_t i = 0; i < data.size(); i += 2) {
            const int byte = hexByte(data, i);
            if (byte < 0) {
                malformed(lineNumber, "bad hex digit");
            }
            value.bytes.push_back(static_cast<std::uint8_t>(byte));
        }
    } else {
        malformed(lineNumber, "unknown value type '" + type + "'");
    }
    return value;
}

std::string formatValue(const RegistryValue& value)
{
    // A value really named "@" is written in quotes, so it cannot be confused with the default
    // value.
    std::string line = value.name.empty() ? "@" : quote(value.name);
    line += '=';
    switch (value.type) {
    case RegistryValueType::String: line += "sz:" + quote(value.text); break;
    case RegistryValueType::ExpandString: line += "expand_sz:" + quote(value.text); break;
    // Only the low 32 bits count for this type. Masking keeps the output within the limit
    // parseValueLine sets: a stored 4294967301 is written as 5.
    case RegistryValueType::DWord: line += "dword:" + std::to_string(value.number & 0xffffffffULL); break;
    case RegistryValueType::QWord: line += "qword:" + std::to_string(value.number); break;
    case RegistryValueType::Binary:
    case RegistryValueType::None:
        line += "binary:";
        for (const std::uint8_t byte : value.bytes) {
            appendHex(line, byte);
        }
        break;
    }
    return line;
}

/// Writes the key and everything below it, parents before children and siblings in their order,
/// walking with a list of its own rather than the call stack.
void formatTree(const std::string& keyText, const RegistryKeyNode& top, std::string& out)
{
    // Holds keys still to be written, each with its full, already escaped path. The node pointers
    // refer into the caller's tree, which must not change during the walk.
    std::vector<std::pair<std::string, const RegistryKeyNode*>> pending{{keyText, &top}};
    while (!pending.empty()) {
        // The entry is moved out before the pop, since the pop destroys it and the pushes below
        // may reallocate the list.
        auto [text, node] = std::move(pending.back());
        pending.pop_back();
        // Puts a blank line between sections but none before the first, which relies on the caller
        // passing an empty string.
        if (!out.empty()) {
            out += '\n';
        }
        out += '[' + text + ']';
        if (node->access) {
            out += std::string(" access=") + accessName(*node->access);
        }
        out += '\n';
        for (const auto& value : node->values) {
            out += formatValue(value) + '\n';
        }
        // The last entry is taken first, so children are pushed in reverse. With subkeys A
        // (holding A1) and B, the order written is the key, A, A1, B.
        for (auto child = node->subKeys.rbegin(); child != node->subKeys.rend(); ++child) {
            pending.emplace_back(text + '\\' + escapeKeyName(child->name), &*child);
        }
    }
}

} // namespace

// ---- text ----

std::string formatRegistryTree(const RegistryPath& key, const RegistryKeyNode& node)
{
    // The heading comes from the given path alone; the name stored in the top node is not used.
    // Components are escaped one by one so that the separating backslashes stay plain.
    std::string keyText = hiveName(key.hive);
    for (const auto& component : splitComponents(key.subKey)) {
        keyText += '\\' + escapeKeyName(component);
    }
    std::string out;
    formatTree(keyText, node, out);
    return out;
}

// Sections come back in text order, one for each key line; a key named twice gives two sections,
// and neither missing parents nor depth are looked at here.
std::vector<RegistrySection> parseRegistryText(const std::string& text)
{
    std::vector<RegistrySection> sections;
    std::istringstream lines(text);
    std::string line;
    std::size_t lineNumber = 0;
    while (std::getline(lines, line)) {
        ++lineNumber;
        // Accepts lines ending in CR LF. No data is lost, as a carriage return inside a name or
        // text is written escaped.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == ';') {
            continue;
        }
        line = line.substr(first);
        if (line[0] == '[') {
            const std::size_t close = line.find(']');
            if (close == std::string::npos) {
                malformed(lineNumber, "missing ']'");
            }
            const std::string rawPath = line.substr(1, close - 1);
            std::string rest = line.substr(close + 1);
            // For a blank rest the search finds nothing and the erase clears the string; the next
            // line then erases from 0, which is harmless on an empty string.
            rest.erase(0, rest.find_first_not_of(" \t"));
            rest.erase(rest.find_last_not_of(" \t") + 1);
            RegistrySection section;
            // The path is split while still escaped, and each component is decoded afterwards.
            std::vector<std::string> raw = splitComponents(rawPath);
            if (raw.empty()) {
                malformed(lineNumber, "empty key path");
            }
            const auto hive = hiveFromName(raw.front());
            if (!hive) {
                malformed(lineNumber, "unknown hive '" + raw.front() + "'");
            }
            section.key.hive = *hive;
            for (std::size_t i = 1; i < raw.size(); ++i) {
                const std::string name = unescapeKeyName(raw[i], lineNumber);
                // A decoded backslash (from %5c) would look like a separator once joined into
                // subKey and name a different key, so it is refused, as is an empty component.
                if (name.empty() || name.find('\\') != std::string::npos) {
                    malformed(lineNumber, "bad key name");
                }
                // Component 0 is the hive, so the separator starts with the second name:
                // HKLM\SOFTWARE\QuvCorp gives the subkey SOFTWARE\QuvCorp.
                section.key.subKey += (i > 1 ? "\\" : "") + name;
            }
            if (!rest.empty()) {
                if (rest.rfind("access=", 0) != 0) {
                    malformed(lineNumber, "unexpected text after the key: '" + rest + "'");
                }
                section.access = accessFromName(rest.substr(7));
                if (!section.access) {
                    malformed(lineNumber, "unknown access '" + rest.substr(7) + "'");
                }
            }
            sections.push_back(std::move(section));
        } else if (line[0] == '"' || line[0] == '@') {
            if (sections.empty()) {
                malformed(lineNumber, "value before any key");
            }
            // A value belongs to the nearest key line above it, so moving lines in the text moves
            // values between keys.
            sections.back().values.push_back(parseValueLine(line, lineNumber));
        } else {
            malformed(lineNumber, "expected '[', '\"', '@' or ';'");
        }
    }
    return sections;
}

} // namespace oslayer
