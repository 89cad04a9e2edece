// launcher/configuration/SystemLanguage.h: the system's language through its normalised locale.

#include "launcher/configuration/SystemLanguage.h"
#include "oslayer/system/NationalLanguage.h"
#include "oslayer/registry/RegistryStore.h"
#include "oslayer/seeds/LanguageSeeds.h"
#include "oslayer/seeds/RegistrySeeds.h"
#include "testing/LogCapture.h"
#include "testing/TemporaryMachineRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using orv::launcher::Language;
using orv::launcher::OptionalLanguage;
using holvex::fundamentals::SupportedPlatform;

// steamLanguage() takes its answer from the value "Language" under this key; the warning expected
// for a missing key spells the same path.
const oslayer::RegistryPath steamKey{oslayer::RegistryHive::CurrentUser, "SOFTWARE\\Valve\\Steam"};

/// A fresh machine with the user's interface language and the Steam client's language as a test
/// sets them, and every log line recorded.
class SystemLanguageTest : public ::testing::Test {
protected:
    // ASSERT macros need a function that returns void. A failure here leaves only this helper, and
    // the calling test runs on with a recorded failure.
    void setUiLanguage(oslayer::LangId id) { ASSERT_EQ(oslayer::setUserUiLanguage(id), oslayer::ERROR_SUCCESS); }
    void setSteamLanguage(const std::string& name)
    {
        ASSERT_EQ(oslayer::registrySeedValue(steamKey, oslayer::RegistryValue::string("Language", name)),
                  oslayer::ERROR_SUCCESS);
    }
    std::vector<std::string> lines() const { return testing_support::levelTaggedLines(capture); }
    /// The lines logged while the system's language is looked up with that interface language.
    std::vector<std::string> linesOfLookup(oslayer::LangId id)
    {
        // Clearing first limits the result to this one lookup, so a test can call the helper
        // several times and count lines from the start.
        capture.clear();
        setUiLanguage(id);
        orv::launcher::operatingSystemLanguage();
        return lines();
    }
    bool logged(const std::string& prefix) const
    {
        // Matches the start of any recorded line, so callers can leave out the part of a message
        // that varies.
        const auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    }

    testing_support::TemporaryMachineRoot root;
    testing_support::LogCapture capture;
};

std::string describe(const OptionalLanguage& language)
{
    return language ? holvex::fundamentals::language::toCode(*language) : "<none>";
}

TEST_F(SystemLanguageTest, InterfaceLanguagesMapThroughTheirNormalisedLocale)
{
    // The low ten bits of a Windows language ID name the language and the rest its variant. The
    // IDs ending in 0A are therefore Spanish: Spain gives es-ES, other regions es-MX. Those ending
    // in 04 are Chinese and are told apart by script. Both Portuguese IDs give nothing, because
    // they normalise to "pt" and the table knows only "pt-BR". For 0x0809 the region is dropped,
    // so British English becomes en-US.
    const struct {
        oslayer::LangId id;
        const char* expected;
    } cases[] = {
        {0x0C0A, "es-ES"},   {0x040A, "es-ES"},   {0x2C0A, "es-MX"}, {0x080A, "es-MX"},  {0x0404, "zh-Hant"},
        {0x0C04, "zh-Hant"}, {0x0804, "zh-Hans"}, {0x1004, "zh-Hans"}, {0x0411, "ja-JP"}, {0x0412, "ko-KR"},
        {0x0405, "cs-CZ"},   {0x0409, "en-US"},   {0x0809, "en-US"}, {0x0407, "de-DE"},  {0x041F, "tr-TR"},
        {0x0401, "ar"},      {0x0416, "<none>"},  {0x0816, "<none>"}, {0x042A, "<none>"},
    };
    for (const auto& c : cases) {
        setUiLanguage(c.id);
        // std::hex makes a failure show the ID as it is written in the table.
        EXPECT_EQ(describe(orv::launcher::operatingSystemLanguage()), c.expected) << std::hex << c.id;
    }
}

