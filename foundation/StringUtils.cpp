/*
 * Converts, compares, cuts and joins UTF-8 text held in standard strings, going through the
 * system's conversion calls for UTF-16 and through Qt where a locale decides the letter case. The
 * two conversions work alike: one call measures, a second strict call fills a buffer of that size,
 * and a failure in either becomes a StringError carrying the system's error code. Prefix and
 * suffix tests stay on raw bytes and fold ASCII only, so no locale affects them. The functions
 * keep no state between calls except the random generator, which callers share under a mutex.
 */
#include "foundation/StringUtils.h"

#include "oslayer/Unicode.h"
#include "oslayer/WinError.h"

#include <QByteArray>
#include <QLocale>
#include <QString>

#include <algorithm>
#include <cctype>
#include <climits>
#include <mutex>
#include <random>
#include <stdexcept>

namespace holvex::fundamentals {

namespace {

// The locale the program started with; equalsIgnoreCase keeps using it when the default changes.
const QLocale startupLocale;

char asciiLower(char character)
{
    return (character >= 'A' && character <= 'Z') ? static_cast<char>(character - 'A' + 'a') : character;
}

QString fromUtf8(std::string_view text)
{
    // The size is passed along because a view need not end in a zero byte.
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

bool equalsAsciiIgnoreCase(std::string_view left, std::string_view right)
{
    // The four-iterator form also compares lengths, so neither view is read past its end. Bytes
    // outside A to Z must match exactly, which includes each byte of a multi-byte character.
    return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                      [](char a, char b) { return asciiLower(a) == asciiLower(b); });
}

} // namespace

StringError::StringError(const std::string& reason)
    : TracedError("Failed performing an operation upon the string: " + reason)
{
}

std::u16string toWideString(std::string_view text)
{
    // A result of 0 counts as failure below, so empty text has to be answered before the system is
    // asked.
    if (text.empty()) {
        return {};
    }
    // The system call takes its lengths as int. No call has been made yet, so the message names
    // the overflow code itself instead of the last error.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        throw StringError(fmt::format("Failed to get the size of the buffer in the string conversion, error {}.",
                                      oslayer::ERROR_ARITHMETIC_OVERFLOW));
    }
    const int inputLength = static_cast<int>(text.size());
    // With no buffer and size 0 the call only returns how many UTF-16 units the text needs.
    const int expected = oslayer::multiByteToWideChar(oslayer::CP_UTF8, 0, text.data(), inputLength, nullptr, 0);
    if (expected == 0) {
        throw StringError(fmt::format("Failed to get the size of the buffer in the string conversion, error {}.",
                                      oslayer::getLastError()));
    }
    std::u16string result(static_cast<std::size_t>(expected), u'\0');
    // The strict flag is set on this call only, so this is where invalid UTF-8 is turned down: the
    // call returns 0 and the text is not converted with replacement characters.
    const int converted = oslayer::multiByteToWideChar(oslayer::CP_UTF8, oslayer::MB_ERR_INVALID_CHARS, text.data(),
                                                       inputLength, result.data(), expected);
    if (converted == 0) {
        throw StringError(fmt::format("Failed to convert the multi-byte string into a wide string, error {}.",
                                      oslayer::getLastError()));
    }
    if (converted != expected) {
        throw StringError(fmt::format("During the multi-byte string conversion the expected number of bytes, {}, "
                                      "does not match the converted number of bytes, {}.",
                                      expected, converted));
    }
    return result;
}

std::string toUtf8String(const std::u16string& text)
{
    if (text.empty()) {
        return {};
    }
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        throw StringError(fmt::format(
            "Failed to get the size of the buffer in the wide string conversion, error {}.",
            oslayer::ERROR_ARITHMETIC_OVERFLOW));
    }
    const int inputLength = static_cast<int>(text.size());
    const int expected = oslayer::wideCharToMultiByte(oslayer::CP_UTF8, 0, text.data(), inputLength, nullptr, 0);
    if (expected == 0) {
        throw StringError(fmt::format(
            "Failed to get the size of the buffer in the wide string conversion, error {}.", oslayer::getLastError()));
    }
    std::string result(static_cast<std::size_t>(expected), '\0');
    // Strict in the same way: an unpaired surrogate fails here. The sizes count bytes, so a single
    // unit such as U+00E9 needs room for two.
    const int converted = oslayer::wideCharToMultiByte(oslayer::CP_UTF8, oslayer::WC_ERR_INVALID_CHARS, text.data(),
                                                       inputLength, result.data(), expected);
    if (converted == 0) {
        throw StringError(fmt::format("Failed to convert the wide string into a multi-byte string, error {}.",
                                      oslayer::getLastError()));
    }
    if (converted != expected) {
        throw StringError(fmt::format("During the wide string conversion the expected number of bytes, {}, "
                                      "does not match the converted number of bytes, {}.",
                                      expected, converted));
    }
    return result;
}

