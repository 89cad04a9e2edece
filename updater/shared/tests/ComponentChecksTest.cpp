// updater/shared/ComponentChecks.h: component versions, channels, paths and file integrity.

#include "updater/shared/ComponentChecks.h"
#include "updater/shared/UpdatableComponent.h"

#include "foundation/TracedError.h"
#include "foundation/windows/InteractiveUser.h"
#include "oslayer/files/FileHandles.h"
#include "logging/LoggingState.h"
#include "testing/updater/UpdaterTestSupport.h"

#include <gtest/gtest.h>

namespace {

using holvex::updater_shared::checkChannel;
using holvex::updater_shared::checkComponentVersion;
using holvex::updater_shared::FileIntegrityState;
using holvex::updater_shared::UpdatableFile;
using updater_test::content;
using updater_test::write;

using ComponentChecksTest = updater_test::UpdaterTest;

// Drives the version, channel and path helpers and UpdatableFile::checkFileIntegrity, and judges
// them by return values, captured log lines and the files left on disk. The string helpers are
// called directly on literals. The integrity tests write an installed and a downloaded copy under
// the scratch folder, run the check on one file record, then read back its state and failure
// count. Captured log lines pile up within a test, so a step that compares a whole list of them
// needs a cleared capture or a test that has logged nothing relevant before.
TEST_F(ComponentChecksTest, VersionsAreNormalisedOrFallBack)
{
    EXPECT_EQ(checkComponentVersion("2.7"), "2.7.0.0");
    EXPECT_EQ(checkComponentVersion("2.7.2.46"), "2.7.2.46");
    // This has to come before the malformed versions below, whose warnings stay in the capture. It
    // proves that padding "2.7" to four parts is silent.
    EXPECT_TRUE(lines(Poco::Message::PRIO_WARNING).empty());
    EXPECT_EQ(checkComponentVersion("abc"), "0.0.0.0");
    EXPECT_EQ(checkComponentVersion(""), "0.0.0.0");
    // The carriage return and line feed go in as real control characters and come out in the
    // warning as visible escapes, in both places where the version is quoted. The input therefore
    // stays within one log entry.
    EXPECT_EQ(checkComponentVersion("x\r\n[Error] forged"), "0.0.0.0");
    EXPECT_EQ(lines(Poco::Message::PRIO_WARNING),
              (std::vector<std::string>{
                  "Invalid component version 'abc': The version 'abc' does not conform to the format "
                  "Major.Minor.[Patch.Build].. Falling back to '0.0.0.0'",
                  "Invalid component version '': The version '' does not conform to the format "
                  "Major.Minor.[Patch.Build].. Falling back to '0.0.0.0'",
                  "Invalid component version 'x\\r\\n[Error] forged': The version 'x\\r\\n[Error] forged' does "
                  "not conform to the format Major.Minor.[Patch.Build].. Falling back to '0.0.0.0'"}));
}

TEST_F(ComponentChecksTest, ChannelsOfUpTo64LettersDigitsAndDashesPass)
{
    const std::string longest(64, 'a');
    const std::string tooLong(65, 'a');
    // The limit of 64 is inclusive, hence one name on each side of it. An empty channel gives
    // "master" as well, but counts as unset rather than wrong and draws no warning. The accented
    // letter is two bytes outside ASCII, so it is refused while the warning repeats it unchanged.
    const struct {
        std::string channel;
        std::string expected;
        // Left empty where the channel must pass without any warning.
        std::string warning;
    } cases[] = {
        {"", "master", ""},
        {"Beta-2", "Beta-2", ""},
        {longest, longest, ""},
        {tooLong, "master",
         "Channel '" + tooLong + "' failed verification - channel name too long; defaulting to 'master'."},
        {"beta_2", "master", "Channel 'beta_2' failed verification - illegal characters detected; defaulting to 'master'."},
        {"beta!", "master", "Channel 'beta!' failed verification - illegal characters detected; defaulting to 'master'."},
        {"b\xc3\xa9ta", "master",
         "Channel 'b\xc3\xa9ta' failed verification - illegal characters detected; defaulting to 'master'."},
        {"../x", "master", "Channel '../x' failed verification - illegal characters detected; defaulting to 'master'."},
        // A line break forges no log line of its own.
        {"beta\n[Error] forged", "master",
         "Channel 'beta\\n[Error] forged' failed verification - illegal characters detected; defaulting to 'master'."},
    };
    for (const auto& entry : cases) {
        // Without this, the warnings of earlier cases would still be in the list and the exact
        // comparison below would fail.
        capture.clear();
        EXPECT_EQ(checkChannel(entry.channel), entry.expected) << entry.channel;
        const std::vector<std::string> warnings = lines(Poco::Message::PRIO_WARNING);
        EXPECT_EQ(warnings, entry.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{entry.warning})
            << entry.channel;
    }
}

TEST_F(ComponentChecksTest, OnlyPathsThatStayInTheirFolderAreContained)
{
    // Dots matter only when they make up a whole segment: "a..b", "..x" and "..y" are ordinary
    // names and pass. Both slash directions separate segments.
    for (const char* path : {"ORVlauncher.exe", "bin/x.dll", "bin\\x.dll", "a..b/c", "..x", "x/..y/z"}) {
        EXPECT_TRUE(holvex::updater_shared::isContainedRelativePath(path)) << path;
    }
    // The refusal goes by form, not by where the path ends up: "a\..\x" would resolve to "x"
    // inside the folder and is refused all the same. A drive prefix is enough too, even without a
    // slash after it, as in "C:x".
    for (const char* path : {"", "/etc/passwd", "\\x", "C:x", "C:\\Windows\\x", "../../x", "a/../../x", "a\\..\\x",
                             "..", "a/.."}) {
        EXPECT_FALSE(holvex::updater_shared::isContainedRelativePath(path)) << path;
    }
}

TEST_F(ComponentChecksTest, SpellingsOfOneFileCompareAlikeAndOnlyPathsBelowAFolderLieBelowIt)
{
    using holvex::updater_shared::comparablePath;
    using holvex::updater_shared::liesBelow;
    const std::string install = "/home/p/ORV Launcher";
    // These spellings must reduce to one string: "." segments, doubled and trailing slashes
    // vanish, a backslash counts as a slash, and letters are lowered. In "/data/sub9/../../" the
    // two parent steps cancel sub9 and then data. A parent step at the root stays at the root, as
    // in "/../home". The test creates none of these folders, so the result comes from the text
    // alone.
    for (const std::string& spelling : std::vector<std::string>{
             install + "/./ORVlauncher.exe", install + "//ORVlauncher.exe", install + "/data/sub9/../../ORVlauncher.exe",
          install + "\\ORVLAUNCHER.EXE", install + "/ORVlauncher.exe/", "/home/p/orv launcher/./ORVlauncher.exe",
          "/../home/p/ORV Launcher/ORVlauncher.exe", install + "/data\\sub9/../ORVlauncher.exe"}) {
        EXPECT_EQ(comparablePath(spelling), "/home/p/orv launcher/orvlauncher.exe") << spelling;
        EXPECT_TRUE(liesBelow(spelling, install)) << spelling;
    }
    // Other files, other letters (case is folded per character, as the OS layer folds it).
    EXPECT_NE(comparablePath(install + "/ORVlauncher.exe.old"), comparablePath(install + "/ORVlauncher.exe"));
    // A parent step removes the folder before it, so the left side becomes "x" directly in the
    // install folder, while the right side keeps "data".
    EXPECT_NE(comparablePath(install + "/data/../x"), comparablePath(install + "/data/x"));
    EXPECT_EQ(comparablePath("/Ä/Ω.TXT"), "/ä/ω.txt");
    // A relative path has no root to stop at: the first parent step cancels "relative", and the
    // second has nothing left to cancel and is kept.
    EXPECT_EQ(comparablePath("relative/../../x"), "../x");

    // The folder does not lie below itself, however it is spelled. "ORV Launcher2" begins with the
    // same characters as the install folder, so a plain prefix test would wrongly accept it; the
    // match has to end at a separator.
    for (const std::string& outside : std::vector<std::string>{
             install, install + "/", install + "/data/..", install + "/../ORV Launcher2/x", install + "2/x",
          install + "/../x", install + "/data/../../x", "/home/p/x", "relative/x", std::string(),
          // A backslash in front makes no path absolute here: the layer takes it from the working folder.
          "\\home\\p\\ORV Launcher\\x", "\\home/p/ORV Launcher/x"}) {
        EXPECT_FALSE(liesBelow(outside, install)) << outside;
    }
    // An empty folder contains nothing, whereas the root, which already ends in its separator,
    // contains "/x".
    EXPECT_FALSE(liesBelow(install + "/x", ""));
    EXPECT_TRUE(liesBelow("/x", "/"));
}

/// An installed folder and a download folder, and one file record whose manifest digest is that
/// of "new".
class FileIntegrityTest : public updater_test::UpdaterTest {
protected:
    // The record's path is relative, because the check joins it to the install folder and to the
    // download folder alike.
    FileIntegrityTest()
    {
        file.path = "bin/app.dll";
        file.hash = newDigest;
    }

