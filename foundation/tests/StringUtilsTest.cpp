// foundation/StringUtils.h: text conversions, comparisons, numbers and pieces of text.

#include "foundation/StringUtils.h"

#include "foundation/windows/InteractiveUser.h"

#include "oslayer/WinError.h"

#include <QLocale>
#include <QTextCodec>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace holvex::fundamentals;
using holvex::error_handling::TracedError;

namespace {

/// The message of the StringError that `action` throws; fails the test when it throws none.
template <typename Action>
std::string stringErrorMessage(Action action)
{
    try {
        action();
    } catch (const StringError& error) {
        return error.message();
    }
    // Reached when the action returns normally. The failure has to be a non-fatal one, because a
    // fatal assertion cannot be used in a function that returns a value.
    ADD_FAILURE() << "no StringError";
    return {};
}

} // namespace

TEST(TextConversion, RoundTripsTextOfEveryEncodedLength)
{
    // One character for each UTF-8 length from one to four bytes: a, é, € and U+1F600. The ten
    // bytes become five UTF-16 units, since the last character needs the surrogate pair D83D DE00.
    const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::u16string utf16 = {u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00};
    EXPECT_EQ(toWideString(utf8), utf16);
    // The view ends after é with no terminator behind it, so the conversion has to go by the
    // view's length; reading on would run into the bytes of the euro sign.
    EXPECT_EQ(toWideString(std::string_view(utf8).substr(0, 3)), std::u16string({u'a', 0x00E9}));
    EXPECT_EQ(toUtf8String(utf16), utf8);
    EXPECT_EQ(toUtf8String(utf16.c_str()), utf8);
    // Embedded NULs are text like any other.
    EXPECT_EQ(toWideString(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
}

TEST(TextConversion, EmptyInGivesEmptyOut)
{
    // Clears the last error first, so that the check at the end shows whether any of the empty
    // conversions set it.
    oslayer::setLastError(oslayer::ERROR_SUCCESS);
    EXPECT_EQ(toWideString(""), u"");
    EXPECT_EQ(toUtf8String(std::u16string()), "");
    // The cast selects the pointer overload, for which null counts as empty text.
    EXPECT_EQ(toUtf8String(static_cast<const char16_t*>(nullptr)), "");
    EXPECT_EQ(oslayer::getLastError(), oslayer::ERROR_SUCCESS);
}

TEST(TextConversion, InvalidUtf8FailsWithTheSystemError)
{
    const std::string expected = "Failed performing an operation upon the string: Failed to convert the multi-byte "
                                 "string into a wide string, error 1113.";
    // Four ways to be malformed: a lead byte without its continuation byte, an overlong form of
    // '/', the encoded surrogate U+D800, and a three-byte sequence cut off after two bytes. The
    // second sample also shows that valid text in front does not save the rest.
    for (const std::string bytes : {"\xC3\x28", "ok\xC0\xAF", "\xED\xA0\x80", "\xE2\x82"}) {
        EXPECT_EQ(stringErrorMessage([&] { toWideString(bytes); }), expected);
        // The code is read after the exception was built, thrown and caught, so none of those
        // steps may overwrite the last error.
        EXPECT_EQ(oslayer::getLastError(), oslayer::ERROR_NO_UNICODE_TRANSLATION);
    }
}

TEST(TextConversion, UnpairedSurrogateFailsWithTheSystemError)
{
    const std::string expected = "Failed performing an operation upon the string: Failed to convert the wide "
                                 "string into a multi-byte string, error 1113.";
    // A high surrogate with nothing after it, and a low surrogate with no high one before it.
    for (const std::u16string& units : {std::u16string{0xD800}, std::u16string{u'a', 0xDC00, u'b'}}) {
        EXPECT_EQ(stringErrorMessage([&] { toUtf8String(units); }), expected);
        EXPECT_EQ(oslayer::getLastError(), oslayer::ERROR_NO_UNICODE_TRANSLATION);
    }
}

TEST(TextConversion, StringErrorReportStartsWithItsMessage)
{
    try {
        toWideString("\xC3\x28");
        FAIL() << "no error";
    } catch (const TracedError& error) {
        // rfind with position 0 can match only at the very start, so a result of 0 means "starts
        // with". The rest of the report is the stack, which is not compared here.
        EXPECT_EQ(std::string(error.what()).rfind("Error Message: Failed performing an operation upon the string: "
                                                  "Failed to convert the multi-byte string into a wide string, "
                                                  "error 1113.\n",
                                                  0),
                  0u);
    }
}

// The interactive user's conversion for log lines, over the same conversions.
TEST(WideToUtf8, ConvertsNonAsciiText)
{
    using holvex::operating_system::wideToUtf8;
    // The literal is broken before the e because a hex escape swallows every hex digit that
    // follows: \x9Fe would be read as a single escape.
    EXPECT_EQ(wideToUtf8(u"Gr\u00FC\u00DFe \U0001F600"), "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
    EXPECT_EQ(wideToUtf8(u""), "");
}

TEST(Numbers, ToUnsignedLongLongParsesLikeTheStandardLibrary)
{
    // Parsing stops at the first character that is no digit and skips leading white space, so junk
    // after a number is accepted. The last sample is 2^64 - 1, the largest value that fits.
    EXPECT_EQ(toUnsignedLongLong("12x"), 12u);
    EXPECT_EQ(toUnsignedLongLong("  42"), 42u);
    EXPECT_EQ(toUnsignedLongLong("18446744073709551615"), 18446744073709551615ull);

    const struct {
        const char* text;
    } refused[] = {{"x"}, {""}, {"18446744073709551616"}};
    // No digits, no text at all, and one more than the largest value. std::stoull reports the
    // first two as invalid_argument and the third as out_of_range; logic_error is the base of
    // both, so one handler serves all the samples.
    for (const auto& sample : refused) {
        try {
            toUnsignedLongLong(sample.text);
            ADD_FAILURE() << sample.text << " was accepted";
        } catch (const std::logic_error& error) {
            EXPECT_EQ(std::string(error.what()), "Failed to convert '" + std::string(sample.text) + "' to a number: stoull");
        }
    }
}

TEST(Comparison, EqualsIgnoreCase)
{
    EXPECT_TRUE(equalsIgnoreCase("Ab", "aB"));
    EXPECT_TRUE(equalsIgnoreCase("\xC3\x84rger", "\xC3\xA4RGER")); // Ärger, äRGER
    EXPECT_FALSE(equalsIgnoreCase("ab", "ac"));
    EXPECT_TRUE(equalsIgnoreCase("", ""));

    // The Kelvin sign (3 bytes) lower-cases to k (1 byte): equal lower forms, different lengths.
    const std::string kelvin = "\xE2\x84\xAA";
    ASSERT_EQ(toLower(kelvin), "k");
    EXPECT_FALSE(equalsIgnoreCase(kelvin, "k"));
}

TEST(Comparison, EqualsIgnoreCaseKeepsTheStartupLocale)
{
    // Turkish lower-cases I to a dotless i; the comparison keeps the locale the program started with.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::Turkish, QLocale::Turkey));
    const std::string turkishLower = toLower("I");
    const bool equal = equalsIgnoreCase("I", "i");
    // The default locale belongs to the whole process, so it is put back before any check and
    // later tests do not run under Turkish rules.
    QLocale::setDefault(previous);

    EXPECT_EQ(turkishLower, "\xC4\xB1");
    EXPECT_TRUE(equal);
}

TEST(Comparison, StartsWithAndEndsWithFoldAsciiOnly)
{
    // The two flags are the expected results for the start and the end. A part longer than the
    // text matches neither, an empty part matches both, and Ü and ü differ in their second byte
    // (9C against BC), which folding of ASCII letters leaves alone.
    const struct {
        const char* text;
        const char* part;
        bool starts;
        bool ends;
    } cases[] = {
        {"C:\\Games\\App.EXE", "app.exe", false, true},
        {"C:\\Games\\App.EXE", "c:\\games", true, false},
        {"\xC3\x9C" "ber", "\xC3\xBC" "ber", false, false}, // Über / über
        {"ab", "abc", false, false},
        {"abc", "", true, true},
        {"ABC", "abc", true, true},
    };
    for (const auto& sample : cases) {
        EXPECT_EQ(startsWith(sample.text, sample.part), sample.starts) << sample.text << " / " << sample.part;
        EXPECT_EQ(endsWith(sample.text, sample.part), sample.ends) << sample.text << " / " << sample.part;
    }
}

TEST(Pieces, SplitDropsEmptyPieces)
{
    using Pieces = std::vector<std::string>;
    EXPECT_EQ(split("a..b", '.'), (Pieces{"a", "b"}));
    // A lone separator gives no pieces at all, rather than the two empty ones on either side of
    // it.
    EXPECT_EQ(split(".", '.'), Pieces{});
    EXPECT_EQ(split("", '.'), Pieces{});
    EXPECT_EQ(split(".a.", '.'), Pieces{"a"});
    EXPECT_EQ(split("abc", '.'), Pieces{"abc"});
    // Each character of the set separates on its own. Between b and c a space and a comma meet,
    // and the empty piece between them is dropped.
    EXPECT_EQ(split("a, b ,c", std::set<char>{',', ' '}), (Pieces{"a", "b", "c"}));
}

TEST(Pieces, JoinTrimAndQuote)
{
    EXPECT_EQ(join({}, ", "), "");
    EXPECT_EQ(join({"a"}, ", "), "a");
    // Unlike split, join keeps empty elements, so splitting this result again at commas and spaces
    // would give two pieces and not three.
    EXPECT_EQ(join({"a", "", "c"}, ", "), "a, , c");
    // Without a separator argument the pieces are joined by one space.
    EXPECT_EQ(join({"a", "b"}), "a b");

    // White space goes from both ends only; the space between a and b stays.
    EXPECT_EQ(trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim(""), "");

    // quote only wraps the text: a quotation mark inside it passes through unescaped.
    EXPECT_EQ(quote("a\"b"), "\"a\"b\"");
    EXPECT_EQ(quote(""), "\"\"");
}

TEST(Abbreviate, KeepsMoreOfLongerTexts)
{
    // Each length on both sides of a step of the table; a text of distinct bytes shows which
    // bytes are kept.
    const struct {
        // The second number counts the bytes kept at each end, not in total. In these samples it
        // is a quarter of the largest power of two that fits in the length, at most 32: length 40
        // gives 32 / 4 = 8, and length 1000 stays at 32.
        std::size_t length;
        std::size_t kept;
    } cases[] = {{4, 1},   {7, 1},   {8, 2},    {15, 2},   {16, 4},   {31, 4},
                 {32, 8},  {40, 8},  {63, 8},   {64, 16},  {127, 16}, {128, 32}, {1000, 32}};
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (const auto& sample : cases) {
        std::string text;
        for (std::size_t index = 0; index < sample.length; ++index) {
            text += alphabet[index % alphabet.size()];
        }
        EXPECT_EQ(abbreviate(text), text.substr(0, sample.kept) + "..." + text.substr(sample.length - sample.kept))
            << sample.length;
    }
    EXPECT_EQ(abbreviate("abcd"), "a...d");
    for (const char* shortText : {"", "a", "abc"}) {
        // Below four bytes nothing of the text is kept, so "abc" turns into the bare dots and the
        // result may be longer than the input.
        EXPECT_EQ(abbreviate(shortText), "...") << shortText;
    }
}

TEST(RandomCharacters, GivesUpperCaseLettersOnly)
{
    EXPECT_EQ(randomCharacters(8).size(), 8u);

    std::set<char> seen;
    for (int round = 0; round < 4; ++round) {
        const std::string letters = randomCharacters(255);
        ASSERT_EQ(letters.size(), 255u);
        for (const char letter : letters) {
            ASSERT_TRUE(letter >= 'A' && letter <= 'Z') << letter;
            seen.insert(letter);
        }
    }
    EXPECT_EQ(seen.size(), 26u); // 1020 draws miss a letter with a chance of about 1e-16
}

TEST(RandomCharacters, RefusesZero)
{
    try {
        randomCharacters(0);
        FAIL() << "no error";
    } catch (const TracedError& error) {
        EXPECT_EQ(error.message(), "Cannot generate zero random characters.");
    }
}

TEST(QtText, ReencodeLocal8BitReadsTheLocalBytesAsUtf8)
{
    // The locale codec is shared by the whole process, so it is remembered here and restored
    // before the checks.
    QTextCodec* const previous = QTextCodec::codecForLocale();
    QStringList texts = {QString::fromUtf8("plain"), QString::fromUtf8("\xC3\xA9t\xC3\xA9")};

    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    // The function rewrites the list in place, so each codec gets a copy and the original stays as
    // the reference.
    QStringList unchanged = texts;
    reencodeLocal8Bit(unchanged);

    // In Latin-1, é is the single byte E9, which is no UTF-8.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
    QStringList latin = texts;
    reencodeLocal8Bit(latin);
    QTextCodec::setCodecForLocale(previous);

    EXPECT_EQ(unchanged, texts);
    EXPECT_EQ(latin[0], QString("plain"));
    // Each E9 byte is invalid as UTF-8 and is replaced by U+FFFD, whose bytes are EF BF BD; the t
    // between them is ASCII and survives.
    EXPECT_EQ(latin[1], QString::fromUtf8("\xEF\xBF\xBDt\xEF\xBF\xBD"));
}

TEST(QtText, QStringListFormatter)
{
    EXPECT_EQ(fmt::format("{}", QStringList{"a", "b"}), "'a', 'b'");
    // The outer quotes are written even when there is nothing to join.
    EXPECT_EQ(fmt::format("{}", QStringList{}), "''");
    EXPECT_EQ(fmt::format("{}", QStringList{QString::fromUtf8("\xC3\xA9")}), "'\xC3\xA9'");
    // Width and alignment apply to the finished text: 'a' with its quotes takes three columns, so
    // a width of 6 puts three spaces in front.
    EXPECT_EQ(fmt::format("{:>6}", QStringList{"a"}), "   'a'");
}
