// platform/Preferences.h: preferences read, cached and written with their log lines.

#include "platform/Preferences.h"

#include "foundation/windows/FileAttributes.h"
#include "foundation/json/Json.h"
#include "foundation/windows/KnownFolders.h"
#include "foundation/StringUtils.h"
#include "platform/tests/PreferencesTestSupport.h"
#include "testing/ToolRunner.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace {

using namespace holvex::preferences;
using holvex::fundamentals::language::QuvLanguage;
using preferences_test::readFile;
using preferences_test::writeFile;

// Checks how preferences are read, cached, written, removed and logged, mostly by putting text
// into the user file, the machine file, the registry or the environment file and comparing the
// returned values, the file text and the log lines. A Preferences object keeps a value once it has
// found it, so a test that must see newly seeded data builds a new object or runs the probe, while
// a test of the caching holds on to one object. The captured log is shared by the steps of a test,
// so it is cleared before a step whose lines are compared alone. CountingStore stands in for a
// real store where only the cache itself is tested.
const std::string userSettingsKey =
    std::string("HKEY_USERS\\") + preferences_test::interactiveUserSid + "\\SOFTWARE\\QuvCorp\\Holvex\\settings";

class PreferencesTest : public preferences_test::MachineTest {
protected:
    // ASSERT_EQ needs a function returning void, and its failure leaves only this helper: the
    // calling test carries on with the registry unseeded.
    static void seedRegistry(const std::string& text)
    {
        const auto result = testing_support::runTool({"registry", "import", "-"}, text);
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }

    // Parsing the file and writing it out again frees the comparison from the file's own spacing.
    // Poco's objects sort their keys by default, so expected texts list them alphabetically, as in
    // "email" before "username". A file whose root is not an object makes extract throw.
    static std::string userFileText()
    {
        Poco::JSON::Parser parser;
        return holvex::json::stringify(*parser.parse(readFile(userFilePath())).extract<Poco::JSON::Object::Ptr>());
    }
};

/// A store that counts its reads.
class CountingStore : public IPreference<std::string> {
public:
    void write(const std::string& key, const std::string& value) override { values[key] = value; }
    void remove(const std::string& key) override { values.erase(key); }
    bool read(const std::string& key, std::string& value) override
    {
        // Counted before the lookup, so that a miss counts as a read too; the cache test relies on
        // this to see repeated misses.
        ++reads;
        const auto found = values.find(key);
        // On a miss the caller's value is left as it was, and only the result tells that nothing
        // was found.
        if (found == values.end()) {
            return false;
        }
        value = found->second;
        return true;
    }

    // Open to the test, which changes entries behind the cache's back.
    std::map<std::string, std::string> values;
    int reads = 0;
};

TEST(CachedPreferenceTest, AnAbsentValueIsReadAgainAndAFoundOneNever)
{
    auto owned = std::make_unique<CountingStore>();
    // Taken before the move, which hands over the pointer and leaves the object where it is. The
    // reference stays good for as long as the cache keeps the store alive.
    CountingStore& store = *owned;
    CachedPreference<std::string> cached(std::move(owned), "language");

    EXPECT_EQ(cached.valueOr("fallback"), "fallback");
    EXPECT_EQ(cached.valueOr("fallback"), "fallback");
    // Two calls, two reads: the fallback is returned but not remembered as the value.
    EXPECT_EQ(store.reads, 2);
    EXPECT_FALSE(cached.known());

    store.values["language"] = "de-DE";
    EXPECT_EQ(cached.valueOr("fallback"), "de-DE");
    store.values["language"] = "fr-FR";
    EXPECT_EQ(cached.valueOr("fallback"), "de-DE");
    // Of the four calls so far, two missed, the third found "de-DE" and the fourth was answered
    // without a read, so "fr-FR" in the store went unnoticed.
    EXPECT_EQ(store.reads, 3);

    // Forgetting the held value sends the next call back to the store, which by now has "fr-FR".
    cached.clear();
    EXPECT_EQ(cached.valueOr("fallback"), "fr-FR");
}