std::string toUtf8String(const char16_t* text)
{
    // Reads up to the first zero unit, whereas the string overload converts embedded zeros too.
    return text == nullptr ? std::string() : toUtf8String(std::u16string(text));
}

unsigned long long toUnsignedLongLong(const std::string& text)
{
    try {
        return std::stoull(text, nullptr, 10);
    } catch (const std::exception& error) {
        // Both no digits and a value out of range end up as a plain std::logic_error, so callers
        // cannot tell them apart by type.
        throw std::logic_error("Failed to convert '" + text + "' to a number: " + error.what());
    }
}

bool equalsIgnoreCase(std::string_view left, std::string_view right)
{
    // Lengths are compared before folding: the Kelvin sign (three bytes) lower-cases to k, yet is
    // unequal to a one-byte "k".
    if (left.size() != right.size()) {
        return false;
    }
    return startupLocale.toLower(fromUtf8(left)) == startupLocale.toLower(fromUtf8(right));
}

std::string toLower(std::string_view text)
{
    return QLocale().toLower(fromUtf8(text)).toStdString();
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equalsAsciiIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool endsWith(std::string_view text, std::string_view suffix)
{
    // The size test must come first, since the subtraction would otherwise wrap around and substr
    // would throw. An empty suffix matches every text.
    return text.size() >= suffix.size() && equalsAsciiIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

std::vector<std::string> split(std::string_view text, char delimiter)
{
    return split(text, std::set<char>{delimiter});
}

std::vector<std::string> split(std::string_view text, const std::set<char>& delimiters)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t position = 0; position < text.size(); ++position) {
        if (delimiters.count(text[position]) != 0) {
            // Equal positions mean an empty piece, which is dropped: ",a,,b" split at commas gives
            // "a" and "b".
            if (position > start) {
                pieces.emplace_back(text.substr(start, position - start));
            }
            start = position + 1;
        }
    }
    // The last piece has no delimiter after it, so the loop leaves it to be added here.
    if (start < text.size()) {
        pieces.emplace_back(text.substr(start));
    }
    return pieces;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string joined;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        // Empty parts still get their separator: "a", "" and "b" joined with "," give "a,,b",
        // which split would turn into two pieces.
        if (index > 0) {
            joined += separator;
        }
        joined += parts[index];
    }
    return joined;
}

std::string join(const std::vector<std::string>& parts)
{
    return join(parts, " ");
}

std::string trim(std::string_view text)
{
    // The cast is needed because std::isspace is undefined for negative values, which bytes above
    // 127 can be where char is signed.
    const auto isSpace = [](char character) { return std::isspace(static_cast<unsigned char>(character)) != 0; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && isSpace(text[end - 1])) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string quote(std::string_view text)
{
    return fmt::format("\"{}\"", text);
}

std::string abbreviate(std::string_view text)
{
    const std::size_t length = text.size();
    if (length < 4) {
        return "...";
    }
    std::size_t kept = 64;
    for (const std::size_t candidate : {2, 4, 8, 16, 32}) {
        // Picks the first candidate whose fourfold exceeds the length, so at most half of the text
        // is shown. For 20 bytes, 8 and 16 are too small and 32 fits, so 8 bytes are kept: four
        // from each end. From 128 bytes on, 64 are kept.
        if (length < 4 * candidate) {
            kept = candidate;
            break;
        }
    }
    const std::size_t half = kept / 2;
    std::string result(text.substr(0, half));
    result += "...";
    result += text.substr(length - half);
    return result;
}

std::string randomCharacters(std::uint8_t count)
{
    if (count == 0) {
        throw error_handling::TracedError("Cannot generate zero random characters.");
    }
    // One generator for the process, seeded once; the mutex keeps concurrent callers from
    // racing on its state.
    static std::mutex generatorMutex;
    static std::mt19937 generator{std::random_device{}()};
    // Both bounds are included, giving the 26 letters.
    std::uniform_int_distribution<int> letter(0, 25);

    std::string result;
    result.reserve(count);
    const std::lock_guard<std::mutex> lock(generatorMutex);
    for (std::uint8_t index = 0; index < count; ++index) {
        result += static_cast<char>('A' + letter(generator));
    }
    return result;
}

void reencodeLocal8Bit(QStringList& texts)
{
    for (QString& text : texts) {
        // Repairs UTF-8 that was decoded with the local code page: under Windows-1252, U+00C3
        // U+00A9 go back to the bytes C3 A9, which read as U+00E9. Characters the code page lacks
        // do not survive the round trip.
        text = QString::fromUtf8(text.toLocal8Bit());
    }
}

} // namespace holvex::fundamentals
