// oslayer/system/NationalLanguage.h: the locale table, interface language and locale facts.

#include "oslayer/system/NationalLanguage.h"
#include "oslayer/registry/RegistryStore.h"
#include "oslayer/seeds/LanguageSeeds.h"
#include "oslayer/seeds/RegistrySeeds.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace oslayer;

namespace {

// Checks the locale table and the three things built on it: the interface language, the facts
// about a locale, and seeded failures of those facts. Seeds arrive through the tool, the registry
// or direct calls, and the getters must reflect each change at once. The fixture gives its tests a
// temporary machine root, which GoogleTest builds anew for each test, so no language or failure
// carries over. The host test works without that root and takes the language from the locale
// variables.
class NationalLanguageTest : public ::testing::Test {
protected:
    testing_support::TemporaryMachineRoot root;
};

TEST(LocaleTableTest, IdentifiersAreOrderedAndUniqueAndEveryNameResolvesToItsRow)
{
    const auto& table = knownLocales();
    // is_sorted lets equal neighbours pass; a repeated identifier is caught by the address check
    // below, since one lookup can't return both rows.
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                               [](const LocaleFacts& a, const LocaleFacts& b) { return a.id < b.id; }));
    std::set<std::string> names;
    for (const auto& facts : table) {
        EXPECT_TRUE(names.insert(facts.name).second) << facts.name;
        // Compares addresses, so the lookup must return the table's own row and not an equal copy.
        ASSERT_EQ(findLocale(static_cast<Lcid>(facts.id)), &facts) << facts.name;
        ASSERT_EQ(findLocale(std::string(facts.name)), &facts) << facts.name;
        const std::string scripts = facts.scripts;
        // A script entry is four letters and a semicolon, so "Hani;Hant;" has 10 characters and
        // any valid list is a multiple of 5.
        EXPECT_EQ(scripts.size() % 5, 0u) << facts.name;
        EXPECT_EQ(scripts.back(), ';') << facts.name;
    }
    // Names match without regard to case: "ES-ar" finds es-AR.
    EXPECT_EQ(findLocale(std::string("ES-ar"))->id, 0x2C0A);
    EXPECT_EQ(findLocale(std::string("xx-YY")), nullptr);
    EXPECT_EQ(findLocale(Lcid{0x00010409}), nullptr) << "a sort order this machine does not have";
}