// Two cached preferences share the user file under different keys. The username appears in the log
// in full and the email shortened.
TEST_F(PreferencesTest, LoggedWritesNameTheChangeAndShortenSensitiveValues)
{
    using UserFile = PreferenceFile<std::string, LocalStoragePolicy>;
    CachedPreference<std::string> plain(std::make_unique<UserFile>(), "username");
    CachedPreference<std::string> secret(std::make_unique<UserFile>(), "email");
    plain.write("first");
    // Writing the value already stored adds no log line: three writes of the username give two
    // lines, one for setting and one for changing.
    plain.write("first");
    plain.write("second");
    secret.write("someone@example.com");
    secret.write("other.person@example.com");

    // The expected short forms come from the function itself, so the test does not fix how a value
    // is shortened.
    const std::string shortOld = holvex::fundamentals::abbreviate("someone@example.com");
    const std::string shortNew = holvex::fundamentals::abbreviate("other.person@example.com");
    // Guards the log comparison below: if shortening left the address unchanged, that comparison
    // would pass with the full address in the log.
    ASSERT_NE(shortOld, "someone@example.com");
    EXPECT_EQ(loggedContaining("setting"),
              (std::vector<std::string>{"I: Setting value of setting username to 'first'",
                                        "I: Changing value of setting username from 'first' to 'second'",
                                        "I: Setting value of setting email to '" + shortOld + "'",
                                        "I: Changing value of setting email from '" + shortOld + "' to '" + shortNew
                                            + "'"}));
    // Shortening touches the log only; the file gets the whole address.
    EXPECT_EQ(userFileText(), R"({"email":"other.person@example.com","username":"second"})");

    // A value someone else put into the file cannot forge a line of its own.
    writeFile(userFilePath(), R"({"username": "x\n2026-01-01 00:00:00.000 [Error] forged"})");
    capture.clear();
    // The object last wrote "second", yet the old value logged is the one now in the file, so a
    // write looks at the store again. The JSON escape \n is read as a real line break and must
    // appear in the log as a backslash and an n.
    plain.write("third");
    EXPECT_EQ(loggedContaining("setting"),
              (std::vector<std::string>{"I: Changing value of setting username from "
                                        "'x\\n2026-01-01 00:00:00.000 [Error] forged' to 'third'"}));
}

TEST_F(PreferencesTest, AnEmptyMachineGivesTheDefaults)
{
    Preferences preferences;
    EXPECT_EQ(preferences.updateChannel(), "master");
    EXPECT_EQ(preferences.libraryPath(), holvex::file_system::defaultLibraryFolder());
    EXPECT_EQ(preferences.storagePath(), holvex::file_system::defaultStorageFolder());
    EXPECT_FALSE(preferences.disallowProblemReports());
    EXPECT_EQ(preferences.language(), QuvLanguage::English);
    // Reading defaults must not create either file.
    EXPECT_FALSE(std::filesystem::exists(userFilePath()));
    EXPECT_FALSE(std::filesystem::exists(machineFilePath()));
}

TEST_F(PreferencesTest, GettersReadAgainUntilAValueIsFoundAndThenKeepIt)
{
    Preferences preferences;
    // These first calls return defaults, which must not be kept, or the values written to the
    // files next would go unseen.
    EXPECT_FALSE(preferences.disallowProblemReports());
    EXPECT_EQ(preferences.storagePath(), holvex::file_system::defaultStorageFolder());

    writeFile(userFilePath(), R"({"disallowProblemReports": true})");
    writeFile(machineFilePath(), R"({"storagePath": "D:/Storage", "libraryPath": "D:/Games"})");
    EXPECT_TRUE(preferences.disallowProblemReports());
    EXPECT_EQ(preferences.storagePath(), "D:/Storage");
    EXPECT_EQ(preferences.libraryPath(), "D:/Games");

    // Both sources now disagree with what was found: the flag is reversed and the machine file is
    // gone. The same object must still give the earlier answers.
    writeFile(userFilePath(), R"({"disallowProblemReports": false})");
    std::filesystem::remove(machineFilePath());
    EXPECT_TRUE(preferences.disallowProblemReports());
    EXPECT_EQ(preferences.storagePath(), "D:/Storage");

    // A value of the wrong type reaches the caller.
    writeFile(userFilePath(), R"({"language": {"code": "de-DE"}})");
    // An object in place of the code is not treated as an absent value, which would have given
    // English.
    EXPECT_ANY_THROW(Preferences().language());
}

