// foundation/windows/Language.h: the language table, its codes and legacy codes.

#include "foundation/windows/Language.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <set>

using namespace holvex::fundamentals::language;
using testing_support::linesAt;

namespace {

TEST(LanguageTest, EveryLanguageRoundTripsThroughItsStandardCode)
{
    std::set<std::string> codes;
    // Covers the indices 0 to 83, while the table has 85 rows; the code of Neutral is checked on
    // its own after the loop.
    for (std::uint8_t index = 0; index <= 83; ++index) {
        const QuvLanguage language = fromLanguageIndex(index);
        // Going to the code and back has to give the same language, which would fail if an earlier
        // row answered to the same code.
        EXPECT_EQ(fromCode(toCode(language)), language) << toCode(language);
        EXPECT_EQ(toLanguageIndex(language), index);
        // insert reports false for a code already in the set, which catches two languages sharing
        // one.
        EXPECT_TRUE(codes.insert(toCode(language)).second) << "duplicate " << toCode(language);
        EXPECT_FALSE(languageInfo(language).englishName.empty());
        EXPECT_FALSE(languageInfo(language).nativeName.empty());
    }
    EXPECT_EQ(languageTable().size(), 85u);
    EXPECT_EQ(toCode(QuvLanguage::Neutral), "en-ZZ");
}

TEST(LanguageTest, CodesResolveWithoutRegardToCaseThenThroughLegacyCodes)
{
    // Case is ignored for both kinds of code, as "EN-us" and "CN" show. Short forms such as "en"
    // are not standard codes and resolve in the second step. Some legacy codes differ from the
    // usual language code, such as "jp" for Japanese, and "*" stands for Neutral.
    const std::vector<std::pair<std::string, QuvLanguage>> cases{
        {"EN-us", QuvLanguage::English},         {"en", QuvLanguage::English},
        {"zh", QuvLanguage::ChineseSimplified},  {"CN", QuvLanguage::ChineseSimplified},
        {"zh_hant", QuvLanguage::ChineseTraditional}, {"*", QuvLanguage::Neutral},
        {"bl", QuvLanguage::Bulgarian},          {"el-gk", QuvLanguage::Greek},
        {"jp", QuvLanguage::Japanese},           {"br", QuvLanguage::PortugueseBrazilian},
        {"sb", QuvLanguage::Serbian},            {"no", QuvLanguage::Norwegian},
        {"es_MX", QuvLanguage::LatinAmericanSpanish}, {"KOK-in", QuvLanguage::Konkani},
    };
    for (const auto& [code, language] : cases) {
        EXPECT_EQ(fromCode(code), language) << code;
    }
}

TEST(LanguageTest, ALegacyMatchIsLoggedAndAnUnknownCodeThrows)
{
    testing_support::LogCapture capture;
    EXPECT_EQ(fromCode("en"), QuvLanguage::English);
    // The fallback is a success, so it is noted at debug level and not as an error. The line
    // quotes the code as it was passed in.
    EXPECT_EQ(linesAt(capture, Poco::Message::PRIO_DEBUG),
              std::vector<std::string>{"Could not find language code 'en' in standard codes. Falling back to legacy."});
    try {
        fromCode("xx-XX");
        FAIL() << "no exception";
    } catch (const UnknownLanguageError& error) {
        EXPECT_EQ(error.message(), "The language code 'xx-XX' is not known.");
    }
    // Same length is part of the comparison: a prefix never matches.
    EXPECT_THROW(fromCode("en-U"), UnknownLanguageError);
    // Empty text is an unknown code like any other and does not fall back to Neutral.
    EXPECT_THROW(fromCode(""), UnknownLanguageError);
}

TEST(LanguageTest, OnlyUsersLanguagesAreAllowed)
{
    testing_support::LogCapture capture;
    EXPECT_EQ(allowedLanguageFromCode("pl-PL").value(), QuvLanguage::Polish);
    // "en-ZZ" is a known code, but it belongs to Neutral, which users may not choose. The unknown
    // "xx-XX" also gives an empty optional, because the exception of fromCode does not leave this
    // method. The two cases can be told apart only in the log.
    EXPECT_FALSE(allowedLanguageFromCode("en-ZZ").hasValue());
    EXPECT_FALSE(allowedLanguageFromCode("xx-XX").hasValue());
    // Names are compared with the English names without regard to case. "NEUTRAL" below is
    // therefore found first and then refused, and its log line uses the table's spelling.
    EXPECT_EQ(allowedLanguageFromName("polish").value(), QuvLanguage::Polish);
    EXPECT_EQ(allowedLanguageFromName("Portuguese (Brazilian)").value(), QuvLanguage::PortugueseBrazilian);
    EXPECT_FALSE(allowedLanguageFromName("Klingon").hasValue());
    EXPECT_FALSE(allowedLanguageFromName("NEUTRAL").hasValue());
    // The four refusals appear in the order of the calls above, and the accepted lookups add no
    // error line.
    EXPECT_EQ(linesAt(capture, Poco::Message::PRIO_ERROR),
              (std::vector<std::string>{"Language 'Neutral' is not allowed.",
                                        "Failed to match the read language code 'xx-XX' to a known language.",
                                        "Unknown language 'Klingon'.", "Language 'Neutral' is not allowed."}));
}

TEST(LanguageTest, IndexConversionsRefuseValuesAboveNone)
{
    // None is 85, one past the last row of the 85-row table, and both conversions accept it. 86 is
    // the first index refused.
    EXPECT_EQ(fromLanguageIndex(85), QuvLanguage::None);
    EXPECT_EQ(toLanguageIndex(QuvLanguage::None), 85);
    try {
        fromLanguageIndex(86);
        FAIL() << "no exception";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Unrecognised QuvLanguage, 86, to enumeration mapping.");
    }
    try {
        // The cast builds a value that no enumerator has, so the conversion has to check the
        // number itself and not rely on the type.
        toLanguageIndex(static_cast<QuvLanguage>(200));
        FAIL() << "no exception";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(),
                     "Unrecognised conversion of the strong enumeration type QuvLanguage(200) to its weak type mapping.");
    }
    // None has no row: asking for it must not read past the table.
    EXPECT_THROW(languageInfo(QuvLanguage::None), std::out_of_range);
}

TEST(LanguageTest, NativeNamesAreWrittenInTheirOwnScript)
{
    // Native names are UTF-16 text, hence the u prefix on the literals.
    EXPECT_EQ(languageInfo(QuvLanguage::Spanish).nativeName, u"Español");
    EXPECT_EQ(languageInfo(QuvLanguage::LatinAmericanSpanish).nativeName, u"Español (AL)");
    EXPECT_EQ(languageInfo(QuvLanguage::ChineseSimplified).nativeName, u"中文(简体)");
    EXPECT_EQ(languageInfo(QuvLanguage::ChineseTraditional).nativeName, u"中文(繁體)");
    // The native name need not resemble the enumerator: Tagalog shows as "Filipino".
    EXPECT_EQ(languageInfo(QuvLanguage::Tagalog).nativeName, u"Filipino");
    // Russian and Macedonian begin with a Latin capital followed by Cyrillic letters.
    EXPECT_EQ(languageInfo(QuvLanguage::Russian).nativeName, u"P\u0443\u0441\u0441\u043a\u0438\u0439");
    // Two code units are enough here: a Latin "M" and then U+0430, the Cyrillic letter that looks
    // like a Latin "a". Retyping the name with look-alike letters would fail this check, though it
    // looks the same on screen.
    EXPECT_EQ(languageInfo(QuvLanguage::Macedonian).nativeName.substr(0, 2), u"M\u0430");
}

} // namespace
