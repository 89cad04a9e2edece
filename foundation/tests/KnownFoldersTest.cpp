// foundation/windows/KnownFolders.h: the client's folders, the known-folder lookups and their failures.

#include "foundation/windows/KnownFolders.h"

#include "testing/ScopedVariable.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/LogCapture.h"
#include "testing/ToolRunner.h"
#include "oslayer/seeds/FolderSeeds.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using namespace holvex::file_system;

using testing_support::ScopedVariable;

// Fixture whose temporary machine root stands in for the real folders, so expected paths can be
// built from the root and the lookups leave the user's own folders alone.
class Folders : public ::testing::Test {
protected:
    // The account name is asked for at run time, so the expected path holds for whichever user
    // runs the tests.
    std::string user() const { return (root.path() / "Users" / oslayer::currentUserName()).string(); }
    std::string programData() const { return (root.path() / "ProgramData").string(); }

    testing_support::TemporaryMachineRoot root;
    testing_support::LogCapture capture;
};

TEST_F(Folders, ClientFoldersAppendTheirSuffixesWithForwardSlashes)
{
    EXPECT_EQ(localAppDataFolder(), user() + "/AppData/Local");
    EXPECT_EQ(userProfileFolder(), user());
    EXPECT_EQ(localMakerDataFolder(), user() + "/AppData/Local/QuvCorp");
    // The client folders grow by suffixes on a base folder: the local data folder, then
    // "/QuvCorp", then "/Holvex". The documents folder differs, with the single name "QUV Holvex".
    EXPECT_EQ(localClientDataFolder(), user() + "/AppData/Local/QuvCorp/Holvex");
    EXPECT_EQ(machineMakerDataFolder(), programData() + "/QuvCorp");
    EXPECT_EQ(machineClientDataFolder(), programData() + "/QuvCorp/Holvex");
    EXPECT_EQ(machineClientDataFolderExpanded(), programData() + "/QuvCorp/Holvex");
    EXPECT_EQ(logsFolder(), programData() + "/QuvCorp/Holvex/logs");
    EXPECT_EQ(documentsClientFolder(), user() + "/Documents/QUV Holvex");
    // Successful lookups write nothing to the log, so a line there points to a failed lookup.
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

TEST_F(Folders, FailingKnownFolderLogsItsIdAndLeavesTheBareSuffixes)
{
    // The seed makes the lookup answer with a failure code and no path. The base is then empty and
    // the suffixes are still appended, so a caller gets a path starting at "/QuvCorp" and no
    // exception.
    oslayer::setFolderSeed(oslayer::KnownFolder::LocalAppData, oslayer::FolderSeed{std::nullopt, oslayer::E_FAIL});
    EXPECT_EQ(localClientDataFolder(), "/QuvCorp/Holvex");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].priority, Poco::Message::PRIO_ERROR);
    // -2147467259 is E_FAIL, 0x80004005, printed as a signed 32-bit number.
    EXPECT_TRUE(capture.contains("]: Failed to get known directory path for Folder ID "
                                 "'{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}', error -2147467259."))
        << capture.dump();
}

TEST_F(Folders, FolderThatIsNotUtf8FailsItsConversion)
{
    // Host folder names are bytes; a home folder named in another encoding is not UTF-8.
    const ScopedVariable noRoot(oslayer::machineRootVariable, nullptr);
    // C3 opens a two-byte UTF-8 sequence and needs a second byte from 80 to BF, but 28 is a plain
    // "(". The conversion fails, and the result is an empty path and a log line.
    const ScopedVariable home("HOME", "/home/\xC3\x28");
    EXPECT_EQ(userProfileFolder(), "");
    EXPECT_TRUE(capture.contains("]: Failed to convert known directory path for Folder ID "
                                 "'{5E6C858F-0E22-4760-9AFE-EA3317B67173}'. Exception: "))
        << capture.dump();
}