// A known but unsupported code such as "fi-FI" falls back to English, whereas a code that is not
// known at all, "xx-XX", throws.
TEST_F(PreferencesTest, LanguageIsOneOfTheSupportedOnesOrEnglish)
{
    const std::vector<std::pair<std::string, QuvLanguage>> cases{
        {"", QuvLanguage::English},
        {"fi-FI", QuvLanguage::English},
        {"pt-BR", QuvLanguage::PortugueseBrazilian},
        {"pt-PT", QuvLanguage::Portuguese},
        {"es-MX", QuvLanguage::LatinAmericanSpanish},
        {"zh-Hant", QuvLanguage::ChineseTraditional},
        {"ko-KR", QuvLanguage::Korean},
        {"en-GB", QuvLanguage::English},
    };
    for (const auto& [code, expected] : cases) {
        // The code is pasted between the quotes unescaped, so a new case must not contain
        // characters that JSON would need escaped.
        writeFile(userFilePath(), R"({"language": ")" + code + R"("})");
        // A new object for each case, since one that had found "pt-BR" would go on returning its
        // language for the cases after it.
        EXPECT_EQ(Preferences().language(), expected) << code;
    }
    writeFile(userFilePath(), R"({"language": "xx-XX"})");
    EXPECT_THROW(Preferences().language(), holvex::fundamentals::language::UnknownLanguageError);
}

TEST_F(PreferencesTest, UpdateChannelFromTheMachineFileAndTheLegacyRegistry)
{
    writeFile(machineFilePath(), R"({"previewBuildsEnabled": true})");
    EXPECT_EQ(Preferences().updateChannel(), "preview");

    writeFile(machineFilePath(), R"({"previewBuildsEnabled": false})");
    seedRegistry("[" + userSettingsKey + "]\n\"previewBuildsEnabled\"=dword:0\n");
    EXPECT_EQ(Preferences().updateChannel(), "master");

    // An absent registry value is looked for again on every call; a found one is kept.
    std::filesystem::remove(machineFilePath());
    // Removes the 0 seeded above; otherwise the first call below would find it and keep it, and
    // the later change to 1 would not show.
    testing_support::runTool({"registry", "delete", userSettingsKey});
    Preferences preferences;
    capture.clear();
    EXPECT_EQ(preferences.updateChannel(), "master");
    seedRegistry("[" + userSettingsKey + "]\n\"previewBuildsEnabled\"=dword:1\n");
    EXPECT_EQ(preferences.updateChannel(), "preview");
    seedRegistry("[" + userSettingsKey + "]\n\"previewBuildsEnabled\"=dword:0\n");
    EXPECT_EQ(preferences.updateChannel(), "preview");
    // Three calls leave one line: the first misses and logs, the second finds 1, and the third
    // returns the kept value although the registry now has 0.
    EXPECT_EQ(loggedContaining("previewBuildsEnabled"),
              std::vector<std::string>{
                  "I: Did not find a value under the preference key 'previewBuildsEnabled' while reading."});
}

