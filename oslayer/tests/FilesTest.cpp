// File attributes, deletion and moves with Windows semantics, on real files.

#include "oslayer/files/FileAttributes.h"
#include "oslayer/files/FileHandles.h"
#include "oslayer/files/Files.h"
#include "oslayer/WinError.h"

#include "oslayer/tests/FileFixture.h"
#include "testing/PowerCutVolume.h"
#include "testing/ScopedVariable.h"
#include "testing/ToolRunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace oslayer;

using oslayer_tests::content;

// Adds nothing to the shared fixture: root, file(), folder() and at() come from there. The name
// matters, though. ACopyThatFailsLeavesNothingBesideItsTarget starts this program again with a
// filter that spells it out, so a renamed class would leave the child with no test to run.
class FilesTest : public oslayer_tests::FileFixture {};

TEST_F(FilesTest, AttributesAreKeptWithTheFileThroughRenames)
{
    const std::string a = file("a.txt");
    const std::string dir = folder("d");
    EXPECT_EQ(getFileAttributes(a), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(getFileAttributes(dir), FILE_ATTRIBUTE_DIRECTORY);

    ASSERT_TRUE(setFileAttributes(a, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(getFileAttributes(a), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN); // the type bit is not settable
    // DIRECTORY is left out here and still answered below, just as it was passed for the plain
    // file and dropped. Setting attributes neither gives nor takes the type bit; it comes from the
    // kind of entry.
    ASSERT_TRUE(setFileAttributes(dir, FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(getFileAttributes(dir), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);

    const std::string moved = (root / "d" / "b.txt").string();
    ASSERT_TRUE(moveFile(a, moved));
    EXPECT_EQ(getFileAttributes(moved), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    // A new file under the old name starts without them.
    EXPECT_EQ(getFileAttributes(file("a.txt")), FILE_ATTRIBUTE_NORMAL);

    // NORMAL stands for no attribute at all, so setting it clears READONLY and HIDDEN together. It
    // is also what a plain file answers when no other bit is left.
    ASSERT_TRUE(setFileAttributes(moved, FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(getFileAttributes(moved), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FilesTest, ALinkHasItsOwnAttributes)
{
    const std::string target = file("target.txt");
    const std::string link = (root / "link").string();
    fs::create_symlink(target, link);
    const std::string dirLink = (root / "dirlink").string();
    // The folder is made while the arguments are worked out, so the link has a real folder to
    // point to. The DIRECTORY bit expected of it below depends on that: a dangling link answers
    // REPARSE_POINT alone, as the next test shows.
    fs::create_directory_symlink(folder("d"), dirLink);

    EXPECT_EQ(getFileAttributes(link), FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(getFileAttributes(dirLink), FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
    ASSERT_TRUE(setFileAttributes(link, FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(getFileAttributes(link), FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_HIDDEN);
    // The bit set through the link's name must stay with the link. Had the call followed it,
    // HIDDEN would show up here.
    EXPECT_EQ(getFileAttributes(target), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FilesTest, AttributesAreThoseOfTheEntryTheNameFinds)
{
    // The file gets 0640 and the folder 0750, two different modes, so the permissions read back
    // tell which entry a name led to. For dirlink 0750 can only be the folder's mode, reached
    // through the link.
    file("a.txt");
    ::chmod(at("a.txt").c_str(), 0640);
    ::chmod(folder("d").c_str(), 0750);
    fs::create_directory_symlink(at("d"), at("dirlink"));
    fs::create_symlink(at("gone"), at("dangling"));
    // A link's bits live in this process's memory by inode, which a link an earlier test removed
    // may have had.
    for (const char* link : {"dirlink", "dangling"}) {
        ASSERT_TRUE(setFileAttributes(at(link), FILE_ATTRIBUTE_NORMAL));
    }
    // Each row is asked for under another spelling, and the answer is then compared with that of
    // the entry's exact name. A bit stored under the spelling instead of the entry would make the
    // two differ.
    const struct {
        std::string asked;
        std::string entry;
        std::uint32_t kind;
        unsigned permissions; // links followed; 0: none to follow
    } cases[] = {
        {at("A.TXT"), at("a.txt"), FILE_ATTRIBUTE_NORMAL, 0640},
        {at("D/../a.txt"), at("a.txt"), FILE_ATTRIBUTE_NORMAL, 0640},
        {at("D/"), at("d"), FILE_ATTRIBUTE_DIRECTORY, 0750},
        {at("DirLink"), at("dirlink"), FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, 0750},
        {at("Dangling"), at("dangling"), FILE_ATTRIBUTE_REPARSE_POINT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(getFileAttributes(c.asked), c.kind);
        ASSERT_TRUE(setFileAttributes(c.asked, FILE_ATTRIBUTE_HIDDEN)) << getLastError();
        // NORMAL is not combined with other bits, so it is taken out before HIDDEN is added. For
        // a.txt this gives NORMAL & ~NORMAL = 0, then HIDDEN alone; for dirlink REPARSE_POINT and
        // DIRECTORY stay and HIDDEN joins them.
        EXPECT_EQ(getFileAttributes(c.entry), (c.kind & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_HIDDEN);
        EXPECT_EQ(getFileAttributes(c.asked), (c.kind & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_HIDDEN);
        // The bit has to go again within the round: the first two rows share a.txt, and the second
        // expects to find it NORMAL.
        ASSERT_TRUE(setFileAttributes(c.asked, FILE_ATTRIBUTE_NORMAL)) << getLastError();
        EXPECT_EQ(getFileAttributes(c.entry), c.kind);

        // Attributes belong to the link, permissions to what it points to. The dangling link
        // therefore has attributes, but asking for its permissions fails with ERROR_FILE_NOT_FOUND
        // and must leave this variable at 0.
        unsigned permissions = 0;
        EXPECT_EQ(getHostPermissions(c.asked, &permissions), c.permissions != 0);
        EXPECT_EQ(getLastError(), c.permissions != 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(permissions, c.permissions);
    }
}

TEST_F(FilesTest, MissingPathsGiveFileOrPathNotFound)
{
    file("a.txt");
    fs::create_directory_symlink(folder("d"), root / "dirlink");
    fs::create_directory_symlink(root / "gone", root / "dangling");
    // The error tells how far the search came. If the folder part leads to a folder and just the
    // last name is absent, it is FILE_NOT_FOUND; if the folder part leads nowhere or to a file,
    // PATH_NOT_FOUND. "missing/../x.txt" belongs to the second kind: the missing folder counts
    // although ".." would leave it again.
    const struct {
        std::string path;
        ErrorCode error;
    } cases[] = {
        {at("missing.txt"), ERROR_FILE_NOT_FOUND},
        {at("missing/x.txt"), ERROR_PATH_NOT_FOUND},
        {"", ERROR_FILE_NOT_FOUND},
        {at("D/missing.txt"), ERROR_FILE_NOT_FOUND},      // its folder found without case
        {at("dirlink/missing.txt"), ERROR_FILE_NOT_FOUND}, // its folder a link to a folder
        {at("dangling/x.txt"), ERROR_PATH_NOT_FOUND},      // its folder a link to nothing
        {at("a.txt/x.txt"), ERROR_PATH_NOT_FOUND},         // its folder a file
        {at("missing.txt/"), ERROR_FILE_NOT_FOUND},
        {at("MISSING/x.txt/"), ERROR_PATH_NOT_FOUND},
        {at("missing/../x.txt"), ERROR_PATH_NOT_FOUND},
        {fs::relative(at("d/missing.txt")).string(), ERROR_FILE_NOT_FOUND},
        {"no-such-entry-7f3a.txt", ERROR_FILE_NOT_FOUND}, // in the working folder
    };
    // Every call is asked about the same path and must agree on the error. The last error is read
    // straight after each call, because the next one may set it anew.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(getFileAttributes(c.path), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(getLastError(), c.error);
        EXPECT_FALSE(setFileAttributes(c.path, FILE_ATTRIBUTE_HIDDEN));
        EXPECT_EQ(getLastError(), c.error);
        unsigned permissions = 0;
        EXPECT_FALSE(getHostPermissions(c.path, &permissions));
        EXPECT_EQ(getLastError(), c.error);
        EXPECT_FALSE(setHostPermissions(c.path, 0755));
        EXPECT_EQ(getLastError(), c.error);
        EXPECT_FALSE(deleteFile(c.path));
        EXPECT_EQ(getLastError(), c.error);
        // The empty name is put to the calls above but not to createFile, so the table says
        // nothing about what an open answers for it.
        if (!c.path.empty()) {
            EXPECT_EQ(createFile(c.path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
            EXPECT_EQ(getLastError(), c.error);
        }
    }
    // None of the refused calls may have made anything on its way: neither "missing" nor the
    // "gone" that the dangling link points to is there.
    EXPECT_EQ(oslayer_tests::namesIn(root), (std::vector<std::string>{"a.txt", "d", "dangling", "dirlink"}));
}

TEST_F(FilesTest, ReadOnlyFilesAndFoldersAreNotDeletedEvenByRoot)
{
    // On Linux, removing a name depends on the permissions of its folder, not of the file, and
    // root passes even those. The refusal therefore has to come from the layer's own look at the
    // attribute before it deletes.
    const std::string a = file("a.txt");
    ASSERT_TRUE(setFileAttributes(a, FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(deleteFile(a));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(fs::exists(a));
    ASSERT_TRUE(setFileAttributes(a, FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(deleteFile(a));
    EXPECT_FALSE(fs::exists(a));

    // The folder is empty, so the read-only bit is the one ground for refusing it, and clearing
    // the bit is enough to let it go.
    const std::string dir = folder("d");
    ASSERT_TRUE(setFileAttributes(dir, FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(removeDirectory(dir));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(setFileAttributes(dir, FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(removeDirectory(dir));
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(FilesTest, DeletionRefusesTheWrongKindOfEntry)
{
    const std::string dir = folder("d");
    const std::string inside = file("d/x.txt");
    // Each wrong kind has its own error: a folder given to deleteFile is ACCESS_DENIED, a file
    // given to removeDirectory is ERROR_DIRECTORY. A folder with something in it is the right kind
    // and answers DIR_NOT_EMPTY instead.
    EXPECT_FALSE(deleteFile(dir));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(removeDirectory(dir));
    EXPECT_EQ(getLastError(), ERROR_DIR_NOT_EMPTY);
    EXPECT_FALSE(removeDirectory(inside));
    EXPECT_EQ(getLastError(), ERROR_DIRECTORY);

    // Links go, their targets stay.
    const std::string link = (root / "link").string();
    // The link points to a folder that still holds x.txt. Removing it must succeed all the same:
    // whether the target is empty does not matter for a link.
    fs::create_directory_symlink(dir, link);
    EXPECT_TRUE(removeDirectory(link));
    EXPECT_TRUE(fs::exists(inside));
    // The same name is used again for a link to a file. This throws if the folder link above is
    // still there.
    fs::create_symlink(inside, link);
    EXPECT_TRUE(deleteFile(link));
    EXPECT_TRUE(fs::exists(inside));
}

TEST_F(FilesTest, MoveNeverReplacesAndComparesNamesWithoutCase)
{
    const std::string a = file("a.txt", "A");
    const std::string b = file("b.txt", "B");
    EXPECT_FALSE(moveFile(a, b));
    EXPECT_EQ(getLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(content(a), "A");
    EXPECT_EQ(content(b), "B");

    // B.TXT is b.txt to Windows.
    EXPECT_FALSE(moveFile(a, (root / "B.TXT").string()));
    EXPECT_EQ(getLastError(), ERROR_ALREADY_EXISTS);
    // The host file system tells B.TXT from b.txt, so a move that skipped the comparison without
    // case would have made a second entry here.
    EXPECT_FALSE(fs::exists(root / "B.TXT"));

    // A change of case alone renames.
    ASSERT_TRUE(moveFile(a, (root / "A.txt").string()));
    // Searched without case, A.txt finds a.txt, the source itself. That must not count as a name
    // already taken, whereas B.TXT above found another file and was refused.
    EXPECT_EQ(content(root / "A.txt"), "A");
    EXPECT_FALSE(fs::exists(a));

    // The two errors separate the ends of the move: a target whose folder is missing is
    // PATH_NOT_FOUND, a source missing from a folder that exists is FILE_NOT_FOUND.
    EXPECT_FALSE(moveFile((root / "A.txt").string(), (root / "missing" / "a.txt").string()));
    EXPECT_EQ(getLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(moveFile((root / "gone.txt").string(), (root / "c.txt").string()));
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);

    const std::string dir = folder("d");
    file("d/inner.txt", "I");
    ASSERT_TRUE(moveFile(dir, (root / "e").string()));
    EXPECT_EQ(content(root / "e" / "inner.txt"), "I");
}

/// A writable folder on another device than the folder, or empty.
fs::path otherDevice(const fs::path& folder)
{
    struct stat here {}, there {};
    const fs::path other = "/dev/shm";
    // The device numbers are compared after both stat calls have succeeded; before that they would
    // just be the zeros set above.
    if (::stat(folder.c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 || here.st_dev == there.st_dev ||
        ::access(other.c_str(), W_OK) != 0) {
        // Callers have to test for the empty path and skip. Joined with a file name, it would give
        // a path in the working folder instead of on another device.
        return {};
    }
    return other;
}

TEST_F(FilesTest, MoveCopiesFilesAcrossDevicesButNotFolders)
{
    const fs::path other = otherDevice(root);
    if (other.empty()) {
        GTEST_SKIP() << "no second writable device";
    }
    const std::string source = file("a.txt", "across");
    // Mode 0640 is set explicitly so that it can be recognised on the target. A move across
    // devices makes a new file, which gets the source's mode and attributes only if the move
    // carries them over.
    fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(setFileAttributes(source, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    // The second device lies outside the fixture's root, so the process id keeps runs side by side
    // apart, and the remove below clears what an earlier run with the same id may have left.
    const fs::path target = other / ("orv-files-" + std::to_string(::getpid()) + ".txt");
    fs::remove(target);

    // A rename cannot cross devices, so this move has to copy and then delete, even though the
    // source is read-only. moveFile allows that copy without being asked; moveFileEx below needs
    // MOVEFILE_COPY_ALLOWED for it.
    ASSERT_TRUE(moveFile(source, target.string())) << getLastError();
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(content(target), "across");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(getFileAttributes(target.string()), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);

    const std::string back = file("back.txt", "back");
    EXPECT_FALSE(moveFile(back, target.string()));
    EXPECT_EQ(getLastError(), ERROR_ALREADY_EXISTS);
    // The target took over READONLY with the first move, and a read-only target is refused with
    // ACCESS_DENIED. With the bit cleared, the next refusal can only be about the device.
    ASSERT_TRUE(setFileAttributes(target.string(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_FALSE(moveFileEx(back, target.string(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(getLastError(), ERROR_NOT_SAME_DEVICE) << "a copy only when allowed";
    ASSERT_TRUE(moveFileEx(back, target.string(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
        << getLastError();
    EXPECT_EQ(content(target), "back");
    EXPECT_FALSE(fs::exists(back));
    // Nothing of the copy is left beside it.
    for (const auto& entry : fs::directory_iterator(other)) {
        // Searching backwards from position 0 finds the text only at the very start, so npos means
        // that no entry begins with the target's name followed by a dot. The target itself does
        // not match, as nothing follows its name.
        EXPECT_EQ(entry.path().string().rfind(target.string() + ".", 0), std::string::npos) << entry.path();
    }
    setFileAttributes(target.string(), FILE_ATTRIBUTE_NORMAL);
    fs::remove(target);

    const std::string dir = folder("d");
    const fs::path dirTarget = other / ("orv-files-dir-" + std::to_string(::getpid()));
    // The same call that copied a file refuses a folder, and does so before making anything at the
    // target.
    EXPECT_FALSE(moveFile(dir, dirTarget.string()));
    EXPECT_EQ(getLastError(), ERROR_NOT_SAME_DEVICE);
    EXPECT_TRUE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(dirTarget));
}

TEST_F(FilesTest, AMoveAcrossDevicesWhoseSourceCannotGoLeavesItAndKeepsTheCopy)
{
    const fs::path other = otherDevice(root);
    if (other.empty()) {
        GTEST_SKIP() << "no second writable device";
    }
    // A folder that refuses deletions, as read-only media do: immutable for root, without write
    // permission for anyone else.
    const std::string source = file("media/a.txt", "across");
    const std::string media = at("media");
    const int descriptor = ::open(media.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(descriptor, 0);
    // The flags are read first and written back with one bit added, so the folder's others stay.
    // Either ioctl may fail, for lack of privilege or of support in the file system; immutable is
    // then false and the permissions below take over.
    int flags = 0;
    const bool immutable = ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 &&
                           (flags |= FS_IMMUTABLE_FL, ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0);
    ::close(descriptor);
    if (!immutable) {
        fs::permissions(media, fs::perms::owner_read | fs::perms::owner_exec);
    }
    // Undoes both ways of locking the folder. It has to run on every way out of the test, since
    // files in a locked folder cannot be removed; a check that returned early between the lock and
    // this call would leave it locked.
    const auto letGo = [&] {
        const int folder = ::open(media.c_str(), O_RDONLY | O_DIRECTORY);
        int current = 0;
        if (folder >= 0 && ::ioctl(folder, FS_IOC_GETFLAGS, &current) == 0) {
            current &= ~FS_IMMUTABLE_FL;
            ::ioctl(folder, FS_IOC_SETFLAGS, &current);
        }
        if (folder >= 0) {
            ::close(folder);
        }
        // This comes after the flag is cleared, because an immutable folder does not accept a
        // change of mode either.
        fs::permissions(media, fs::perms::owner_all);
    };
    // A real deletion tries whether the lock holds, since permissions alone do not stop root. If
    // it succeeds the source is gone and there is nothing left to move, so the test is skipped.
    if (::unlink(source.c_str()) == 0) {
        letGo();
        GTEST_SKIP() << "no folder here refuses deletions";
    }
    const fs::path target = other / ("orv-files-kept-" + std::to_string(::getpid()) + ".txt");
    fs::remove(target);

    const bool moved =
        moveFileEx(source, target.string(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH);
    // Result and error are taken down first and judged after letGo(), so the folder is open again
    // whatever came out.
    const ErrorCode error = getLastError();
    letGo();
    // The move counts as done although its source could not be deleted. The bytes then exist
    // twice, and a caller that gets true cannot take it that the source is gone.
    EXPECT_TRUE(moved) << error;
    EXPECT_EQ(content(target), "across");
    EXPECT_EQ(content(source), "across");
    fs::remove(target);
}

TEST_F(FilesTest, MoveFileExReplacesOnlyWhenAskedAndNeverAFolderOrAReadOnlyFile)
{
    const struct {
        const char* name;
        // Called inside the loop, once the root is empty and a.txt is back, not while the table is
        // built. The hard link row needs that, as it links to the a.txt of its own round.
        std::function<std::string()> target; // lays the target out, answers the name the move is given
        std::uint32_t flags;
        ErrorCode expected;
        const char* finalName; // where the source's bytes end up on success
    } cases[] = {
        {"new name", [&] { return at("b.txt"); }, 0, ERROR_SUCCESS, "b.txt"},
        {"existing, no flag", [&] { return file("b.txt", "B"); }, 0, ERROR_ALREADY_EXISTS, nullptr},
        {"existing, replace", [&] { return file("b.txt", "B"); }, MOVEFILE_REPLACE_EXISTING, ERROR_SUCCESS, "b.txt"},
        {"case variant, no flag", [&] { file("b.txt", "B"); return at("B.TXT"); }, 0, ERROR_ALREADY_EXISTS, nullptr},
        // The entry found without case is the one replaced, in one step, under its own name.
        {"case variant, replace", [&] { file("b.txt", "B"); return at("B.TXT"); }, MOVEFILE_REPLACE_EXISTING,
         ERROR_SUCCESS, "b.txt"},
        {"folder", [&] { return folder("b.txt"); }, MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED, nullptr},
        {"read-only",
         [&] {
             const std::string b = file("b.txt", "B");
             setFileAttributes(b, FILE_ATTRIBUTE_READONLY);
             return b;
         },
         MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED, nullptr},
        // Another name of the same file: the source's name goes, the file stays under the target.
        {"hard link of the source",
         [&] {
             // The host's rename does nothing and reports success when both names belong to one
             // file. Left at that, a.txt would remain; the checks below require its name to go.
             fs::create_hard_link(at("a.txt"), at("b.txt"));
             return at("b.txt");
         },
         MOVEFILE_REPLACE_EXISTING, ERROR_SUCCESS, "b.txt"},
        {"the source itself, spelt otherwise", [&] { folder("sub"); return at("sub/../a.txt"); }, 0,
         ERROR_ALREADY_EXISTS, nullptr},
        {"unknown flag", [&] { return at("b.txt"); }, 0x100, ERROR_INVALID_PARAMETER, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(root);
        file("a.txt", "A");
        const std::string target = c.target();
        // Taken after the target is laid out and before the move, so a refused move can be held to
        // leaving exactly these names.
        const auto namesBefore = oslayer_tests::namesIn(root);
        // The source is named in another case too.
        EXPECT_EQ(moveFileEx(at("A.TXT"), target, c.flags), c.expected == ERROR_SUCCESS);
        EXPECT_EQ(getLastError(), c.expected);
        // On success one name is left in the root, and it is the entry's own: a move onto B.TXT
        // ends as b.txt.
        if (c.finalName != nullptr) {
            EXPECT_EQ(content(root / c.finalName), "A");
            EXPECT_FALSE(fs::exists(at("a.txt")));
            EXPECT_EQ(oslayer_tests::namesIn(root), std::vector<std::string>{c.finalName});
        } else {
            // The refused rows include the source named as sub/../a.txt. It finds the same file,
            // yet counts as an existing target, unlike a mere change of case in the last name.
            EXPECT_EQ(content(at("a.txt")), "A");
            EXPECT_EQ(oslayer_tests::namesIn(root), namesBefore);
        }
        // Takes back the bit of the read-only row. Some rows leave no b.txt, so the call may fail
        // and its answer is not looked at.
        setFileAttributes(at("b.txt"), FILE_ATTRIBUTE_NORMAL);
    }

    // A folder is not put in place of a file either.
    const std::string dir = folder("dir");
    const std::string b = file("b.txt", "B");
    EXPECT_FALSE(moveFileEx(dir, b, MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(content(b), "B");
}

TEST_F(FilesTest, ReplaceFileKeepsTheReplacedFileAsBackupAndGivesItsAttributesToTheReplacement)
{
    // The old file is marked with HIDDEN and 0640 while the new one keeps its defaults, so the
    // checks can tell whose attributes and mode survive. The three contents do the same for the
    // bytes: "new" ends in settings.ini, "old" in the backup, and "older" is gone.
    const std::string replaced = file("settings.ini", "old");
    ASSERT_TRUE(setFileAttributes(replaced, FILE_ATTRIBUTE_HIDDEN));
    fs::permissions(replaced, fs::perms(0640));
    file("settings.ini.new", "new");
    file("settings.ini.bak", "older");

    // Every name is found without case.
    ASSERT_TRUE(replaceFile(at("Settings.INI"), at("SETTINGS.ini.NEW"), at("settings.INI.bak"), 0)) << getLastError();
    EXPECT_EQ(content(replaced), "new");
    EXPECT_EQ(getFileAttributes(replaced), FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(fs::status(replaced).permissions(), fs::perms(0640));
    EXPECT_EQ(content(at("settings.ini.bak")), "old");
    EXPECT_EQ(oslayer_tests::namesIn(root), (std::vector<std::string>{"settings.ini", "settings.ini.bak"}));

    // Without a backup name the replaced file is simply dropped. The settings.ini.bak listed below
    // is the one the first call left.
    file("settings.ini.new", "newer");
    ASSERT_TRUE(replaceFile(replaced, at("settings.ini.new"), "", REPLACEFILE_IGNORE_MERGE_ERRORS));
    EXPECT_EQ(content(replaced), "newer");
    EXPECT_EQ(oslayer_tests::namesIn(root), (std::vector<std::string>{"settings.ini", "settings.ini.bak"}));
}

TEST_F(FilesTest, ReplaceFileFailsAsWindowsReportsItAndChangesNothingThen)
{
    const struct {
        const char* name;
        // Spoils one thing about a fresh pair, r holding "old" and n holding "new", so each row
        // has a single reason to fail.
        std::function<void()> setUp;
        std::string backup;
        ErrorCode expected;
    } cases[] = {
        {"replaced missing", [&] { fs::remove(at("r")); }, "", ERROR_FILE_NOT_FOUND},
        {"replacement missing", [&] { fs::remove(at("n")); }, "", ERROR_FILE_NOT_FOUND},
        {"replaced read-only", [&] { setFileAttributes(at("r"), FILE_ATTRIBUTE_READONLY); }, "",
         ERROR_UNABLE_TO_REMOVE_REPLACED},
        {"replaced a folder", [&] { fs::remove(at("r")); fs::create_directory(at("r")); }, "",
         ERROR_UNABLE_TO_REMOVE_REPLACED},
        {"backup read-only", [&] { setFileAttributes(file("b", "backup"), FILE_ATTRIBUTE_READONLY); }, "b",
         ERROR_UNABLE_TO_REMOVE_REPLACED},
        {"backup folder missing", [] {}, "missing/b", ERROR_UNABLE_TO_REMOVE_REPLACED},
        {"unknown flag", [] {}, "", ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        file("r", "old");
        file("n", "new");
        c.setUp();
        const auto namesBefore = oslayer_tests::namesIn(root);
        // The table has no column for flags: the row that expects ERROR_INVALID_PARAMETER is
        // recognised by that and gets 0x10, the others 0. A new row expecting this error would get
        // 0x10 as well.
        const std::uint32_t flags = c.expected == ERROR_INVALID_PARAMETER ? 0x10 : 0;
        // An empty backup is handed over as it is, meaning none, and is not turned into a path by
        // at().
        EXPECT_FALSE(replaceFile(at("r"), at("n"), c.backup.empty() ? "" : at(c.backup), flags));
        EXPECT_EQ(getLastError(), c.expected);
        EXPECT_EQ(oslayer_tests::namesIn(root), namesBefore);
        // In two rows r is missing or a folder, so there are no old bytes to compare.
        if (fs::is_regular_file(at("r"))) {
            EXPECT_EQ(content(at("r")), "old");
        }
        for (const char* name : {"r", "b"}) {
            if (fs::exists(at(name))) {
                setFileAttributes(at(name), FILE_ATTRIBUTE_NORMAL);
            }
        }
    }
}

TEST_F(FilesTest, HardLinksAreSecondNamesOfAFile)
{
    const std::string a = file("a.txt", "A");
    // The new name comes first and the existing one second. The new name keeps its case as
    // written, while the existing file is found without case.
    ASSERT_TRUE(createHardLink(at("B.txt"), at("A.TXT"))) << getLastError();
    struct stat first {}, second {};
    ASSERT_EQ(::stat(a.c_str(), &first), 0);
    ASSERT_EQ(::stat(at("B.txt").c_str(), &second), 0);
    // The same inode and a count of two names show a true second name; a copy would have an inode
    // of its own and a count of 1.
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(first.st_nlink, 2u);

    const struct {
        std::string newName;
        std::string existing;
        ErrorCode expected;
    } refusals[] = {
        {at("b.TXT"), a, ERROR_ALREADY_EXISTS}, // taken, compared without case
        {at("c.txt"), folder("d"), ERROR_ACCESS_DENIED},
        {at("c.txt"), at("missing.txt"), ERROR_FILE_NOT_FOUND},
        {at("missing/c.txt"), a, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.newName + " -> " + refusal.existing);
        EXPECT_FALSE(createHardLink(refusal.newName, refusal.existing));
        EXPECT_EQ(getLastError(), refusal.expected);
    }
    // The expected names are in byte order, capitals before small letters. c.txt is absent, so no
    // refusal left a name behind.
    EXPECT_EQ(oslayer_tests::namesIn(root), (std::vector<std::string>{"B.txt", "a.txt", "d"}));

    // The attributes are the file's, whichever name sets them: a read-only file keeps its second
    // name read-only until the bit is cleared through either.
    ASSERT_TRUE(setFileAttributes(a, FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(getFileAttributes(at("B.txt")), FILE_ATTRIBUTE_READONLY);
    // Deleting B.txt would leave the file alive as a.txt, but it is refused all the same, because
    // the read-only bit belongs to the file and not to one of its names.
    EXPECT_FALSE(deleteFile(at("B.txt")));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(setFileAttributes(at("B.txt"), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(getFileAttributes(a), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(deleteFile(at("B.txt")));
}

TEST_F(FilesTest, CreateDirectoryMakesOneFolderInOneThatExists)
{
    folder("Data");
    EXPECT_TRUE(createDirectory(at("data/New"))) << getLastError();
    EXPECT_EQ(oslayer_tests::namesIn(at("Data")), std::vector<std::string>{"New"});
    // The empty path is PATH_NOT_FOUND here, whereas the calls that look for an existing entry
    // answer FILE_NOT_FOUND for it.
    const struct {
        std::string path;
        ErrorCode expected;
    } refusals[] = {
        {at("DATA/new"), ERROR_ALREADY_EXISTS},
        {file("a.txt"), ERROR_ALREADY_EXISTS},
        {at("missing/sub"), ERROR_PATH_NOT_FOUND},
        {at("a.txt/sub"), ERROR_PATH_NOT_FOUND},
        {"", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.path);
        EXPECT_FALSE(createDirectory(refusal.path));
        EXPECT_EQ(getLastError(), refusal.expected);
    }
    // "missing" is not there: just the last folder of a path is made, not those leading to it.
    EXPECT_EQ(oslayer_tests::namesIn(root), (std::vector<std::string>{"Data", "a.txt"}));
}

TEST_F(FilesTest, CopyFileReplacesOnlyWhatWindowsLetsItReplace)
{
    // The source carries mode 0740 and SYSTEM, neither of which the targets laid out below are
    // given, so a successful copy can be told by its mode and attributes as well as its bytes.
    const std::string source = file("source.bin", "the bytes");
    fs::permissions(source, fs::perms::owner_all | fs::perms::group_read);
    ASSERT_TRUE(setFileAttributes(source, FILE_ATTRIBUTE_SYSTEM));
    const struct {
        const char* name;
        std::function<std::string()> target; // lays the target out, answers the name the copy is given
        // When true, an existing target is refused with ERROR_FILE_EXISTS, not with the
        // ERROR_ALREADY_EXISTS that a move answers.
        bool failIfExists;
        ErrorCode expected;
        const char* finalName;
    } cases[] = {
        {"new name", [&] { return at("copy.bin"); }, true, ERROR_SUCCESS, "copy.bin"},
        {"existing, fail if exists", [&] { return file("copy.bin", "C"); }, true, ERROR_FILE_EXISTS, nullptr},
        {"existing, replaced", [&] { return file("copy.bin", "C"); }, false, ERROR_SUCCESS, "copy.bin"},
        {"case variant, replaced under its own name", [&] { file("copy.bin", "C"); return at("COPY.BIN"); }, false,
         ERROR_SUCCESS, "copy.bin"},
        {"read-only",
         [&] {
             const std::string target = file("copy.bin", "C");
             setFileAttributes(target, FILE_ATTRIBUTE_READONLY);
             return target;
         },
         false, ERROR_ACCESS_DENIED, nullptr},
        {"hidden",
         [&] {
             // A hidden target is refused just like a read-only one. replaceFile differs: it
             // accepts a hidden file and passes the attribute on.
             const std::string target = file("copy.bin", "C");
             setFileAttributes(target, FILE_ATTRIBUTE_HIDDEN);
             return target;
         },
         false, ERROR_ACCESS_DENIED, nullptr},
        {"folder", [&] { return folder("copy.bin"); }, false, ERROR_ACCESS_DENIED, nullptr},
        {"missing folder", [&] { return at("missing/copy.bin"); }, false, ERROR_PATH_NOT_FOUND, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = c.target();
        const bool copied = copyFile(source, target, c.failIfExists);
        EXPECT_EQ(getLastError(), c.expected);
        EXPECT_EQ(copied, c.expected == ERROR_SUCCESS);
        if (c.finalName != nullptr) {
            const std::string copy = at(c.finalName);
            EXPECT_EQ(content(copy), "the bytes");
            EXPECT_EQ(getFileAttributes(copy), FILE_ATTRIBUTE_SYSTEM);
            EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_all | fs::perms::group_read);
        } else if (fs::is_regular_file(at("copy.bin"))) {
            EXPECT_EQ(content(at("copy.bin")), "C") << "a refused copy changes nothing";
        }
        // Nothing of a copy in the making is left beside it.
        for (const std::string& name : oslayer_tests::namesIn(root)) {
            EXPECT_TRUE(name == "copy.bin" || name == "source.bin") << name;
        }
        EXPECT_EQ(content(source), "the bytes");
        // The root is not emptied between rows, so each round clears its own target, attributes
        // first. Removing a path that does not exist is no error, which covers the rows that left
        // nothing.
        for (const fs::path& left : {root / "copy.bin", root / "missing"}) {
            setFileAttributes(left.string(), FILE_ATTRIBUTE_NORMAL);
            fs::remove_all(left);
        }
    }
    EXPECT_FALSE(copyFile(folder("dir"), at("copy.bin"), false));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(copyFile(at("gone.bin"), at("copy.bin"), false));
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
}

// Run by the test below in a child with the file-fault library preloaded: the open of the copy in
// the making fails after it made the file, as an on-access scanner that refuses the open does.
TEST_F(FilesTest, DISABLED_CopyWhoseScratchOpenFails)
{
    const std::string source = file("source.bin", "the bytes");
    // This holds only with the variables the parent test sets; run by itself, the copy would
    // succeed and the check fail. The scratch file already exists when its open fails, so the copy
    // has to remove it on that path too.
    EXPECT_FALSE(copyFile(source, at("copy.bin"), false));
    EXPECT_EQ(oslayer_tests::namesIn(root), std::vector<std::string>{"source.bin"});
    // The next attempt finds the folder as it was.
    ASSERT_TRUE(copyFile(source, at("copy.bin"), false));
    EXPECT_EQ(oslayer_tests::namesIn(root), (std::vector<std::string>{"copy.bin", "source.bin"}));
}

TEST_F(FilesTest, ACopyThatFailsLeavesNothingBesideItsTarget)
{
    // The loader reads LD_PRELOAD when a program starts, so this process is not affected and the
    // child is. The pattern has to match the names copyFile gives its scratch files; if those
    // change, no open fails and the child's first check reports it.
    const testing_support::ScopedVariable preload("LD_PRELOAD", ORV_FILE_FAULT_LIBRARY);
    const testing_support::ScopedVariable name("ORV_TEST_FAULT_FILE", "copy.bin.orv-*");
    const testing_support::ScopedVariable first("ORV_TEST_FAULT_AT", "1");
    const testing_support::ToolResult child = testing_support::runProgram(
        "/proc/self/exe",
        {"--gtest_filter=FilesTest.DISABLED_CopyWhoseScratchOpenFails", "--gtest_also_run_disabled_tests"});
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    // The exit code is not enough: a filter that matches no test also ends with 0. This line of
    // the output shows that the one test really ran.
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test."), std::string::npos) << child.out << child.err;
}

TEST_F(FilesTest, HostPermissionsAreReadAndSet)
{
    const std::string path = file("program.exe");
    ASSERT_TRUE(setHostPermissions(at("PROGRAM.EXE"), 0750));
    unsigned permissions = 0;
    ASSERT_TRUE(getHostPermissions(path, &permissions));
    EXPECT_EQ(permissions, 0750u);
    // The number is a host mode in octal: 7 gives the owner everything, 5 the group read and
    // execute, 0 nothing to others.
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_FALSE(getHostPermissions(at("missing.exe"), &permissions));
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(setHostPermissions(at("missing/x.exe"), 0755));
    EXPECT_EQ(getLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FilesTest, EmptyFolders)
{
    folder("empty");
    folder("full/sub");
    file("only-file.txt");
    // A name that starts with a dot counts as content like any other.
    file("hidden/.x");
    EXPECT_EQ(pathIsDirectoryEmpty((root / "empty").string()), 1);
    EXPECT_EQ(pathIsDirectoryEmpty((root / "full").string()), 0);
    EXPECT_EQ(pathIsDirectoryEmpty((root / "hidden").string()), 0);
    // A file and a missing path answer 0 as well, so 0 does not prove a folder with something in
    // it; 1 alone is a definite answer.
    EXPECT_EQ(pathIsDirectoryEmpty((root / "only-file.txt").string()), 0);
    EXPECT_EQ(pathIsDirectoryEmpty((root / "missing").string()), 0);
}

TEST_F(FilesTest, FreeSpaceIsThatOfTheNearestExistingFolder)
{
    std::uint64_t available = 0, total = 0, free = 0;
    ASSERT_TRUE(getDiskFreeSpaceEx((root / "not" / "yet" / "there.txt").string(), &available, &total, &free));
    struct statvfs volume {};
    ASSERT_EQ(::statvfs(root.c_str(), &volume), 0);
    // The size of a volume holds still, so it is compared exactly. f_blocks counts in units of
    // f_frsize, hence the product; it is widened to 64 bits first so that it cannot overflow.
    EXPECT_EQ(total, static_cast<std::uint64_t>(volume.f_blocks) * volume.f_frsize);
    EXPECT_LE(available, free);
    EXPECT_GT(total, 0u);
    const double expected = static_cast<double>(volume.f_bavail) * volume.f_frsize;
    // Other programs may write between the two readings, so one percent of difference is allowed:
    // about 1 GB where 100 GB are available.
    EXPECT_NEAR(static_cast<double>(available), expected, expected * 0.01);
}

TEST(FilesOnAVolume, AMoveWrittenThroughSurvivesAPowerCutAndAnotherDoesNot)
{
    for (const bool writeThrough : {true, false}) {
        SCOPED_TRACE(writeThrough ? "written through" : "not written through");
        testing_support::PowerCutVolume volume;
        const fs::path& disk = volume.path();
        fs::create_directories(disk / "install");
        fs::create_directories(disk / "download");
        std::ofstream(disk / "install" / "game.bin", std::ios::binary) << "version 1";
        // Makes the folders and "version 1" durable, so the power cut can take back only what is
        // done after this point.
        volume.sync();
        // New bytes that nobody flushed, moved over the old file and into another folder.
        const std::string bytes(30000, '2');
        // The stream is a temporary and closes at the end of the statement. The bytes have then
        // reached the system's cache, which says nothing about the disk.
        std::ofstream(disk / "download" / "game.bin.part", std::ios::binary) << bytes;
        std::ofstream(disk / "download" / "added.bin.part", std::ios::binary) << bytes;
        const std::uint32_t flags = MOVEFILE_REPLACE_EXISTING | (writeThrough ? MOVEFILE_WRITE_THROUGH : 0);
        ASSERT_TRUE(moveFileEx((disk / "download" / "game.bin.part").string(), (disk / "install" / "game.bin").string(),
                               flags));
        // The first move replaces an existing entry, this one adds a new name to the folder; both
        // have to last, along with the bytes behind them.
        ASSERT_TRUE(moveFileEx((disk / "download" / "added.bin.part").string(),
                               (disk / "install" / "added.bin").string(), flags));
        volume.cutPower();
        volume.remount();

        if (writeThrough) {
            EXPECT_EQ(content(disk / "install" / "game.bin"), bytes);
            EXPECT_EQ(content(disk / "install" / "added.bin"), bytes);
            // The names must also be gone from the folder the files came from, so the change there
            // has to reach the disk too.
            EXPECT_EQ(oslayer_tests::namesIn(disk / "download"), std::vector<std::string>{});
        } else {
            // The control: the cut really loses what was not made durable.
            EXPECT_EQ(content(disk / "install" / "game.bin"), "version 1");
            // Compared just for being different: what the cut leaves of a new file that was not
            // flushed is not settled here.
            EXPECT_NE(content(disk / "install" / "added.bin"), bytes);
        }
    }
}

} // namespace
