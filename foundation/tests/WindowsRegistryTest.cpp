// foundation/windows/WindowsRegistry.h: reading the registry, and compatibility flags.

#include "foundation/windows/WindowsRegistry.h"
#include "oslayer/registry/RegistryStore.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

using namespace holvex::operating_system;

namespace {

// The client lookup tests seed clientExecutable directly under this key and client under its paths
// subkey, so both halves of the path hang off this constant.
const std::string clientKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\QuvCorp\\HolvexClient";
// The two Layers keys differ only in their hive. In both, the value name is a program's full path
// and the value data holds its flags.
const std::string machineLayers =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
const std::string userLayers =
    "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";

/// The texts of the error lines, without the thread and logger prefix.
std::vector<std::string> errorLines(const testing_support::LogCapture& capture)
{
    std::vector<std::string> texts;
    for (const auto& line : capture.lines()) {
        if (line.priority == Poco::Message::PRIO_ERROR) {
            // The first "]: " ends the prefix: "[TID 7][Default]: text" gives "text". The bracket
            // pair in the middle does not match, because no colon follows it.
            texts.push_back(line.text.substr(line.text.find("]: ") + 3));
        }
    }
    return texts;
}

// The fatal assertion needs a function returning void and leaves only this helper. After a failed
// import the calling test still runs on, so its later failures may just follow from this one.
void seed(const std::string& text)
{
    const auto result = testing_support::runTool({"registry", "import", "-"}, text);
    ASSERT_EQ(result.exitCode, 0) << result.err;
}

class WindowsRegistryTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so each one gets its own root, in
    // place before the body seeds anything.
    testing_support::TemporaryMachineRoot root;
};

TEST_F(WindowsRegistryTest, ReadsGroupsAndTypedValues)
{
    // The seed covers four value types, a nested key and a key without values. Settings sits one
    // level below 0000, so listing the groups of Class must give only 0000 and Properties.
    seed("[HKEY_LOCAL_MACHINE\\SYSTEM\\Class\\0000]\n"
         "\"DriverDesc\"=sz:\"Adapter \xc3\xa9\"\n"
         "\"Count\"=dword:4294967295\n"
         "\"Big\"=qword:8589934592\n"
         "\"Blob\"=binary:00ff\n"
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\Class\\0000\\Settings]\n"
         "\"Inner\"=sz:\"deep\"\n"
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\Class\\Properties]\n");
    WindowsRegistry registry(QString::fromStdString("HKEY_LOCAL_MACHINE\\SYSTEM\\Class"));
    EXPECT_EQ(registry.childGroups(), (QStringList{"0000", "Properties"}));

    // From here until endGroup, names resolve relative to 0000.
    registry.beginGroup("0000");
    EXPECT_TRUE(registry.contains("DriverDesc"));
    EXPECT_FALSE(registry.contains("DriverVersion"));
    EXPECT_EQ(registry.value("DriverDesc"), QVariant(QString::fromUtf8("Adapter \xc3\xa9")));
    // A dword comes back as a signed 32-bit number, so 4294967295, with all bits set, reads as -1.
    // The qword 8589934592 is 2 to the power 33 and needs the 64-bit type.
    EXPECT_EQ(registry.value("Count"), QVariant(-1));
    EXPECT_EQ(registry.value("Big"), QVariant(qint64(8589934592)));
    // The length is given because the first byte is zero; without it QByteArray would stop there
    // and be empty.
    EXPECT_EQ(registry.value("Blob"), QVariant(QByteArray("\x00\xff", 2)));
    // A slash in the name reaches into a subgroup without another beginGroup.
    EXPECT_EQ(registry.value("Settings/Inner"), QVariant(QString("deep")));
    EXPECT_TRUE(registry.value("DriverVersion").isNull());
    EXPECT_EQ(registry.value("DriverVersion", QString("fallback")), QVariant(QString("fallback")));
    EXPECT_EQ(registry.childGroups(), QStringList{"Settings"});
    registry.endGroup();

    // An empty key is no value, not the current group read as a value of its parent.
    seed("[HKEY_LOCAL_MACHINE\\SYSTEM]\n\"Class\"=sz:\"parent's value\"\n");
    EXPECT_FALSE(registry.contains(""));
    // Unlike a missing name, an empty key does not even yield the caller's default: the result is
    // an invalid variant.
    EXPECT_FALSE(registry.value("", QString("fallback")).isValid());

    // After endGroup the name is looked up in Class itself, which has no such value. The status
    // stays NoError, so the misses above did not count as errors.
    EXPECT_FALSE(registry.contains("DriverDesc"));
    EXPECT_EQ(registry.status(), QSettings::NoError);
}

