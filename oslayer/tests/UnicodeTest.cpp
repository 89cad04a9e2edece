// oslayer/Unicode.h: UTF-8 and UTF-16 conversions and invalid text.

#include "oslayer/Unicode.h"
#include "oslayer/WinError.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace oslayer;

namespace {

struct WideResult {
    int returned;
    ErrorCode error;
    std::u16string text;
};

/// Size query, then conversion into a buffer of exactly that size, as the callers do it.
WideResult toWide(const std::string& bytes, std::uint32_t flags)
{
    setLastError(ERROR_SUCCESS);
    const int size = multiByteToWideChar(CP_UTF8, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (size == 0) {
        return {0, getLastError(), {}};
    }
    std::u16string buffer(static_cast<std::size_t>(size), u'\0');
    const int written = multiByteToWideChar(CP_UTF8, flags, bytes.data(), static_cast<int>(bytes.size()),
                                            buffer.data(), size);
    return {written, getLastError(), buffer};
}

struct NarrowResult {
    int returned;
    ErrorCode error;
    std::string text;
};

NarrowResult toNarrow(const std::u16string& units, std::uint32_t flags)
{
    setLastError(ERROR_SUCCESS);
    const int size = wideCharToMultiByte(CP_UTF8, flags, units.data(), static_cast<int>(units.size()), nullptr, 0);
    if (size == 0) {
        return {0, getLastError(), {}};
    }
    std::string buffer(static_cast<std::size_t>(size), '\0');
    const int written = wideCharToMultiByte(CP_UTF8, flags, units.data(), static_cast<int>(units.size()),
                                            buffer.data(), size);
    return {written, getLastError(), buffer};
}

} // namespace

TEST(Unicode, ConvertsEveryEncodedLengthBothWays)
{
    // 1-, 2-, 3- and 4-byte sequences; the last is a surrogate pair in UTF-16.
    const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::u16string utf16 = {u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00};

    const WideResult wide = toWide(utf8, MB_ERR_INVALID_CHARS);
    EXPECT_EQ(wide.returned, 5);
    EXPECT_EQ(wide.text, utf16);

    const NarrowResult narrow = toNarrow(utf16, WC_ERR_INVALID_CHARS);
    EXPECT_EQ(narrow.returned, 10);
    EXPECT_EQ(narrow.text, utf8);
}

TEST(Unicode, BoundaryCodePointsAreAccepted)
{
    // U+007F, U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+FFFF, U+10000, U+10FFFF.
    const std::string utf8 = "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
                             "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF";
    const std::u16string utf16 = {0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0xD800, 0xDC00, 0xDBFF, 0xDFFF};
    EXPECT_EQ(toWide(utf8, MB_ERR_INVALID_CHARS).text, utf16);
    EXPECT_EQ(toNarrow(utf16, WC_ERR_INVALID_CHARS).text, utf8);
}

struct InvalidUtf8Case {
    const char* name;
    std::string bytes;
    std::u16string replaced; // without the reject flag
};

void PrintTo(const InvalidUtf8Case& sample, std::ostream* stream)
{
    *stream << sample.name;
}

class InvalidUtf8 : public ::testing::TestWithParam<InvalidUtf8Case> {};

TEST_P(InvalidUtf8, IsRejectedWithTheFlagAndReplacedWithout)
{
    const InvalidUtf8Case& sample = GetParam();

    const WideResult rejected = toWide(sample.bytes, MB_ERR_INVALID_CHARS);
    EXPECT_EQ(rejected.returned, 0);
    EXPECT_EQ(rejected.error, ERROR_NO_UNICODE_TRANSLATION);

    const WideResult replaced = toWide(sample.bytes, 0);
    EXPECT_EQ(replaced.returned, static_cast<int>(sample.replaced.size()));
    EXPECT_EQ(replaced.text, sample.replaced);
}

INSTANTIATE_TEST_SUITE_P(
    Unicode, InvalidUtf8,
    ::testing::Values(InvalidUtf8Case{"BadContinuation", "\xC3\x28", {0xFFFD, u'('}},
                      InvalidUtf8Case{"LoneContinuation", "a\x80", {u'a', 0xFFFD}},
                      InvalidUtf8Case{"TruncatedAtEnd", "\xE2\x82", {0xFFFD}},
                      InvalidUtf8Case{"TruncatedBeforeAscii", "\xF0\x9F\x98z", {0xFFFD, u'z'}},
                      InvalidUtf8Case{"OverlongTwoBytes", "\xC0\xAF", {0xFFFD, 0xFFFD}},
                      InvalidUtf8Case{"OverlongThreeBytes", "\xE0\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD}},
                      InvalidUtf8Case{"EncodedSurrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
                      InvalidUtf8Case{"AboveMaximum", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
                      InvalidUtf8Case{"NeverValidByte", "\xFF", {0xFFFD}}),
    [](const ::testing::TestParamInfo<InvalidUtf8Case>& info) { return std::string(info.param.name); });

struct InvalidUtf16Case {
    const char* name;
    std::u16string units;
    std::string replaced;
};

void PrintTo(const InvalidUtf16Case& sample, std::ostream* stream)
{
    *stream << sample.name;
}

class InvalidUtf16 : public ::testing::TestWithParam<InvalidUtf16Case> {};

TEST_P(InvalidUtf16, UnpairedSurrogatesAreRejectedWithTheFlagAndReplacedWithout)
{
    const InvalidUtf16Case& sample = GetParam();

    const NarrowResult rejected = toNarrow(sample.units, WC_ERR_INVALID_CHARS);
    EXPECT_EQ(rejected.returned, 0);
    EXPECT_EQ(rejected.error, ERROR_NO_UNICODE_TRANSLATION);

    const NarrowResult replaced = toNarrow(sample.units, 0);
    EXPECT_EQ(replaced.text, sample.replaced);
}

INSTANTIATE_TEST_SUITE_P(
    Unicode, InvalidUtf16,
    ::testing::Values(InvalidUtf16Case{"HighThenLetter", {0xD800, u'a'}, "\xEF\xBF\xBD" "a"},
                      InvalidUtf16Case{"HighAtEnd", {u'a', 0xDBFF}, "a\xEF\xBF\xBD"},
                      InvalidUtf16Case{"LoneLow", {0xDC00}, "\xEF\xBF\xBD"},
                      InvalidUtf16Case{"ReversedPair", {0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const ::testing::TestParamInfo<InvalidUtf16Case>& info) { return std::string(info.param.name); });

TEST(Unicode, MinusOneConvertsTheTerminatorToo)
{
    char16_t wide[8] = {};
    EXPECT_EQ(multiByteToWideChar(CP_UTF8, 0, "ab", -1, nullptr, 0), 3);
    EXPECT_EQ(multiByteToWideChar(CP_UTF8, 0, "ab", -1, wide, 8), 3);
    EXPECT_EQ(std::u16string(wide, 3), std::u16string(u"ab\0", 3));

    char narrow[8] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(wideCharToMultiByte(CP_UTF8, 0, u"\u00e9", -1, narrow, 8), 3);
    EXPECT_EQ(std::string(narrow, 3), std::string("\xC3\xA9\0", 3));
}

TEST(Unicode, CallErrorsFailWithTheirLastError)
{
    char16_t wide[4] = {};
    char narrow[4] = {};
    struct Case {
        const char* what;
        std::function<int()> call;
        ErrorCode expected;
    };
    const std::vector<Case> cases = {
        {"wide output too small", [&] { return multiByteToWideChar(CP_UTF8, 0, "abcde", 5, wide, 4); },
         ERROR_INSUFFICIENT_BUFFER},
        {"narrow output too small", [&] { return wideCharToMultiByte(CP_UTF8, 0, u"\u20ac\u20ac", 2, narrow, 4); },
         ERROR_INSUFFICIENT_BUFFER},
        {"other code page", [&] { return multiByteToWideChar(1252, 0, "a", 1, wide, 4); }, ERROR_INVALID_PARAMETER},
        {"input length 0", [&] { return multiByteToWideChar(CP_UTF8, 0, "a", 0, wide, 4); }, ERROR_INVALID_PARAMETER},
        {"input length -2", [&] { return multiByteToWideChar(CP_UTF8, 0, "a", -2, wide, 4); }, ERROR_INVALID_PARAMETER},
        {"null input", [&] { return wideCharToMultiByte(CP_UTF8, 0, nullptr, 1, narrow, 4); }, ERROR_INVALID_PARAMETER},
        {"null output with a length", [&] { return multiByteToWideChar(CP_UTF8, 0, "a", 1, nullptr, 4); },
         ERROR_INVALID_PARAMETER},
        {"flag of the other direction", [&] { return multiByteToWideChar(CP_UTF8, WC_ERR_INVALID_CHARS, "a", 1, wide, 4); },
         ERROR_INVALID_FLAGS},
        {"wide flag of the other direction",
         [&] { return wideCharToMultiByte(CP_UTF8, MB_ERR_INVALID_CHARS, u"a", 1, narrow, 4); }, ERROR_INVALID_FLAGS},
    };
    for (const Case& sample : cases) {
        setLastError(ERROR_SUCCESS);
        EXPECT_EQ(sample.call(), 0) << sample.what;
        EXPECT_EQ(getLastError(), sample.expected) << sample.what;
    }
}