TEST_F(SystemLanguageTest, EachStepOfTheNormalisationIsLogged)
{
    // The full list also fixes the order: the language is asked first, and the region only because
    // the language is Spanish. Argentina is not 'ES', so the locale becomes 'es-MX'.
    EXPECT_EQ(linesOfLookup(0x2C0A), (std::vector<std::string>{
                           "I: Retrieving operating system language.",
                           "I: The locale's language is 'es'.",
                           "D: Handling Spanish locale.",
                           "I: The locale's region is 'AR'.",
                           "D: The locale region is not 'ES'.",
                           "I: Normalized locale 'es-MX' matches language 'es-MX'.",
                       }));

    // Index 4 is the verdict on the region, the one step that differs from the lookup above.
    EXPECT_EQ(linesOfLookup(0x0C0A).at(4), "D: The locale region is 'ES'.");

    // For Chinese the scripts decide instead of the region: 'Hant' in the list means traditional,
    // and anything else means simplified.
    EXPECT_EQ(linesOfLookup(0x0404), (std::vector<std::string>{
                           "I: Retrieving operating system language.",
                           "I: The locale's language is 'zh'.",
                           "D: Handling Chinese locale.",
                           "D: The locale scripts are 'Hani;Hant;'.",
                           "D: The locale scripts contain 'Hant'.",
                           "I: Normalized locale 'zh-Hant' matches language 'zh-Hant'.",
                       }));

    EXPECT_EQ(linesOfLookup(0x0804).at(4), "D: The locale scripts do not contain 'Hant'.");

    // Portuguese takes neither branch, so no region or script is queried. The missing match is
    // logged as a notice, not as an error.
    EXPECT_EQ(linesOfLookup(0x0416), (std::vector<std::string>{
                           "I: Retrieving operating system language.",
                           "I: The locale's language is 'pt'.",
                           "D: Language 'pt' requires no special processing.",
                           "N: Normalized locale 'pt' has no matching language.",
                       }));
}

TEST_F(SystemLanguageTest, LocaleFailuresGiveNoLanguageAndNameTheIdentifierAndTheSystemCode)
{
    // Each row needs an ID whose lookup reaches the failing query: any language for the name,
    // Spanish for the region, Chinese for the scripts. The messages print the ID in decimal, so
    // 0x0C0A appears as 3082. Code 13 is ERROR_INVALID_DATA.
    const struct {
        oslayer::LangId id;
        oslayer::LcType failing;
        const char* error;
    } cases[] = {
        {0x0409, oslayer::LOCALE_SISO639LANGNAME, "E: Could not retrieve language from language ID '1033'. Code: 13"},
        {0x0C0A, oslayer::LOCALE_SISO3166CTRYNAME, "E: Could not retrieve region from language ID '3082'. Code: 13"},
        {0x0404, oslayer::LOCALE_SSCRIPTS,
         "E: Could not determine scripts array size for language ID '1028'. Code: 13"},
    };
    for (const auto& c : cases) {
        capture.clear();
        setUiLanguage(c.id);
        oslayer::seedLocaleInfoFailure(c.failing, oslayer::ERROR_INVALID_DATA);
        EXPECT_FALSE(orv::launcher::operatingSystemLanguage()) << c.error;
        // The error must be the last line, so the lookup stops there and does not go on to match a
        // locale.
        EXPECT_EQ(lines().back(), c.error);
        // A seeded failure stays until it is replaced. Left in place, the failing language name of
        // the first row would end the Spanish row before it asked for a region.
        oslayer::seedLocaleInfoFailure(c.failing, oslayer::ERROR_SUCCESS);
    }

    capture.clear();
    // Here the system itself refuses the ID with 87, ERROR_INVALID_PARAMETER, without a seeded
    // failure. The call skips operatingSystemLanguage(), so its opening line is absent from the
    // log.
    EXPECT_FALSE(orv::launcher::normalizeLocale(0x0BAD));
    EXPECT_EQ(lines(), std::vector<std::string>{"E: Could not retrieve language from language ID '2989'. Code: 87"});
}