TEST_F(Folders, ShellFoldersFallBackToTheEnvironment)
{
    // Both lookups have to fail before the environment is asked: ALLUSERSPROFILE stands in for the
    // program data folder and USERPROFILE for the documents folder.
    oslayer::setFolderSeed(oslayer::KnownFolder::ProgramData, oslayer::FolderSeed{std::nullopt, oslayer::E_FAIL});
    oslayer::setFolderSeed(oslayer::KnownFolder::Documents, oslayer::FolderSeed{std::nullopt, oslayer::E_FAIL});
    {
        const ScopedVariable allUsers("ALLUSERSPROFILE", "/srv/all-users");
        const ScopedVariable profile("USERPROFILE", "/home/profile");
        EXPECT_EQ(machineMakerDataFolder(), "/srv/all-users/QuvCorp");
        EXPECT_EQ(machineClientDataFolder(), "/srv/all-users/QuvCorp/Holvex");
        EXPECT_EQ(documentsClientFolder(), "/home/profile/QUV Holvex");
    }
    {
        // The variable's own references are expanded once.
        const ScopedVariable base("ORV_TEST_BASE", "/srv/base");
        // The value refers to another variable, so "$ORV_TEST_BASE/all" has to become
        // "/srv/base/all" before the suffix is added.
        const ScopedVariable allUsers("ALLUSERSPROFILE", "$ORV_TEST_BASE/all");
        EXPECT_EQ(machineMakerDataFolder(), "/srv/base/all/QuvCorp");
    }
    const ScopedVariable noAllUsers("ALLUSERSPROFILE", nullptr);
    // With the lookup failing and the variable gone there is no base left. This case throws,
    // unlike the local data folder above, which falls back to its bare suffixes.
    EXPECT_THROW(machineClientDataFolder(), Poco::NotFoundException);
    // The logs folder lies below the machine's client folder, so the same exception passes through
    // it.
    EXPECT_THROW(logsFolder(), Poco::NotFoundException);
}

TEST(KnownFolderIdText, IsTheThirtyEightCharacterRegistryForm)
{
    const std::string text = knownFolderIdText(oslayer::FOLDERID_Documents);
    EXPECT_EQ(text, "{FDD39AD0-238F-46AF-ADB4-6C85480369C7}");
    // 32 hexadecimal digits, four hyphens and two braces make 38 characters.
    EXPECT_EQ(text.size(), 38u);
}

TEST(ExecutableFolder, IsTheProgramsFolderWithATrailingSeparator)
{
    // /proc/self/exe links to the running program on Linux. parent_path drops the final slash, so
    // it is added again for the comparison.
    const std::string expected = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/";
    EXPECT_EQ(executableFolder(), expected);
    EXPECT_EQ(defaultLibraryFolder(), expected + "Games");
}

TEST(ExecutableFolder, AFolderNameThatIsNotUtf8GivesTheWorkingFolder)
{
    // A copy of the probe in a folder named with the byte FF, which no UTF-8 text holds.
    const testing_support::TemporaryDirectory scratch{"orv-folders"};
    const std::filesystem::path folder = std::filesystem::path(scratch.path()) / "bad\xff";
    std::filesystem::create_directories(folder);
    const std::filesystem::path copy = folder / "probe";
    // The folder is worked out from where the program itself lies, so the probe has to be copied
    // there and run as a process of its own. The test program cannot move its own file.
    std::filesystem::copy_file(ORV_FOLDERS_PROBE, copy);
    const testing_support::ToolResult result = testing_support::runProgram(copy.string(), {});
    // The expected text relies on the probe running in the same working folder as this test.
    const std::string working = std::filesystem::current_path().string() + "/";
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The probe prints two lines, the program's folder and the default library folder, so both are
    // seen to use the replacement. Exit code 0 shows that the odd name does not stop the program.
    EXPECT_EQ(result.out, working + "\n" + working + "Games\n");
    EXPECT_NE(result.err.find("The program's path is not valid UTF-8; the working folder stands in for its folder."),
              std::string::npos)
        << result.err;

    // From a folder with a UTF-8 name the probe names that folder.
    const std::filesystem::path plain = std::filesystem::path(ORV_FOLDERS_PROBE).parent_path().string() + "/";
    const testing_support::ToolResult original = testing_support::runProgram(ORV_FOLDERS_PROBE, {});
    EXPECT_EQ(original.out, plain.string() + "\n" + plain.string() + "Games\n");
}

TEST(PathConstants, AreComputedOnceFromTheFoldersOfTheirFirstUse)
{
    std::string first;
    {
        // This root lives only to the end of the block. The paths taken from it are compared again
        // after it is gone.
        const testing_support::TemporaryMachineRoot root;
        first = systemPreferenceFilePath();
        // Only the end of the path is compared, since the root's own name differs from run to run.
        EXPECT_EQ(first.substr(first.size() - std::string("/QuvCorp/Holvex/config.json").size()),
                  "/QuvCorp/Holvex/config.json");
        EXPECT_NE(localPreferenceFilePath().find("/QuvCorp/Holvex/Configuration/config.json"), std::string::npos);
        // The storage folder is a sibling of the config file. The comparison holds only if both
        // paths were first used under the same root, so an earlier use of just one of them in this
        // process would break it.
        EXPECT_EQ(defaultStorageFolder(), first.substr(0, first.size() - std::string("config.json").size()) + "storage");
    }
    const testing_support::TemporaryMachineRoot otherRoot;
    // A second root moves the folders, but the path worked out on first use is kept for the life
    // of the process. Code that needs the current folder has to call the folder functions instead.
    EXPECT_EQ(systemPreferenceFilePath(), first);
}

} // namespace
