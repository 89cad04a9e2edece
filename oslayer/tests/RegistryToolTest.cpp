// The orv-oslayer tool's registry seeds, dumps and exit codes.

#include "oslayer/registry/RegistryKey.h"
#include "testing/FileContents.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace oslayer;
using testing_support::runTool;

namespace {

using testing_support::readFile;

// These tests run the orv-oslayer tool through runTool and compare its exit code, output and error
// text with what is expected, often reading the same keys back through RegistryKey in the test's
// own process. The two sides share no objects, so they agree only through the stored registry
// under the current machine root. Seeding steps use ASSERT because the later checks mean nothing
// without them. The order of commands matters where access rights are involved: values are seeded
// first, and the key is restricted afterwards.
class RegistryToolTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so every test starts with its own root
    // object.
    testing_support::TemporaryMachineRoot root;
};

TEST_F(RegistryToolTest, SeedsValuesAndRightsThatThisProcessSees)
{
    const std::string client = "HKEY_LOCAL_MACHINE\\SOFTWARE\\QuvCorp\\HolvexClient";
    ASSERT_EQ(runTool({"registry", "set", client, "clientExecutable", "sz", "Holvex.exe"}).exitCode, 0);
    ASSERT_EQ(runTool({"registry", "set", client + "\\paths", "client", "sz", "/opt/QuvCorp/Holvex"}).exitCode, 0);
    // The name @ stands for the key's default value, which RegistryKey reads under the empty name.
    // The number is given in hexadecimal here, but dump prints it in decimal: 0x10 becomes 16.
    ASSERT_EQ(runTool({"registry", "set", client, "@", "dword", "0x10"}).exitCode, 0);
    ASSERT_EQ(runTool({"registry", "key", client, "read"}).exitCode, 0);

    EXPECT_EQ(RegistryKey(client + "\\paths", true).getString("client"), "/opt/QuvCorp/Holvex");
    EXPECT_EQ(RegistryKey(client, true).getInt(""), 16);

    const auto dump = runTool({"registry", "dump", client});
    EXPECT_EQ(dump.exitCode, 0) << dump.err;
    // The exact text fixes the order: clientExecutable comes before the default value, as they
    // were set, then a blank line and the subkey. The access suffix appears only on the key that
    // was given a right of its own, not on paths below it.
    EXPECT_EQ(dump.out, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QuvCorp\\HolvexClient] access=read\n"
                        "\"clientExecutable\"=sz:\"Holvex.exe\"\n"
                        "@=dword:16\n"
                        "\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QuvCorp\\HolvexClient\\paths]\n"
                        "\"client\"=sz:\"/opt/QuvCorp/Holvex\"\n");
    // Key and value names are found regardless of case, and get prints the bare text without type
    // or quotes.
    const auto get = runTool({"registry", "get", client + "\\PATHS", "CLIENT"});
    EXPECT_EQ(get.out, "/opt/QuvCorp/Holvex\n");
}

TEST_F(RegistryToolTest, AWriteToAKeySeededReadOnlyIsDeniedAndLeavesTheStoreUnchanged)
{
    const std::string client = "HKEY_LOCAL_MACHINE\\SOFTWARE\\QuvCorp\\HolvexClient";
    ASSERT_EQ(runTool({"registry", "set", client, "clientExecutable", "sz", "Holvex.exe"}).exitCode, 0);
    ASSERT_EQ(runTool({"registry", "key", client, "read"}).exitCode, 0);
    // Taken after the key has been made read-only, so the later comparison covers the refused
    // write and nothing from the seeding.
    const std::string before = readFile(hiveFile(RegistryHive::LocalMachine));

    RegistryKey key(client);
    try {
        key.setString("clientExecutable", "other.exe");
        // Reached only if setString did not throw. FAIL records the failure and leaves the test.
        FAIL() << "the write succeeded";
    } catch (const Poco::Exception& error) {
        EXPECT_EQ(error.code(), static_cast<int>(ERROR_ACCESS_DENIED));
    }
    // The refusal is reported twice, as the exception's code and as the last error. This is
    // checked before another RegistryKey is used, which could replace the last error.
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(readFile(hiveFile(RegistryHive::LocalMachine)), before);
    EXPECT_EQ(RegistryKey(client, true).getString("clientExecutable"), "Holvex.exe");
}

