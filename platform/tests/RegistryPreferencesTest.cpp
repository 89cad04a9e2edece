// platform/RegistryPreferences.h: preferences kept in the registry.

#include "platform/RegistryPreferences.h"

#include "oslayer/processes/Processes.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "platform/tests/PreferencesTestSupport.h"
#include "testing/ToolRunner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace holvex::preferences;
using testing_support::runTool;

// Spelled through HKEY_USERS and the interactive user's SID, so a policy that answered with a
// HKEY_CURRENT_USER path would fail the comparison.
const std::string legacyUserSettingsKey =
    std::string("HKEY_USERS\\") + preferences_test::interactiveUserSid + "\\SOFTWARE\\QuvCorp\\Holvex\\settings";
const std::string runKey = std::string("HKEY_USERS\\") + preferences_test::interactiveUserSid
                           + "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// Seeds and inspects the registry through the command line tool in text form, so what the stores
// write is checked by something other than the stores themselves.
class RegistryPreferenceTest : public preferences_test::MachineTest {
protected:
    static void seed(const std::string& text)
    {
        const auto result = runTool({"registry", "import", "-"}, text);
        // A failed ASSERT returns from seed only; the calling test runs on with the failure
        // recorded.
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }

    /// The registry below the key in its text form; empty when the key does not exist.
    static std::string dump(const std::string& key)
    {
        // An existing key without values still prints its "[key]" header line, so comparing the
        // whole text tells an empty key from a missing one.
        return runTool({"registry", "dump", key}).out;
    }
};

TEST_F(RegistryPreferenceTest, PoliciesNameTheirKeys)
{
    EXPECT_EQ(legacy::UserStoragePolicy().location(), legacyUserSettingsKey);
    EXPECT_EQ(legacy::AppStoragePolicy().location(), "HKEY_LOCAL_MACHINE\\SOFTWARE\\QuvCorp\\HolvexClient\\settings");
    EXPECT_EQ(StartupStoragePolicy().location(), runKey);
}

TEST_F(RegistryPreferenceTest, TheUserKeyIsEmptyUntilTheUserIsFoundAndThenRemembered)
{
    // With this process gone the policy finds no interactive user, and its location is empty.
    oslayer::unseedProcess(4100);
    legacy::UserStoragePolicy policy;
    EXPECT_EQ(policy.location(), "");
    // The empty answer is not kept as final: the same policy object gives the real key below, once
    // a shell has been seeded.
    EXPECT_EQ(policy.location(), "");

    PreferenceImpl<unsigned, legacy::UserStoragePolicy> store;
    unsigned value = 0;
    capture.clear();
    EXPECT_FALSE(store.read("previewBuildsEnabled", value));
    EXPECT_EQ(loggedContaining("preference value").size(), 1u) << capture.dump();
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // line begins with this text. What follows the prefix is left open.
    EXPECT_EQ(loggedContaining("preference value")[0].rfind(
                  "E: Unexpected error while reading the preference value of the key 'previewBuildsEnabled'.", 0),
              0u);

    oslayer::ProcessRecord shell;
    // A different process id with the same SID leads to the same key, so the location depends on
    // the shell's user and not on its process.
    shell.processId = 4200;
    shell.exeFile = "explorer.exe";
    shell.sessionId = 1;
    shell.userSid = preferences_test::interactiveUserSid;
    oslayer::seedProcess(shell);
    EXPECT_EQ(policy.location(), legacyUserSettingsKey);
    // No shell is left to be found now, so the next answer can only come from what the policy
    // object remembers.
    oslayer::unseedProcess(4200);
    EXPECT_EQ(policy.location(), legacyUserSettingsKey) << "remembered once found";
}

TEST_F(RegistryPreferenceTest, NumberReads)
{
    PreferenceImpl<unsigned, legacy::UserStoragePolicy> store;
    // A recognisable start value, so that a failed read that still wrote to its output would show.
    unsigned value = 99;

    // Neither the key nor the value: nothing found, and reading creates no key.
    EXPECT_FALSE(store.read("previewBuildsEnabled", value));
    EXPECT_EQ(dump(legacyUserSettingsKey), "");

    // Now the key exists but holds another value. That counts as not found, with one information
    // line and the output still 99.
    seed("[" + legacyUserSettingsKey + "]\n\"other\"=dword:1\n");
    capture.clear();
    EXPECT_FALSE(store.read("previewBuildsEnabled", value));
    EXPECT_EQ(value, 99u);
    EXPECT_EQ(logged(), std::vector<std::string>{
                            "I: Did not find a value under the preference key 'previewBuildsEnabled' while reading."});

    // A key that only grants reading is read all the same.
    seed("[" + legacyUserSettingsKey + "] access=read\n\"previewBuildsEnabled\"=dword:2\n");
    capture.clear();
    EXPECT_TRUE(store.read("previewBuildsEnabled", value));
    EXPECT_EQ(value, 2u);
    EXPECT_TRUE(store.exists("previewBuildsEnabled"));
    EXPECT_EQ(logged(), std::vector<std::string>{});

    // A value of another type is an error, not a missing value.
    seed("[" + legacyUserSettingsKey + "]\n\"previewBuildsEnabled\"=sz:\"yes\"\n");
    capture.clear();
    // The text "yes" sits where a number is expected: the read fails with a single error line in
    // place of the "Did not find" line.
    EXPECT_FALSE(store.read("previewBuildsEnabled", value));
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_EQ(logged()[0].rfind("E: Unexpected error while reading the preference value of the key "
                                "'previewBuildsEnabled'.",
                                0),
              0u);
}

