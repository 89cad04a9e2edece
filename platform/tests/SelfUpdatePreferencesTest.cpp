// platform/SelfUpdatePreferences.h: the self-update preferences file and its reads.

#include "platform/SelfUpdatePreferences.h"

#include "foundation/json/Json.h"
#include "foundation/windows/KnownFolders.h"
#include "platform/PreferenceFiles.h"
#include "platform/tests/PreferencesTestSupport.h"
#include "testing/HeldFile.h"
#include "testing/ToolRunner.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using namespace holvex::preferences;
using preferences_test::readFile;
using preferences_test::writeFile;

// The three stores work on one JSON file, each on its own kind of member, so the tests can check
// that a write by one leaves the members of the others alone.
class SelfUpdatePreferenceTest : public preferences_test::MachineTest {
protected:
    // Only a folder is prepared here, not the file, so a test starts without selfupdate.json
    // unless it writes one.
    SelfUpdatePreferenceTest() { std::filesystem::create_directories(holvex::file_system::machineClientDataFolder()); }

    // Built separately from selfUpdateFilePath, so the first test can compare the two.
    static std::string filePath() { return holvex::file_system::machineMakerDataFolder() + "/Holvex/selfupdate.json"; }

    static std::string content()
    {
        // Parsing and printing again removes differences in white space, and Poco's objects list
        // their members sorted by name, so expectations do not depend on the order of writing. A
        // file that holds no JSON object makes this throw and fails the test.
        Poco::JSON::Parser parser;
        return holvex::json::stringify(*parser.parse(readFile(filePath())).extract<Poco::JSON::Object::Ptr>());
    }

    PreferenceImpl<SelfUpdateMountpointSetting, SelfUpdateStoragePolicy> mountpoints;
    PreferenceImpl<UpdateFiles, SelfUpdateStoragePolicy> files;
    PreferenceImpl<UpdateSymlinks, SelfUpdateStoragePolicy> symlinks;
};

TEST_F(SelfUpdatePreferenceTest, WritersCreateTheFileAndKeepOtherComponentsMembers)
{
    EXPECT_EQ(selfUpdateFilePath(), filePath());
    // The key is the component's name and becomes the prefix of the members: "overlay" gives
    // overlayChannel and overlayVersion.
    mountpoints.write("overlay", SelfUpdateMountpointSetting{"beta", "1.2.3"});
    EXPECT_EQ(content(), R"({"overlayChannel":"beta","overlayVersion":"1.2.3"})");

    // Deliberately out of alphabetical order: the list must come back as "b.dll", "a.dll",
    // unsorted.
    files.write("client", UpdateFiles{{"b.dll", "a.dll"}});
    symlinks.write("client", UpdateSymlinks{{{"C:/link", "C:/target"}}});
    // The second write replaces both overlay members and must carry the client members over from
    // the file.
    mountpoints.write("overlay", SelfUpdateMountpointSetting{"master", "2.0"});
    EXPECT_EQ(content(), R"({"clientFiles":["b.dll","a.dll"],"clientSymlinks":{"C:/link":"C:/target"},)"
                         R"("overlayChannel":"master","overlayVersion":"2.0"})");
    EXPECT_EQ(logged(),
              (std::vector<std::string>{
                  "I: Wrote self-update mountpoint setting 'beta / 1.2.3' for component overlay into " + filePath(),
                  "I: Wrote self-update files for component client into " + filePath(),
                  "I: Wrote self-update symbolic links for component client into " + filePath(),
                  "I: Wrote self-update mountpoint setting 'master / 2.0' for component overlay into " + filePath()}));

    SelfUpdateMountpointSetting setting;
    EXPECT_TRUE(mountpoints.read("overlay", setting));
    EXPECT_EQ(setting.channel, "master");
    EXPECT_EQ(setting.version, "2.0");
    UpdateFiles list;
    EXPECT_TRUE(files.read("client", list));
    EXPECT_EQ(list.files, (std::vector<std::string>{"b.dll", "a.dll"}));
}

TEST_F(SelfUpdatePreferenceTest, AnUnreadableFileIsReplacedByTheMembersWritten)
{
    // Text that is no JSON counts as holding no records, so the write starts from an empty
    // document.
    writeFile(filePath(), "not json");
    files.write("client", UpdateFiles{{"a"}});
    EXPECT_EQ(content(), R"({"clientFiles":["a"]})");
}