    // The install folder comes first and the download folder second; swapping them would exchange
    // the roles of the two copies. The record keeps its state and failure count from one call to
    // the next.
    void check() { file.checkFileIntegrity(path("install"), path("download")); }

    static constexpr const char* newDigest = "22af645d1859cb5ca6da0c484f1f37ea"; // MD5 of "new"
    UpdatableFile file;
    // These are the same two places that check() reaches through path(), so tests can write the
    // copies and inspect them afterwards. They are built from the base class's scratch folder,
    // which exists by the time members are initialised.
    updater_test::fs::path installed = scratch / "install" / "bin" / "app.dll";
    updater_test::fs::path downloaded = scratch / "download" / "bin" / "app.dll";
};

TEST_F(FileIntegrityTest, AMatchingInstalledCopyIsUpToDateAndAStaleDownloadIsRemoved)
{
    write(installed, "new");
    write(downloaded, "stale");
    check();
    EXPECT_EQ(file.integrityState, FileIntegrityState::UpToDate);
    EXPECT_FALSE(updater_test::fs::exists(downloaded));
    EXPECT_EQ(content(installed), "new");
    // The stale download counts as a failed attempt even though the installed copy already settles
    // the state as UpToDate.
    EXPECT_EQ(file.downloadFailureCount, 1);
    // The order of the lines shows the sequence: the installed copy is hashed first, then the
    // download, and the removal follows the mismatch.
    EXPECT_EQ(lines(Poco::Message::PRIO_INFORMATION),
              (std::vector<std::string>{
                  "File up to date: " + installed.string(),
                  "File hash mismatch: " + downloaded.string() + ". Should be " + newDigest +
                      " but was 36f34fd8319cf30f8e132ef294c616af. Download attempt 1.",
                  "Removing obsolete file: " + downloaded.string()}));
}

TEST_F(FileIntegrityTest, AMatchingDownloadIsDownloadedAndNeitherMatchingNeedsADownload)
{
    write(installed, "old");
    write(downloaded, "new");
    check();
    EXPECT_EQ(file.integrityState, FileIntegrityState::Downloaded);
    EXPECT_EQ(content(downloaded), "new");
    // A mismatch of the installed copy is no download failure; the count concerns the downloaded
    // copy alone.
    EXPECT_EQ(file.downloadFailureCount, 0);

    // Once checked, the installed copy is tested without log lines.
    capture.clear();
    write(downloaded, "broken");
    check();
    EXPECT_EQ(file.integrityState, FileIntegrityState::NeedsDownload);
    EXPECT_FALSE(updater_test::fs::exists(downloaded));
    EXPECT_EQ(file.downloadFailureCount, 1);
    // The previous check deleted the broken download, so this one finds no file. A missing
    // download is logged but not counted as another failure, and the count stays at 1.
    check();
    EXPECT_EQ(file.downloadFailureCount, 1);
    EXPECT_EQ(lines(Poco::Message::PRIO_INFORMATION).back(), "File does not exist at path: " + downloaded.string());
}

TEST_F(FileIntegrityTest, ADownloadedCopyThatCannotBeReadIsLeftAsItIs)
{
    // Another program holds the downloaded copy without sharing reads (deleting it is shared): it
    // cannot be hashed, which says nothing about its bytes, so it is not removed as obsolete.
    const struct {
        const char* installedContent;
        FileIntegrityState state;
    } cases[] = {
        {"new", FileIntegrityState::UpToDate},
        {"old", FileIntegrityState::NeedsDownload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installedContent);
        write(installed, c.installedContent);
        write(downloaded, "new");
        // One record serves both cases, so the state and count left by the first must be reset, or
        // the second would start from them.
        file.integrityState = FileIntegrityState::Unchecked;
        file.downloadFailureCount = 0;
        {
            // The handle shares deletion but not reading, so hashing fails while a removal would
            // succeed. That makes the surviving file below proof of a decision, not of a lock. The
            // inner scope closes the handle before content() has to read the file.
            const holvex::operating_system::UniqueHandle held(oslayer::createFile(
                downloaded.string(), oslayer::GENERIC_WRITE, oslayer::FILE_SHARE_DELETE, oslayer::OPEN_EXISTING, 0));
            ASSERT_TRUE(held.isValid());
            check();
        }
        // With "old" installed the result is NeedsDownload, although the held copy does contain
        // the right bytes: a copy that cannot be hashed is not taken as Downloaded.
        EXPECT_EQ(file.integrityState, c.state);
        EXPECT_EQ(content(downloaded), "new");
        EXPECT_EQ(file.downloadFailureCount, 0);
    }
}

TEST_F(FileIntegrityTest, APathThatLeavesTheFoldersIsRefusedBeforeAnythingIsTouched)
{
    // From either folder "../victim" resolves to this file, so a check that went on to hash and
    // remove a mismatch would hit something real.
    write(scratch / "victim", "keep");
    file.path = "../victim";
    try {
        check();
        FAIL() << "no error";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "The file path '../victim' leaves the component's folder.");
    }
    EXPECT_EQ(content(scratch / "victim"), "keep");
    // The error is thrown before a result is recorded, so the record still reads as never checked.
    EXPECT_EQ(file.integrityState, FileIntegrityState::Unchecked);
}

TEST_F(FileIntegrityTest, TheFoldersAreLoggedOnTheFileIntegrityChannelOnlyWhenItIsListed)
{
    check();
    EXPECT_TRUE(capture.lines("FileIntegrity").empty());
    // The logging state outlives this test, so its channel list is copied here and put back below.
    const auto saved = holvex::logging::loggingState().channels;
    holvex::logging::loggingState().channels.push_back({7, "FileIntegrity"});
    check();
    // Restored ahead of the assertions, because a failing ASSERT leaves the test at once and would
    // keep the channel listed for later tests.
    holvex::logging::loggingState().channels = saved;
    const std::vector<std::string> channel = capture.lines("FileIntegrity");
    // Exactly one line is expected, from the second check only. ASSERT also guards the index below
    // against an empty list.
    ASSERT_EQ(channel.size(), 1u);
    EXPECT_NE(channel[0].find("downloadedFilePath: " + downloaded.string() + ", updatedFilePath: " + installed.string()),
              std::string::npos)
        << channel[0];
}

} // namespace