TEST_F(NationalLanguageTest, TheSeededInterfaceLanguageIsAnsweredAndEnglishWithoutOne)
{
    EXPECT_EQ(getUserDefaultUiLanguage(), 0x0409);
    ASSERT_EQ(testing_support::runTool({"language", "ui", "es-AR"}).exitCode, 0);
    EXPECT_EQ(getUserDefaultUiLanguage(), 0x2C0A);
    ASSERT_EQ(testing_support::runTool({"language", "ui", "0x0404"}).exitCode, 0);
    EXPECT_EQ(getUserDefaultUiLanguage(), 0x0404);
    // The language was seeded by number, yet the dump adds the name found for it in the table.
    EXPECT_EQ(testing_support::runTool({"language", "dump"}).out, "ui\t0x0404\tzh-TW\n");

    // A value naming no locale is read as no value.
    const RegistryPath desktop{RegistryHive::CurrentUser, "Control Panel\\Desktop"};
    // Writes the registry value directly, because setUserUiLanguage would refuse a locale that is
    // not in the table.
    ASSERT_EQ(registrySeedValue(desktop, RegistryValue::string("PreferredUILanguages", "xx-YY")), ERROR_SUCCESS);
    EXPECT_EQ(getUserDefaultUiLanguage(), 0x0409);

    ASSERT_EQ(setUserUiLanguage(0x0C0A), ERROR_SUCCESS);
    EXPECT_EQ(getUserDefaultUiLanguage(), 0x0C0A);
    EXPECT_EQ(setUserUiLanguage(0x0BAD), ERROR_INVALID_PARAMETER);
    // An empty optional removes the seed, which brings back the English default.
    ASSERT_EQ(setUserUiLanguage(std::nullopt), ERROR_SUCCESS);
    EXPECT_EQ(getUserDefaultUiLanguage(), 0x0409);

    const auto unknown = testing_support::runTool({"language", "ui", "xx-YY"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_EQ(unknown.err, "unknown locale 'xx-YY'\n");
}

TEST_F(NationalLanguageTest, LocaleFactsAreWrittenAsTerminatedUtf16)
{
    const struct {
        Lcid locale;
        LcType type;
        std::u16string text;
    } cases[] = {
        {0x0C0A, LOCALE_SISO639LANGNAME, u"es"},   {0x2C0A, LOCALE_SISO3166CTRYNAME, u"AR"},
        {0x0404, LOCALE_SSCRIPTS, u"Hani;Hant;"}, {0x0804, LOCALE_SSCRIPTS, u"Hani;Hans;"},
        {0x0411, LOCALE_SNAME, u"ja-JP"},
    };
    for (const auto& c : cases) {
        // With no buffer and size 0 the call returns the units needed, terminator included: "es"
        // gives 3.
        const int size = getLocaleInfo(c.locale, c.type, nullptr, 0);
        ASSERT_EQ(size, static_cast<int>(c.text.size()) + 1) << c.locale;
        // Two spare units filled with '?' reveal a write past the terminator.
        std::u16string buffer(static_cast<std::size_t>(size) + 2, u'?');
        // The result is the number of units written, not the larger size of the buffer.
        EXPECT_EQ(getLocaleInfo(c.locale, c.type, buffer.data(), static_cast<int>(buffer.size())), size);
        EXPECT_EQ(buffer, c.text + u'\0' + u"??") << c.locale;
    }
    EXPECT_EQ(localeInfo(0x0409, LOCALE_SSCRIPTS), "Latn;");
}

TEST_F(NationalLanguageTest, LookupFailuresSetTheLastErrorAndWriteNothing)
{
    // The buffer is shared by the failing calls and compared at the end, so a partial write by any
    // of them would show. "Hani;Hant;" needs 11 units, which makes the size of 10 used below one
    // too small.
    std::u16string buffer(8, u'?');
    const struct {
        Lcid locale;
        LcType type;
        char16_t* data;
        int size;
        ErrorCode error;
    } cases[] = {
        {0x0BAD, LOCALE_SISO639LANGNAME, nullptr, 0, ERROR_INVALID_PARAMETER},
        {0x00010409, LOCALE_SISO639LANGNAME, nullptr, 0, ERROR_INVALID_PARAMETER},
        {0x0409, 0x9999, nullptr, 0, ERROR_INVALID_FLAGS},
        {0x0404, LOCALE_SSCRIPTS, buffer.data(), 10, ERROR_INSUFFICIENT_BUFFER},
        {0x0409, LOCALE_SISO639LANGNAME, nullptr, 3, ERROR_INVALID_PARAMETER},
        {0x0409, LOCALE_SISO639LANGNAME, buffer.data(), -1, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        // Resets the last error so that a code left by the previous case can't pass for this
        // one's.
        setLastError(ERROR_SUCCESS);
        EXPECT_EQ(getLocaleInfo(c.locale, c.type, c.data, c.size), 0) << c.locale << " " << c.size;
        EXPECT_EQ(getLastError(), c.error) << c.locale << " " << c.size;
    }
    EXPECT_EQ(buffer, std::u16string(8, u'?'));
}

TEST_F(NationalLanguageTest, ASeededFailureHitsOnlyItsKindOfFactUntilItIsCleared)
{
    ASSERT_EQ(testing_support::runTool({"language", "fail", "LOCALE_SSCRIPTS", "13"}).exitCode, 0);
    // The ui line appears with the default language although none was seeded; error 13 is
    // ERROR_INVALID_DATA.
    EXPECT_EQ(testing_support::runTool({"language", "dump"}).out, "ui\t0x0409\ten-US\nfail\tLOCALE_SSCRIPTS\t13\n");

    setLastError(ERROR_SUCCESS);
    EXPECT_EQ(getLocaleInfo(0x0404, LOCALE_SSCRIPTS, nullptr, 0), 0);
    EXPECT_EQ(getLastError(), ERROR_INVALID_DATA);
    EXPECT_EQ(localeInfo(0x0404, LOCALE_SISO639LANGNAME), "zh");
    // An unknown locale is still refused as such.
    EXPECT_EQ(getLocaleInfo(0x0BAD, LOCALE_SSCRIPTS, nullptr, 0), 0);
    // The locale is checked before the seeded failure applies, so this reports the bad parameter
    // and not error 13.
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);

    // Seeding ERROR_SUCCESS removes the failure, leaving the list empty.
    seedLocaleInfoFailure(LOCALE_SSCRIPTS, ERROR_SUCCESS);
    EXPECT_TRUE(localeInfoFailures().empty());
    EXPECT_EQ(localeInfo(0x0404, LOCALE_SSCRIPTS), "Hani;Hant;");

    const auto unknown = testing_support::runTool({"language", "fail", "LOCALE_SLANGUAGE", "13"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_EQ(unknown.err, "unknown kind of locale fact 'LOCALE_SLANGUAGE'\n");
    // A number with trailing text is refused as a whole, not read as 13.
    EXPECT_EQ(testing_support::runTool({"language", "fail", "LOCALE_SSCRIPTS", "13x"}).exitCode, 2);
}

TEST(NationalLanguageHostTest, WithoutAMachineRootTheEnvironmentsLocaleIsTheInterfaceLanguage)
{
    // The user hive of this host may hold a language of its own: point XDG_DATA_HOME at an empty folder.
    testing_support::TemporaryMachineRoot scratch;
    const testing_support::ScopedVariable dataHome("XDG_DATA_HOME", scratch.path().c_str());
    ::unsetenv(machineRootVariable); // the scratch root puts it back
    // LC_MESSAGES ranks above LANG, so a value from the host would decide the LANG case below.
    const testing_support::ScopedVariable messages("LC_MESSAGES", nullptr);
    {
        const testing_support::ScopedVariable locale("LC_ALL", "de_DE.UTF-8");
        EXPECT_EQ(getUserDefaultUiLanguage(), 0x0407);
    }
    {
        const testing_support::ScopedVariable locale("LC_ALL", nullptr);
        // The encoding and the modifier are dropped: "es_AR.UTF-8@euro" resolves as es-AR, 0x2C0A.
        const testing_support::ScopedVariable lang("LANG", "es_AR.UTF-8@euro");
        EXPECT_EQ(getUserDefaultUiLanguage(), 0x2C0A);
    }
    // "C" names no language of the table, so the answer falls back to English.
    const testing_support::ScopedVariable locale("LC_ALL", "C");
    EXPECT_EQ(getUserDefaultUiLanguage(), 0x0409);
}

} // namespace