// Unlike a file that holds no document, one that cannot be read may hold the other components'
// records: it is left as it is, and the write is given up after a warning.
TEST_F(SelfUpdatePreferenceTest, AFileThatCannotBeReadIsLeftAsItIs)
{
    // Gives the file a record of another component, which would be lost if the blocked write below
    // started from an empty document.
    files.write("overlay", UpdateFiles{{"overlay.dll"}});
    const std::string before = readFile(filePath());
    capture.clear();
    {
        const testing_support::HeldFile writer(filePath(), std::chrono::seconds(30));
        // Without the hold in effect the write would simply succeed, and the checks after the
        // block would fail for the wrong reason.
        EXPECT_TRUE(writer.held());
        files.write("client", UpdateFiles{{"a"}});
        // A reader meanwhile takes the whole copy that a write in place keeps beside the file.
        writeFile(filePath() + holvex::preferences::inPlaceCopySuffix, R"({"overlayFiles":["from-copy.dll"]})");
        // The copy names a different file than the held one, "from-copy.dll" against
        // "overlay.dll", so the result shows which of the two was read.
        UpdateFiles list;
        EXPECT_TRUE(files.read("overlay", list));
        EXPECT_EQ(list.files, (std::vector<std::string>{"from-copy.dll"}));
        std::filesystem::remove(filePath() + holvex::preferences::inPlaceCopySuffix);
    }
    // The hold ended with the block, so the file can be read again. The raw text is compared,
    // which would also reveal a rewrite with the same members.
    EXPECT_EQ(readFile(filePath()), before);
    const std::vector<std::string> warnings = loggedContaining("Could not save update information");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("the file cannot be read, so it is left as it is"), std::string::npos) << warnings[0];
}

TEST_F(SelfUpdatePreferenceTest, MountpointReads)
{
    SelfUpdateMountpointSetting setting{"keep", "keep"};
    EXPECT_FALSE(mountpoints.read("overlay", setting));
    EXPECT_FALSE(std::filesystem::exists(filePath())) << "readers never create the file";

    // Two incomplete components: overlay has a channel but no version, which counts as not found,
    // and client has a number as its version, which is an error.
    writeFile(filePath(), R"({"overlayChannel": "beta", "clientChannel": "beta", "clientVersion": 5})");
    capture.clear();
    EXPECT_FALSE(mountpoints.read("overlay", setting));
    EXPECT_EQ(logged(),
              std::vector<std::string>{"I: Did not find a value under the preference key 'overlay' while reading."});

    capture.clear();
    EXPECT_FALSE(mountpoints.read("client", setting));
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_EQ(logged()[0].rfind("E: Unexpected error while reading the preference value of the key 'client'.", 0), 0u);
    // The client's channel "beta" was readable, yet the setting is untouched: a failed read does
    // not leave half a result.
    EXPECT_EQ(setting.channel, "keep");
}

TEST_F(SelfUpdatePreferenceTest, FileListElementsAreTakenAsTextAndANullFailsTheRead)
{
    // The number 42 and the value true become the texts "42" and "true"; null has no text form and
    // fails the whole list.
    writeFile(filePath(), R"({"aFiles": ["x.dll", 42, true], "bFiles": ["x.dll", null]})");
    UpdateFiles list;
    EXPECT_TRUE(files.read("a", list));
    EXPECT_EQ(list.files, (std::vector<std::string>{"x.dll", "42", "true"}));

    capture.clear();
    list.files = {"unchanged"};
    EXPECT_FALSE(files.read("b", list));
    // Even "x.dll", which stands before the null, does not reach the caller's list.
    EXPECT_EQ(list.files, std::vector<std::string>{"unchanged"});
    const auto lines = logged();
    // A failed conversion logs twice: first a warning with the file and the cause, then the usual
    // line for a value not found.
    ASSERT_EQ(lines.size(), 2u) << capture.dump();
    EXPECT_EQ(lines[0].rfind("W: Could not read update information from: '" + filePath() + "'.", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("Can not convert empty value."), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "I: Did not find a value under the preference key 'b' while reading.");
}

TEST_F(SelfUpdatePreferenceTest, SymlinksWithAnEmptyNameOrTargetAreSkipped)
{
    // Only the first pair has both a name and a target. The other two are dropped without failing
    // the read.
    writeFile(filePath(), R"({"aSymlinks": {"C:/one": "C:/1", "C:/two": "", "": "C:/3"}})");
    UpdateSymlinks links;
    EXPECT_TRUE(symlinks.read("a", links));
    EXPECT_EQ(links.links, (std::map<std::string, std::string>{{"C:/one", "C:/1"}}));
}

TEST_F(SelfUpdatePreferenceTest, RemoveDeletesTheLegacyRegistryValueAndLeavesTheFile)
{
    const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\QuvCorp\\Holvex\\autoupdate";
    ASSERT_EQ(testing_support::runTool({"registry", "import", "-"},
                                       "[" + key + "]\n\"overlay\"=sz:\"x\"\n\"client\"=sz:\"y\"\n")
                  .exitCode,
              0);
    // The spaces after the colons matter: the raw comparison at the end would notice if the file
    // had been parsed and saved again.
    writeFile(filePath(), R"({"overlayChannel": "beta", "overlayVersion": "1"})");

    // Deletes the registry value named after the component. The "client" value beside it stays,
    // and so do the overlay members in the file.
    mountpoints.remove("overlay");

    EXPECT_EQ(testing_support::runTool({"registry", "dump", key}).out, "[" + key + "]\n\"client\"=sz:\"y\"\n");
    EXPECT_EQ(readFile(filePath()), R"({"overlayChannel": "beta", "overlayVersion": "1"})");
}

} // namespace