TEST(NormalizedLocaleTable, HoldsTheEighteenLocalesExactly)
{
    testing_support::LogCapture capture;
    // The last five rows have no match because the lookup is exact: "EN" differs in case, and
    // "es", "zh" and "pt" lack the region or script that their entries carry. Normalisation
    // supplies that part for Spanish and Chinese before it gets here.
    const struct {
        const char* locale;
        const char* expected;
    } cases[] = {
        {"ar", "ar"},         {"en", "en-US"},      {"fr", "fr-FR"},     {"it", "it-IT"},     {"de", "de-DE"},
        {"es-ES", "es-ES"},   {"cs", "cs-CZ"},      {"hu", "hu-HU"},     {"ja", "ja-JP"},     {"ko", "ko-KR"},
        {"pl", "pl-PL"},      {"pt-BR", "pt-BR"},   {"ru", "ru-RU"},     {"th", "th-TH"},     {"zh-Hans", "zh-Hans"},
        {"es-MX", "es-MX"},   {"zh-Hant", "zh-Hant"}, {"tr", "tr-TR"},   {"EN", "<none>"},    {"es", "<none>"},
        {"zh", "<none>"},     {"pt", "<none>"},     {"", "<none>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(orv::launcher::languageOfNormalizedLocale(QString::fromUtf8(c.locale))), c.expected)
            << c.locale;
    }
    for (const Language language : orv::launcher::supportedLauncherLanguages()) {
        EXPECT_TRUE(orv::launcher::isSupportedLauncherLanguage(language));
    }
    // Both are members of Language, but the launcher does not offer them, so a known language need
    // not be a supported one.
    EXPECT_FALSE(orv::launcher::isSupportedLauncherLanguage(Language::Vietnamese));
    EXPECT_FALSE(orv::launcher::isSupportedLauncherLanguage(Language::BritishEnglish));
}

TEST(SteamLanguageNames, OnlyTheFiveSteamNamesAreMapped)
{
    EXPECT_EQ(orv::launcher::steamLanguageToLanguageName("schinese"), "Chinese (Simplified)");
    EXPECT_EQ(orv::launcher::steamLanguageToLanguageName("tchinese"), "Chinese (Traditional)");
    EXPECT_EQ(orv::launcher::steamLanguageToLanguageName("latam"), "Latin American Spanish");
    EXPECT_EQ(orv::launcher::steamLanguageToLanguageName("koreana"), "Korean");
    EXPECT_EQ(orv::launcher::steamLanguageToLanguageName("brazilian"), "Portuguese (Brazilian)");
    // Names are compared with their case, and a name without a mapping comes back unchanged. That
    // lets "german" go on to the lookup by English name.
    EXPECT_EQ(orv::launcher::steamLanguageToLanguageName("SChinese"), "SChinese");
    EXPECT_EQ(orv::launcher::steamLanguageToLanguageName("german"), "german");
}

TEST_F(SystemLanguageTest, SteamsLanguageIsLookedUpByEnglishNameInAnyCase)
{
    // Vietnamese is returned although the launcher does not support it; that filter belongs to
    // chooseLauncherLanguage(). The two failures differ: "klingon" is unknown and quoted as given,
    // while "neutral" is found, reported under its own spelling 'Neutral', and refused.
    const struct {
        const char* steam;
        const char* expected;
        std::vector<std::string> lines;
    } cases[] = {
        {"schinese", "zh-Hans",
         {"I: Detected Steam language 'schinese'.", "D: Mapped Steam language 'schinese' to 'Chinese (Simplified)'."}},
        {"brazilian", "pt-BR",
         {"I: Detected Steam language 'brazilian'.",
          "D: Mapped Steam language 'brazilian' to 'Portuguese (Brazilian)'."}},
        {"german", "de-DE",
         {"I: Detected Steam language 'german'.", "D: Mapped Steam language 'german' to 'German'."}},
        {"vietnamese", "vi-VN",
         {"I: Detected Steam language 'vietnamese'.", "D: Mapped Steam language 'vietnamese' to 'Vietnamese'."}},
        {"klingon", "<none>",
         {"I: Detected Steam language 'klingon'.", "E: Unknown language 'klingon'.",
          "D: Mapped Steam language 'klingon' to '<unsupported>'."}},
        {"neutral", "<none>",
         {"I: Detected Steam language 'neutral'.", "E: Language 'Neutral' is not allowed.",
          "D: Mapped Steam language 'neutral' to '<unsupported>'."}},
    };
    for (const auto& c : cases) {
        capture.clear();
        setSteamLanguage(c.steam);
        EXPECT_EQ(describe(orv::launcher::steamLanguage()), c.expected) << c.steam;
        EXPECT_EQ(lines(), c.lines) << c.steam;
    }
}

TEST_F(SystemLanguageTest, SteamsLanguageIsLoggedOnOneLine)
{
    // The value holds a real line break. Both log lines must show it as a backslash and an "n",
    // and the name must not pass for "german".
    setSteamLanguage("german\n[Fatal] forged");
    capture.clear();
    EXPECT_EQ(describe(orv::launcher::steamLanguage()), "<none>");
    EXPECT_TRUE(logged("I: Detected Steam language 'german\\n[Fatal] forged'.")) << capture.dump();
    EXPECT_TRUE(logged("D: Mapped Steam language 'german\\n[Fatal] forged' to '<unsupported>'.")) << capture.dump();
}

TEST_F(SystemLanguageTest, WithoutSteamTheFailureIsAWarningAndNoLanguage)
{
    // A machine without Steam is an ordinary case, so the failure ends in a warning and an empty
    // result, and no exception reaches the caller.
    EXPECT_FALSE(orv::launcher::steamLanguage());
    EXPECT_EQ(lines(), std::vector<std::string>{"W: Failed to detect Steam language: Not found: Cannot open "
                                                "registry HKEY_CURRENT_USER\\SOFTWARE\\Valve\\Steam."});

    capture.clear();
    // Now the value exists but is a number instead of a text. Only the start of the warning is
    // checked, as its reason differs from that of a missing key.
    ASSERT_EQ(oslayer::registrySeedValue(steamKey, oslayer::RegistryValue::dword("Language", 7)),
              oslayer::ERROR_SUCCESS);
    EXPECT_FALSE(orv::launcher::steamLanguage());
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].rfind("W: Failed to detect Steam language: ", 0), 0u) << lines()[0];
}