TEST_F(RegistryPreferenceTest, StringAndNumberWritesAndRemoval)
{
    PreferenceImpl<std::string, legacy::UserStoragePolicy> strings;
    PreferenceImpl<unsigned, legacy::UserStoragePolicy> numbers;
    strings.write("username", "someone");
    // Above the signed 32-bit maximum of 2147483647: a detour through a signed int would turn it
    // into -294967296, which the dump and the read below would both reveal.
    numbers.write("previewBuildsEnabled", 4000000000u);
    // The values appear in the order they were written, "username" first, not sorted by name.
    EXPECT_EQ(dump(legacyUserSettingsKey),
              "[" + legacyUserSettingsKey + "]\n\"username\"=sz:\"someone\"\n\"previewBuildsEnabled\"=dword:4000000000\n");
    unsigned number = 0;
    EXPECT_TRUE(numbers.read("previewBuildsEnabled", number));
    EXPECT_EQ(number, 4000000000u);

    // Only the named value goes; the key and its other value stay.
    strings.remove("username");
    EXPECT_EQ(dump(legacyUserSettingsKey), "[" + legacyUserSettingsKey + "]\n\"previewBuildsEnabled\"=dword:4000000000\n");
}

TEST_F(RegistryPreferenceTest, RemovingUnderAMissingKeyDoesNothing)
{
    PreferenceImpl<std::string, legacy::AppStoragePolicy> store;
    store.remove("userId");
    EXPECT_EQ(logged(), std::vector<std::string>{});
    // Dumps the parent of the HolvexClient key, so a key created at a level between would show as
    // well.
    EXPECT_EQ(dump("HKEY_LOCAL_MACHINE\\SOFTWARE\\QuvCorp"), "");
}

TEST_F(RegistryPreferenceTest, WritingToAKeyWithoutWriteAccessIsLogged)
{
    seed("[HKEY_LOCAL_MACHINE\\SOFTWARE\\QuvCorp\\HolvexClient\\settings] access=read\n");
    PreferenceImpl<std::string, legacy::AppStoragePolicy> store;
    // The refused write does not throw; the one error line is how the caller's failure becomes
    // visible.
    store.write("userId", "42");
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_EQ(logged()[0].rfind("E: Could not write preference for key= userId", 0), 0u) << logged()[0];
    std::string value;
    // The key grants reading, so a false here means that no value was stored.
    EXPECT_FALSE(store.read("userId", value));
}

TEST_F(RegistryPreferenceTest, ListsAreSubkeysOfEmptyValues)
{
    PreferenceImpl<std::vector<std::string>, legacy::UserStoragePolicy> store;
    // Each element becomes the name of a value with empty data. Names are unique within a key, so
    // the second "a" falls together with the first and the three elements read back as two.
    store.write("recent", {"a", "b", "a"});
    EXPECT_EQ(dump(legacyUserSettingsKey + "\\recent"), "[" + legacyUserSettingsKey + "\\recent]\n\"a\"=sz:\"\"\n\"b\"=sz:\"\"\n");
    std::vector<std::string> names;
    EXPECT_TRUE(store.read("recent", names));
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

    // Writing an empty list clears the old names but keeps the subkey. Reading it therefore
    // succeeds with no elements, while a list without a subkey, "missing" below, fails the read.
    store.write("recent", {});
    EXPECT_EQ(dump(legacyUserSettingsKey + "\\recent"), "[" + legacyUserSettingsKey + "\\recent]\n");
    EXPECT_TRUE(store.read("recent", names));
    EXPECT_EQ(names, std::vector<std::string>{});

    capture.clear();
    EXPECT_FALSE(store.read("missing", names));
    EXPECT_EQ(logged(),
              std::vector<std::string>{"I: Did not find a value under the preference key 'missing' while reading."});
}

TEST_F(RegistryPreferenceTest, RunAtStartupReadsTheCommandAndNeverFailsForAMissingEntry)
{
    PreferenceImpl<RunAtStartup, StartupStoragePolicy> store;
    // Both members start with values that the read has to replace: a missing entry succeeds and
    // yields a disabled entry with an empty command.
    RunAtStartup entry{true, "old"};
    EXPECT_TRUE(store.read("Holvex", entry));
    EXPECT_FALSE(entry.enabled);
    EXPECT_EQ(entry.command, "");
    EXPECT_EQ(logged(), std::vector<std::string>{});

    // The enabled flag is not stored. The command is written although the flag is false, and the
    // read then reports true because the entry exists.
    store.write("Holvex", RunAtStartup{false, "\"C:\\Holvex\\Holvex.exe\" /autostart"});
    // The text form escapes quotes and backslashes; the read below gets the command back without
    // the escapes.
    EXPECT_EQ(dump(runKey), "[" + runKey + "]\n\"Holvex\"=sz:\"\\\"C:\\\\Holvex\\\\Holvex.exe\\\" /autostart\"\n");
    EXPECT_TRUE(store.read("Holvex", entry));
    EXPECT_TRUE(entry.enabled);
    EXPECT_EQ(entry.command, "\"C:\\Holvex\\Holvex.exe\" /autostart");
}

} // namespace