TEST_F(PreferencesTest, UpdateChannelInAProcessOfItsOwn)
{
    // Each call runs the probe afresh, so it sees the files and registry as they stand at that
    // moment. EXPECT_EQ is used because ASSERT_EQ cannot stand in a lambda that returns a value.
    const auto channel = [] {
        const auto run = preferences_test::runProbe({"update-channel"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run.out;
    };
    EXPECT_EQ(channel(), "updateChannel: master\n");

    seedRegistry("[" + userSettingsKey + "]\n\"previewBuildsEnabled\"=dword:1\n");
    EXPECT_EQ(channel(), "updateChannel: preview\n");

    // The environment settings' channel wins over both sources of "preview".
    writeFile(machineFilePath(), R"({"previewBuildsEnabled": true})");
    writeFile(holvex::file_system::machineMakerDataFolder() + "/Holvex/environment.json",
              R"({"updateChannel": "beta"})");
    EXPECT_EQ(channel(), "updateChannel: beta\n");
}

// Logging is on from level 6 upwards and off without an entry. In the last case the first entry's
// 4 decides, and the 7 after it has no effect.
TEST_F(PreferencesTest, HttpTrafficLoggingFollowsTheFirstEntryOfTheChannel)
{
    const std::string environmentFile = holvex::file_system::machineMakerDataFolder() + "/Holvex/environment.json";
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({})", "false"},
        {R"({"loggingChannels": [{"name": "HttpTraffic", "level": 7}]})", "true"},
        {R"({"loggingChannels": [{"name": "HttpTraffic", "level": 6}]})", "true"},
        {R"({"loggingChannels": [{"name": "HttpTraffic", "level": 5}]})", "false"},
        {R"({"loggingChannels": [{"name": "HttpTraffic", "level": 4}, {"name": "HttpTraffic", "level": 7}]})",
         "false"},
    };
    for (const auto& [settings, expected] : cases) {
        writeFile(environmentFile, settings);
        const auto run = preferences_test::runProbe({"http-traffic"});
        EXPECT_EQ(run.out, "httpTraffic: " + expected + "\n") << settings << run.err;
    }
}

TEST_F(PreferencesTest, CampaignParameters)
{
    Preferences preferences;
    // Passing nothing asks for removal, which has to read the file first and so fails while no
    // file exists.
    EXPECT_EQ(errorMessage([&] { preferences.setCampaignParamsForLogIn({}); }),
              "Failed to read from the preference file.");
    writeFile(userFilePath(), R"({"language": "de-DE"})");
    // An empty string asks for removal as well. The file can be read now but lacks the key, which
    // gives a different error from the one for a missing file.
    EXPECT_EQ(errorMessage([&] { preferences.setCampaignParamsForLogIn(std::string()); }),
              "The preference 'campaignParamsForLogIn' does not exist, unable to remove.");

    capture.clear();
    preferences.setCampaignParamsForLogIn(std::string("utm_source=a"));
    preferences.setCampaignParamsForLogIn(std::string("utm_source=a"));
    preferences.setCampaignParamsForLogIn(std::string("utm_source=b"));
    // Compares the whole log, not a filtered part, so the repeated write of "utm_source=a" must
    // leave no line of any kind.
    EXPECT_EQ(logged(), (std::vector<std::string>{"I: Setting value of setting campaignParamsForLogIn to 'utm_source=a'",
                                                  "I: Changing value of setting campaignParamsForLogIn from "
                                                  "'utm_source=a' to 'utm_source=b'"}));
    EXPECT_EQ(userFileText(), R"({"campaignParamsForLogIn":"utm_source=b","language":"de-DE"})");

    preferences.setCampaignParamsForLogIn({});
    EXPECT_EQ(userFileText(), R"({"language":"de-DE"})");
}

TEST_F(PreferencesTest, RemovingCredentialsClearsTheUserFileAndTheLegacyRegistry)
{
    writeFile(userFilePath(), R"({"userId": "42", "username": "someone", "email": "a@b.c", "language": "de-DE"})");
    // The value "other" is there to show that only the credentials are deleted from the key.
    seedRegistry("[" + userSettingsKey + "]\n\"userId\"=sz:\"42\"\n\"username\"=sz:\"someone\"\n\"other\"=dword:3\n");

    Preferences().removeUserCredentials();

    EXPECT_EQ(userFileText(), R"({"language":"de-DE"})");
    // The key itself stays, with its unrelated value.
    EXPECT_EQ(testing_support::runTool({"registry", "dump", userSettingsKey}).out,
              "[" + userSettingsKey + "]\n\"other\"=dword:3\n");
    EXPECT_EQ(loggedContaining("Failed"), std::vector<std::string>{});
}

TEST_F(PreferencesTest, RemovingCredentialsWithoutLegacyValuesLogsWhatItDidNotFind)
{
    writeFile(userFilePath(), R"({"userId": "42", "username": "someone"})");
    Preferences().removeUserCredentials();
    // Removing the last entry leaves a file with an empty object, not a missing file.
    EXPECT_EQ(userFileText(), R"({})");
    // Both keys were in the user file, so these lines come from the registry, where this test has
    // put nothing.
    EXPECT_EQ(loggedContaining("Did not find"),
              (std::vector<std::string>{"I: Did not find a value under the preference key 'userId' while reading.",
                                        "I: Did not find a value under the preference key 'username' while reading."}));
}

// A write in place cut short left the file empty and its whole copy beside it; the removal reads
// the copy. Once the file is whole again, the copy is gone: a later empty file (another program's
// cut write) must not bring the removed credentials back.
TEST_F(PreferencesTest, RemovedCredentialsDoNotComeBackFromTheCopyOfACutWrite)
{
    const std::string copyPath = userFilePath() + ".copy";
    writeFile(userFilePath(), "");
    writeFile(copyPath, R"({"userId": "42", "username": "someone", "email": "a@b.c", "language": "de-DE"})");

    Preferences().removeUserCredentials();

    // The language was only in the copy, so its presence here shows that the removal started from
    // the copy and wrote the rest back.
    EXPECT_EQ(userFileText(), R"({"language":"de-DE"})");
    EXPECT_FALSE(std::filesystem::exists(copyPath));
    writeFile(userFilePath(), "");
    for (const char* key : {"userId", "username", "email"}) {
        std::string value;
        // The extra parentheses keep the comma between the template arguments from splitting the
        // macro's argument. A new PreferenceFile reads the emptied file for each key and must
        // report nothing found.
        EXPECT_FALSE((PreferenceFile<std::string, LocalStoragePolicy>().read(key, value))) << key << ": " << value;
    }
}

TEST_F(PreferencesTest, EachCredentialIsRemovedEvenWhenAnotherRemovalFails)
{
    // The user file cannot be rewritten; the registry still loses both values.
    writeFile(userFilePath(), R"({"userId": "42", "username": "someone", "email": "a@b.c"})");
    // A read-only file can still be read, so each removal gets as far as rewriting it and fails
    // there.
    holvex::file_system::setReadOnly(userFilePath(), true);
    seedRegistry("[" + userSettingsKey + "]\n\"userId\"=sz:\"42\"\n\"username\"=sz:\"someone\"\n");

    Preferences().removeUserCredentials();

    EXPECT_EQ(testing_support::runTool({"registry", "dump", userSettingsKey}).out, "[" + userSettingsKey + "]\n");
    const auto failures = loggedContaining("Failed to remove user credentials.");
    // Stops the test on a wrong count, because the loop below indexes the failures by position.
    ASSERT_EQ(failures.size(), 3u) << capture.dump();
    // The order matters: failures are expected in the order userId, username, email, one for each
    // key.
    const std::vector<std::string> keys{"userId", "username", "email"};
    for (std::size_t index = 0; index < keys.size(); ++index) {
        // Looks for the text within the line, since each line also carries the general message
        // filtered on above.
        EXPECT_NE(failures[index].find("Failed to remove preference '" + keys[index] + "' from the preference file."),
                  std::string::npos)
            << failures[index];
    }
}

} // namespace
