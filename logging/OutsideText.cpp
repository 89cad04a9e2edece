#include "logging/OutsideText.h"

#include <fmt/format.h>

namespace holvex::logging {

namespace {

bool isContinuationByte(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

/// The length of the longest prefix of at most `limit` bytes that does not end inside a UTF-8
/// sequence (a sequence is at most four bytes, so at most three are given back).
std::size_t cutLength(std::string_view text, std::size_t limit)
{
    std::size_t length = limit;
    for (int back = 0; back < 3 && length > 0 && isContinuationByte(text[length]); ++back) {
        --length;
    }
    return isContinuationByte(text[length]) ? limit : length;
}

} // namespace

std::string outsideText(std::string_view text, std::size_t limit)
{
    const bool cut = text.size() > limit;
    const std::string_view kept = cut ? text.substr(0, cutLength(text, limit)) : text;
    std::string result;
    result.reserve(kept.size() + 16);
    for (const char character : kept) {
        const auto byte = static_cast<unsigned char>(character);
        if (byte >= 0x20 && byte != 0x7F) {
            result.push_back(character);
            continue;
        }
        switch (character) {
        case '\n': result += "\\n"; break;
        case '\r': result += "\\r"; break;
        case '\t': result += "\\t"; break;
        default: fmt::format_to(std::back_inserter(result), "\\x{:02x}", byte); break;
        }
    }
    if (cut) {
        fmt::format_to(std::back_inserter(result), "... [cut: {} bytes in all]", text.size());
    }
    return result;
}

} // namespace holvex::logging