TEST_F(WindowsRegistryTest, AnUnreadableKeyReadsEmptyWithAnAccessError)
{
    seed("[HKEY_LOCAL_MACHINE\\SYSTEM\\Class] access=none\n\"v\"=sz:\"x\"\n");
    WindowsRegistry registry(QString::fromStdString("HKEY_LOCAL_MACHINE\\SYSTEM\\Class"));
    // Opening an unreadable key reports nothing yet. The error appears only after the first read,
    // which still answers with the default.
    EXPECT_EQ(registry.status(), QSettings::NoError);
    EXPECT_EQ(registry.value("v", 5), QVariant(5));
    EXPECT_EQ(registry.status(), QSettings::AccessError);

    // A root name that is not a known hive behaves like an unreadable key: an empty list, then
    // AccessError.
    WindowsRegistry unknownRoot(QString("HKEY_NOWHERE\\x"));
    EXPECT_TRUE(unknownRoot.childGroups().isEmpty());
    EXPECT_EQ(unknownRoot.status(), QSettings::AccessError);
}

// The cases fix the result and the output argument separately. An empty string counts as not found
// but still overwrites the output with "", while a wrong type, a missing name, a missing key and
// an empty key path leave it alone.
TEST_F(WindowsRegistryTest, ReadRegistryStringAnswersOnlyNonEmptyStrings)
{
    seed("[HKEY_LOCAL_MACHINE\\A]\n\"text\"=sz:\"value\"\n\"empty\"=sz:\"\"\n\"number\"=dword:1\n");
    const struct {
        std::string key;
        std::string name;
        bool found;
        std::string value;
    } cases[] = {
        {"HKEY_LOCAL_MACHINE\\A", "text", true, "value"},
        {"HKEY_LOCAL_MACHINE\\A", "empty", false, ""},
        {"HKEY_LOCAL_MACHINE\\A", "number", false, "untouched"},
        {"HKEY_LOCAL_MACHINE\\A", "missing", false, "untouched"},
        {"HKEY_LOCAL_MACHINE\\B", "text", false, "untouched"},
        {"", "text", false, "untouched"},
    };
    for (const auto& c : cases) {
        // The starting text makes an output that was not written distinguishable from one set to
        // empty.
        std::string value = "untouched";
        EXPECT_EQ(readRegistryString(c.key, c.name, value), c.found) << c.key << " " << c.name;
        EXPECT_EQ(value, c.value) << c.key << " " << c.name;
    }
}

TEST(CompatibilityFlagsTest, SplittingDropsTildesAndEmptyWords)
{
    // Tildes are deleted as characters and do not separate words: "RUN~AS~ADMIN" becomes the
    // single flag RUNASADMIN. Only the spaces split, and runs of them produce no empty entries.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"~ RUNASADMIN WIN8RTM", {"RUNASADMIN", "WIN8RTM"}},
        {"~RUNASADMIN", {"RUNASADMIN"}},
        {"  HIGHDPIAWARE   ~  ", {"HIGHDPIAWARE"}},
        {"RUN~AS~ADMIN", {"RUNASADMIN"}},
        {"~", {}},
        {"", {}},
    };
    for (const auto& [value, flags] : cases) {
        EXPECT_EQ(splitCompatibilityFlags(value), flags) << value;
    }
}