/// The start-up choice with a stored language (or none) kept by the test.
struct ChoiceCase {
    const char* name;
    OptionalLanguage stored;
    OptionalLanguage game;
    const char* platform;
    // Empty means that Steam's value is absent for the case, not that it is an empty text.
    std::optional<std::string> steam;
    oslayer::LangId ui;
    Language expected;
    // True when the choice has to be stored, which holds for every row without a stored language,
    // including those that end in English.
    bool writes;
    // A failed attempt counts too, so this can be true in a row without a Steam language.
    bool readsSteam;
    bool readsSystem;
};

TEST_F(SystemLanguageTest, StartUpChoiceTable)
{
    oslayer::setUserUiLanguage(0x0409);
    // The rows walk down the order: stored, game, Steam, system, English. Steam is asked only on
    // the platform "steam" and only if the game names no language at all. With the game's
    // Vietnamese on "steam", "schinese" is therefore passed over, and the system's 0x0404 gives
    // traditional Chinese. An unsupported stored language is still returned as it is.
    const ChoiceCase cases[] = {
        {"a stored language wins, even one the launcher does not support", Language::Vietnamese, Language::German,
         "steam", "schinese", 0x0411, Language::Vietnamese, false, false, false},
        {"the game's language before Steam's", {}, Language::German, "steam", "schinese", 0x0411, Language::German,
         true, false, false},
        {"Steam's language when the game names none", {}, {}, "steam", "schinese", 0x0411,
         Language::ChineseSimplified, true, true, false},
        {"Steam is not asked for another platform", {}, {}, "epic", "schinese", 0x0411, Language::Japanese, true,
         false, true},
        {"an unsupported Steam language goes to the system's", {}, {}, "steam", "vietnamese", 0x2C0A,
         Language::LatinAmericanSpanish, true, true, true},
        {"an unsupported game language goes to the system's", {}, Language::Dutch, "quv", {}, 0x0C0A,
         Language::Spanish, true, false, true},
        {"an unsupported game language is not replaced by Steam's", {}, Language::Vietnamese, "steam", "schinese",
         0x0404, Language::ChineseTraditional, true, false, true},
        {"without Steam the system's language", {}, {}, "steam", {}, 0x0804, Language::ChineseSimplified, true, true,
         true},
        {"English last", {}, {}, "steam", {}, 0x0416, Language::English, true, true, true},
        {"English last for another platform", {}, {}, "origin", {}, 0x042A, Language::English, true, false, true},
    };
    for (const auto& c : cases) {
        capture.clear();
        // The value seeded by the previous case would otherwise still be there for a case without
        // Steam.
        oslayer::registrySeedRemove(steamKey, std::nullopt);
        if (c.steam) {
            setSteamLanguage(*c.steam);
        }
        setUiLanguage(c.ui);
        std::vector<Language> written;
        // Both functions capture by reference; c and written outlive persisted, which lasts for
        // one pass of the loop.
        const orv::launcher::PersistedLanguage persisted{[&c] { return c.stored; },
                                                         [&written](Language language) { written.push_back(language); }};

        const Language chosen = orv::launcher::chooseLauncherLanguage(persisted, c.game, SupportedPlatform(c.platform));

        EXPECT_EQ(describe(chosen), describe(c.expected)) << c.name;
        // Comparing the whole list also catches a second write, not only a wrong language.
        EXPECT_EQ(written, c.writes ? std::vector<Language>{c.expected} : std::vector<Language>{}) << c.name;
        // Either line proves that Steam was asked, as a lookup logs the first when it finds a
        // value and the second when it fails.
        EXPECT_EQ(logged("I: Detected Steam language") || logged("W: Failed to detect Steam language"), c.readsSteam)
            << c.name;
        EXPECT_EQ(logged("I: Retrieving operating system language."), c.readsSystem) << c.name;
    }
}

TEST_F(SystemLanguageTest, AnUnreadableChineseScriptListEndsInEnglish)
{
    setUiLanguage(0x0404);
    // Without the scripts, 0x0404 cannot be told to be traditional or simplified. No variant is
    // guessed: the lookup yields nothing and the choice falls through to English, which is stored
    // like any other result.
    oslayer::seedLocaleInfoFailure(oslayer::LOCALE_SSCRIPTS, oslayer::ERROR_INVALID_DATA);
    std::vector<Language> written;
    const orv::launcher::PersistedLanguage persisted{[] { return OptionalLanguage(); },
                                                     [&written](Language language) { written.push_back(language); }};
    EXPECT_EQ(orv::launcher::chooseLauncherLanguage(persisted, {}, SupportedPlatform("quv")), Language::English);
    EXPECT_EQ(written, std::vector<Language>{Language::English});
}

} // namespace