TEST_F(RegistryToolTest, ImportTakesWhatDumpWrites)
{
    // The second key has no values, so its header with access=none is all that import has to keep
    // and dump has to give back.
    const std::string text = "[HKEY_LOCAL_MACHINE\\SYSTEM\\Adapters\\0000]\n"
                             "\"DriverDesc\"=sz:\"NVIDIA GeForce RTX 3080\"\n"
                             "\"Blob\"=binary:00ff\n"
                             "\n"
                             "[HKEY_USERS\\S-1-5-21-1-2-3-1001\\SOFTWARE] access=none\n";
    // The argument - makes the tool read standard input, which runTool fills from its second
    // argument.
    const auto imported = runTool({"registry", "import", "-"}, text);
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    EXPECT_EQ(runTool({"registry", "dump", "HKLM\\SYSTEM\\Adapters\\0000"}).out,
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\Adapters\\0000]\n\"DriverDesc\"=sz:\"NVIDIA GeForce RTX 3080\"\n"
              "\"Blob\"=binary:00ff\n");
    EXPECT_EQ(runTool({"registry", "dump", "HKU\\S-1-5-21-1-2-3-1001\\SOFTWARE"}).out,
              "[HKEY_USERS\\S-1-5-21-1-2-3-1001\\SOFTWARE] access=none\n");
    // A key with access none looks absent to RegistryKey although dump still lists it. Setting it
    // to inherit below makes it visible again.
    EXPECT_FALSE(RegistryKey("HKU\\S-1-5-21-1-2-3-1001\\SOFTWARE", true).exists());

    ASSERT_EQ(runTool({"registry", "delete", "HKLM\\SYSTEM\\Adapters\\0000", "Blob"}).exitCode, 0);
    ASSERT_EQ(runTool({"registry", "key", "HKU\\S-1-5-21-1-2-3-1001\\SOFTWARE", "inherit"}).exitCode, 0);
    EXPECT_TRUE(RegistryKey("HKU\\S-1-5-21-1-2-3-1001\\SOFTWARE", true).exists());
    RegistryKey::Values names;
    RegistryKey("HKLM\\SYSTEM\\Adapters\\0000", true).values(names);
    EXPECT_EQ(names, RegistryKey::Values{"DriverDesc"});
}

TEST_F(RegistryToolTest, BadCommandLinesAndFailuresHaveTheirExitCodes)
{
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string errorText;
    };
    // Exit code 2 answers a bad command line or bad import text, and 1 a well-formed command that
    // failed. The "error 2" in the get case is the Windows code for a missing file, not the exit
    // code. 4294967296 is one more than a 32-bit dword can hold.
    const std::vector<Case> cases{
        {{}, 2, "usage: orv-oslayer"},
        {{"nonsense"}, 2, "unknown command 'nonsense'"},
        {{"registry", "set", "HKEY_NOWHERE\\x", "v", "sz", "x"}, 2, "does not start with HKEY_LOCAL_MACHINE"},
        {{"registry", "set", "HKLM\\x", "v", "dword", "4294967296"}, 2, "bad number '4294967296'"},
        {{"registry", "key", "HKLM\\x", "write"}, 2, "access is full, read, none or inherit"},
        {{"registry", "get", "HKLM\\x", "v"}, 1, "error 2 (The system cannot find the file specified.)"},
        {{"registry", "import", "-"}, 2, "line 1: expected '['"},
        {{"geo", "set", "Atlantis"}, 2, "unknown nation 'Atlantis'"},
    };
    for (const auto& c : cases) {
        // The size is tested first because the first two cases have fewer than two arguments, so
        // arguments[1] would be out of range.
        const bool import = c.arguments.size() == 3 && c.arguments[1] == "import";
        const auto result = runTool(c.arguments, import ? "not a registry text" : "");
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_NE(result.err.find(c.errorText), std::string::npos) << result.err;
    }
}

TEST_F(RegistryToolTest, RootOptionNamesTheMachine)
{
    testing_support::TemporaryMachineRoot other;
    // The innermost root is the environment's now; --root points the tool at the first one.
    ASSERT_EQ(runTool({"--root", root.path().string(), "registry", "set", "HKCU\\A", "v", "qword", "5"}).exitCode, 0);
    // This process reads the inner root, where the key must be missing. The hive file checked next
    // shows that the write went to the outer one.
    EXPECT_FALSE(RegistryKey("HKCU\\A", true).exists());
    EXPECT_TRUE(std::filesystem::exists(root.path() / "registry" / "HKEY_CURRENT_USER.reg"));
}

} // namespace