TEST_F(WindowsRegistryTest, CompatibilityFlagsAreFoundInEitherHiveAndMatchedExactly)
{
    const std::string program = "/games/orv/ORVlauncher.exe";
    const std::string other = "/games/orv/ORVupdater.exe";
    // The launcher has a value only in the user's hive. The updater has one in both hives with
    // different flags, so finding RUNASADMIN for it requires going on after the machine-wide value
    // fails to match.
    seed("[" + machineLayers + "]\n\"" + other + "\"=sz:\"WIN8RTM\"\n"
         "[" + userLayers + "]\n\"" + program + "\"=sz:\"~ RUNASADMIN WIN8RTM\"\n\"" + other + "\"=sz:\"RUNASADMIN\"\n");

    EXPECT_TRUE(hasCompatibilityFlag(program, "RUNASADMIN")) << "a current-user-only value";
    EXPECT_FALSE(hasCompatibilityFlag(program, "runasadmin"));
    EXPECT_TRUE(hasCompatibilityFlag(program, "WIN8RTM"));
    // Splitting removes the tilde, so it cannot match as a flag although the stored value contains
    // it.
    EXPECT_FALSE(hasCompatibilityFlag(program, "~"));
    // The machine-wide value is searched first; without the flag there, the user's value decides.
    EXPECT_TRUE(hasCompatibilityFlag(other, "RUNASADMIN"));
    EXPECT_FALSE(hasCompatibilityFlag("/elsewhere.exe", "RUNASADMIN"));
}

TEST_F(WindowsRegistryTest, TheClientProgramIsTheSeededFolderJoinedWithTheSeededFile)
{
    // Seeded by another process, as an installer would.
    ASSERT_EQ(testing_support::runTool({"registry", "set", clientKey, "clientExecutable", "sz", "HolvexClient.exe"})
                  .exitCode,
              0);
    ASSERT_EQ(
        testing_support::runTool({"registry", "set", clientKey + "\\paths", "client", "sz", "/opt/QuvCorp/Holvex"}).exitCode,
        0);
    // Capturing starts after the seeding, so the check for error lines concerns the lookup alone.
    testing_support::LogCapture capture;
    const auto path = holvexClientExecutablePath();
    // This must be a fatal check, since the next line reads through the result.
    ASSERT_TRUE(path.hasValue()) << capture.dump();
    EXPECT_EQ(path->text(), "/opt/QuvCorp/Holvex/HolvexClient.exe");
    EXPECT_TRUE(errorLines(capture).empty()) << capture.dump();
}

TEST_F(WindowsRegistryTest, AMissingClientValueIsLoggedAndGivesNothing)
{
    {
        testing_support::LogCapture capture;
        // Nothing is seeded yet, so both values are missing, but only the executable name is
        // reported: the lookup gives up at the first failure.
        EXPECT_FALSE(holvexClientExecutablePath().hasValue());
        EXPECT_EQ(errorLines(capture), std::vector<std::string>{"Failed to get QUV Holvex executable name."});
    }
    ASSERT_EQ(testing_support::runTool({"registry", "set", clientKey, "clientExecutable", "sz", "HolvexClient.exe"})
                  .exitCode,
              0);
    // The paths key now exists with an unrelated value, so what fails is the missing client value
    // and not a missing key.
    ASSERT_EQ(testing_support::runTool({"registry", "set", clientKey + "\\paths", "other", "sz", "/x"}).exitCode, 0);
    testing_support::LogCapture capture;
    EXPECT_FALSE(holvexClientExecutablePath().hasValue());
    EXPECT_EQ(errorLines(capture), std::vector<std::string>{"Failed to get QUV Holvex directory."});
}

} // namespace
