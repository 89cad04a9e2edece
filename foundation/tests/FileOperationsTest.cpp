// foundation/files/FileOperations.h: existence, creation, writes, deletions and moves of files and folders.

#include "foundation/files/FileOperations.h"

#include "foundation/windows/FileAttributes.h"
#include "foundation/files/Path.h"
#include "foundation/tests/FileTestSupport.h"
#include "oslayer/files/FileAttributes.h"
#include "testing/LinkRefusal.h"
#include "testing/LogCapture.h"

#include <QUrl>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace holvex::file_system;
using file_test_support::content;
using file_test_support::entryNames;
using file_test_support::messages;
using file_test_support::write;
namespace fs = std::filesystem;

namespace {

// Runs the file operations against real entries in a scratch folder: a test builds files, folders
// and links below `root`, calls an operation with `path(...)`, then checks what is left on disk
// and what was thrown or logged. Many messages are compared word for word, so a change of wording
// in the operations has to be repeated here. Deleting a read-only tree is shared by two tests: one
// runs it in this process, and the other, under root, starts this program again as an unprivileged
// user to run the first. The changes through a linked folder are tried in a child process, because
// they refuse links process-wide.
class FileOperationsTest : public file_test_support::ScratchFolderTest {};

TEST_F(FileOperationsTest, ExistenceTests)
{
    write(root / "f.txt", "x");
    fs::create_directories(root / "d");
    fs::create_symlink(root / "f.txt", root / "link");
    fs::create_symlink(root / "gone", root / "dangling");
    // Only fileExists understands a file URL, and only one that names a file. The URL of f.txt is
    // true there but false for directoryExists and pathExists, and the URL of the folder d is
    // false for all three.
    const std::string fileUrl = QUrl::fromLocalFile(QString::fromStdString(path("f.txt"))).toString().toStdString();
    const std::string dirUrl = QUrl::fromLocalFile(QString::fromStdString(path("d"))).toString().toStdString();

    // The dangling link separates two ways of looking: fileExists follows it to the missing target
    // and says no, while pathExists and isSymLink see the entry itself and say yes. A false from
    // fileExists therefore does not mean that the path is free.
    const struct {
        std::string path;
        bool file, directory, exists, link;
    } cases[] = {
        {path("f.txt"), true, false, true, false},
        {fileUrl, true, false, false, false},
        {dirUrl, false, false, false, false},
        {path("d"), false, true, true, false},
        {path("link"), true, false, true, true},
        {path("dangling"), false, false, true, true},
        {path("missing"), false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fileExists(c.path), c.file);
        EXPECT_EQ(directoryExists(c.path), c.directory);
        EXPECT_EQ(pathExists(c.path), c.exists);
        EXPECT_EQ(isSymLink(c.path), c.link);
    }

    testing_support::LogCapture capture;
    EXPECT_FALSE(fileExists(""));
    EXPECT_FALSE(directoryExists(""));
    EXPECT_FALSE(pathExists(""));
    // The capture starts after the table, so the list must hold just these three lines: an empty
    // path is answered with false and one message per call, not with an exception.
    EXPECT_EQ(messages(capture, "Default"),
              (std::vector<std::string>{"Empty path passed to fileExists function",
                                        "Empty path passed to directoryExists function", "Empty path passed"}));
}

TEST_F(FileOperationsTest, EmptyDirectories)
{
    fs::create_directories(root / "empty");
    // A file whose name starts with a dot counts as content, so a folder that a plain listing
    // shows as empty is still not empty here.
    write(root / "full" / ".hidden", "x");
    EXPECT_TRUE(isDirectoryEmpty(path("empty")));
    EXPECT_FALSE(isDirectoryEmpty(path("full")));
    // A missing path also counts as empty. A true answer thus does not prove that there is a
    // folder, and a caller who needs one has to ask directoryExists as well.
    EXPECT_TRUE(isDirectoryEmpty(path("missing")));
    EXPECT_TRUE(isDirectoryEmpty(path("full/.hidden"))); // no folder at all
}

TEST_F(FileOperationsTest, CreatingFilesAndTheirFolders)
{
    // The last component is taken as the name of the file, so for a/b/c.txt both missing levels, a
    // and a/b, have to be made in one call.
    EXPECT_TRUE(CreateDirectoryForFile(path("a/b/c.txt")));
    EXPECT_TRUE(fs::is_directory(root / "a" / "b"));

    // A file standing where the folder must go is replaced by the folder.
    write(root / "blocker", "x");
    testing_support::LogCapture capture;
    EXPECT_TRUE(CreateDirectoryForFile(path("blocker/inner.txt")));
    EXPECT_TRUE(fs::is_directory(root / "blocker"));
    // The message carries the whole path that was passed in, not the path of the file in the way,
    // which is why blocker/inner.txt is expected here and not blocker.
    EXPECT_TRUE(capture.contains("Supplied directory path, " + path("blocker/inner.txt") + ", is in fact a file."));

    createEmptyFile(path("new/empty.txt"));
    EXPECT_TRUE(fs::is_regular_file(root / "new" / "empty.txt"));
    EXPECT_EQ(fs::file_size(root / "new" / "empty.txt"), 0u);
    EXPECT_TRUE(capture.contains("Created new file '" + path("new/empty.txt") + "' with size 0 bytes."));

    capture.clear();
    // A file that was deleted and made anew would be empty too, so its size cannot show whether it
    // was touched. An unchanged inode number together with the skipping message shows that the
    // existing file was left in place.
    const auto inode = [](const fs::path& p) {
        struct stat info {};
        ::stat(p.c_str(), &info);
        return info.st_ino;
    };
    const auto before = inode(root / "new" / "empty.txt");
    createEmptyFile(path("new/empty.txt"));
    EXPECT_EQ(inode(root / "new" / "empty.txt"), before);
    EXPECT_TRUE(capture.contains("Attempting to create file " + path("new/empty.txt") +
                                 " which already exists with proper size; skipping"));

    write(root / "full.txt", "content");
    // Any size but zero is the wrong size: the seven bytes of "content" are lost without an error,
    // so createEmptyFile must not be called on a file whose content still matters.
    createEmptyFile(path("full.txt"));
    EXPECT_EQ(fs::file_size(root / "full.txt"), 0u);
    EXPECT_TRUE(capture.contains("Attempting to create file '" + path("full.txt") +
                                 "' which already existed with wrong size. Will remove the existing file first."));
}

TEST_F(FileOperationsTest, WritingReplacesTheWholeContent)
{
    // The folder dir does not exist yet; WriteToFile has to make it on the way.
    EXPECT_TRUE(WriteToFile(path("dir/lock"), std::string("123456")));
    EXPECT_EQ(content(root / "dir" / "lock"), "123456");
    // The second text is shorter on purpose. If the old bytes were overwritten without cutting the
    // file, "42" over "123456" would leave "423456".
    EXPECT_TRUE(WriteToFile(path("dir/lock"), std::string_view("42")));
    EXPECT_EQ(content(root / "dir" / "lock"), "42");
    // The length of 6 is given because the string constructor would otherwise stop at the null
    // character after four bytes. The bytes must arrive unchanged, with no line ending converted
    // and nothing cut at the null.
    EXPECT_TRUE(WriteToFile(path("dir/lock"), std::string("a\r\nb\0c", 6)));
    EXPECT_EQ(content(root / "dir" / "lock"), std::string("a\r\nb\0c", 6));

    testing_support::LogCapture capture;
    // An empty path is reported by false and a log line, while a folder in the way, below, ends in
    // a FileError. Callers have to deal with both ways of failing.
    EXPECT_FALSE(WriteToFile("", std::string("x")));
    EXPECT_TRUE(capture.contains("Empty path passed to WriteToFile function"));
    // A folder with content stands where the file must go: the error of createEmptyFile comes through.
    write(root / "folder" / "inside.txt", "x");
    EXPECT_THROW(WriteToFile(path("folder"), std::string("x")), FileError);
    EXPECT_EQ(content(root / "folder" / "inside.txt"), "x");
    // An empty folder is no more replaceable than a full one.
    fs::create_directories(root / "empty-folder");
    // EXPECT_THROW cannot look at the message, hence the explicit try. FAIL records the missing
    // error and leaves the test at once, so the check behind it does not run in that case.
    try {
        WriteToFile(path("empty-folder"), std::string("x"));
        FAIL() << "no error";
    } catch (const FileError& error) {
        EXPECT_EQ(error.message(), "Failed performing an operation upon the file '" + path("empty-folder") +
                                       "'.\nSpecific Reason: Failed to create the file.The file exists.");
    }
    EXPECT_TRUE(fs::is_directory(root / "empty-folder"));
}

TEST_F(FileOperationsTest, WritingKeepsHiddenFilesHiddenAndRefusesReadOnlyOnes)
{
    // Writing opens the existing file, which Windows allows for a hidden file (only replacing it
    // is refused) but not for a read-only one.
    write(root / "hidden.lock", "old content");
    ASSERT_TRUE(oslayer::setFileAttributes(path("hidden.lock"), oslayer::FILE_ATTRIBUTE_HIDDEN));
    EXPECT_TRUE(WriteToFile(path("hidden.lock"), std::string("42")));
    EXPECT_EQ(content(root / "hidden.lock"), "42");
    // Compared for equality, not for a set bit: after the write, hidden has to be the whole
    // attribute value, neither dropped nor joined by another attribute.
    EXPECT_EQ(oslayer::getFileAttributes(path("hidden.lock")), oslayer::FILE_ATTRIBUTE_HIDDEN);

    write(root / "read-only.lock", "old content");
    ASSERT_TRUE(oslayer::setFileAttributes(path("read-only.lock"), oslayer::FILE_ATTRIBUTE_READONLY));
    testing_support::LogCapture capture;
    EXPECT_FALSE(WriteToFile(path("read-only.lock"), std::string("42")));
    EXPECT_EQ(content(root / "read-only.lock"), "old content");
    // A refused read-only file gives false and exactly one message. Nothing is thrown, and the
    // check above shows that the old content was not cut before the refusal.
    EXPECT_EQ(messages(capture, "Default"),
              std::vector<std::string>{"Could not write to file '" + path("read-only.lock")
                                       + "' Exception: Access to file denied (" + path("read-only.lock")
                                       + "), code=0"})
        << capture.dump();
}

TEST_F(FileOperationsTest, DeletingFiles)
{
    testing_support::LogCapture capture;
    EXPECT_NO_THROW(deleteFile(path("missing.txt")));
    EXPECT_TRUE(capture.contains("File " + path("missing.txt") + " does not exist. Treat as successful delete."));
    try {
        // A relative path is an error, whereas the missing absolute path above counts as deleted.
        // Callers have to make their paths absolute first.
        deleteFile("relative.txt");
        FAIL() << "no error";
    } catch (const FileError& error) {
        EXPECT_EQ(error.message(), "Failed performing an operation upon the file 'relative.txt'.\nSpecific Reason: Path is not absolute.");
    }
    EXPECT_THROW(deleteFile(""), FileError);

    // A read-only file in a read-only folder goes on the second attempt; the folder gets its
    // owner's write permission back, and no one else's.
    write(root / "ro" / "file.txt", "x");
    setReadOnly(path("ro/file.txt"), true);
    // Sets the mode to exactly 0400, whatever setReadOnly left in the mode bits.
    fs::permissions(root / "ro" / "file.txt", fs::perms::owner_read);
    // Removing an entry needs write permission on the folder that holds it, not on the entry. With
    // 0555 on the folder, the first attempt of an unprivileged user fails until the owner's write
    // bit is back.
    const fs::perms readAndEnter = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec; // 0555
    fs::permissions(root / "ro", readAndEnter);
    capture.clear();
    deleteFile(path("ro/file.txt"));
    EXPECT_FALSE(fs::exists(root / "ro" / "file.txt"));
    EXPECT_TRUE(capture.contains("Deleted file: " + path("ro/file.txt")));
    EXPECT_EQ(fs::status(root / "ro").permissions(), readAndEnter | fs::perms::owner_write); // 0755

    // A link goes, its target stays.
    write(root / "target.txt", "t");
    fs::create_symlink(root / "target.txt", root / "link");
    deleteFile(path("link"));
    EXPECT_FALSE(fs::is_symlink(root / "link"));
    EXPECT_EQ(content(root / "target.txt"), "t");
}

TEST_F(FileOperationsTest, DeletingEmptyOrMissingDirectories)
{
    write(root / "full" / "x.txt", "x");
    try {
        // With true as the second argument, only an empty folder may go: a single file inside is
        // enough for an error, and that file has to survive.
        deleteDirectory(path("full"), true);
        FAIL() << "no error";
    } catch (const DirectoryError& error) {
        EXPECT_EQ(error.message(), "Failed performing an operation upon the directory '" + path("full") +
                                       "'.\nSpecific Reason: Directory is not empty.");
    }
    EXPECT_TRUE(fs::exists(root / "full" / "x.txt"));
    EXPECT_THROW(deleteDirectory("rel/dir", false), DirectoryError);

    testing_support::LogCapture capture;
    deleteDirectory(path("missing"), false);
    EXPECT_TRUE(capture.contains("Directory '" + path("missing") + "' does not exist. Treating as successful delete."));

    // What stands there instead of a folder is named, and stays.
    write(root / "plain.txt", "x");
    fs::create_symlink(root / "plain.txt", root / "file-link");
    // A named pipe is neither a regular file nor a folder nor a link, so it stands for the special
    // files that the message has to name.
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    // ADD_FAILURE in this loop records a missing error and goes on, where FAIL would leave the
    // test and the remaining names would not be tried. The message must tell the three kinds
    // apart, and the link must be called a link although it leads to a file.
    for (const auto& [name, what] : {std::pair<std::string, std::string>{"plain.txt", "a file"},
                                     {"file-link", "a symbolic link"},
                                     {"pipe", "a special file"}}) {
        try {
            deleteDirectory(path(name), false);
            ADD_FAILURE() << name << ": no error";
        } catch (const DirectoryError& error) {
            EXPECT_EQ(error.message(), "Failed performing an operation upon the directory '" + path(name) +
                                           "'.\nSpecific Reason: The path is " + what + ", not a directory.");
        }
    }
    EXPECT_EQ(content(root / "plain.txt"), "x");
    EXPECT_TRUE(fs::is_symlink(root / "file-link"));
    EXPECT_TRUE(fs::is_fifo(root / "pipe"));

    fs::create_directories(root / "empty");
    deleteDirectory(path("empty"), true);
    EXPECT_FALSE(fs::exists(root / "empty"));
    EXPECT_TRUE(capture.contains("The directory '" + path("empty") + "' was deleted (it was empty)."));
}

/// Builds a three-level tree of read-only files and folders below `parent`, deletes it and checks
/// that nothing is left, also not in `parent`. Runs in this process and, under root, again as an
/// unprivileged user.
void deleteReadOnlyTree(const fs::path& parent)
{
    const fs::path tree = parent / "tree";
    write(tree / "a.txt", "a");
    write(tree / ".hidden-a", "h");
    write(tree / "l1" / "b.txt", "b");
    write(tree / "l1" / "l2" / "c.txt", "c");
    write(tree / "l1" / "l2" / "l3" / "d.txt", "d");
    for (const fs::path& file : {tree / "a.txt", tree / ".hidden-a", tree / "l1" / "b.txt", tree / "l1" / "l2" / "c.txt",
                                 tree / "l1" / "l2" / "l3" / "d.txt"}) {
        // Each file is marked twice, by setReadOnly and by a mode of exactly 0400, so the deletion
        // meets both kinds of protection on the same entry.
        setReadOnly(file.string(), true);
        fs::permissions(file, fs::perms::owner_read);
    }
    setReadOnly((tree / "l1" / "l2").string(), true);
    // Mode 0500 lets the owner list and enter a folder but not take an entry out of it. An
    // unprivileged deletion therefore has to restore write permission on every level before it can
    // empty that level.
    for (const fs::path& folder : {tree / "l1" / "l2" / "l3", tree / "l1" / "l2", tree / "l1", tree}) {
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    }

    testing_support::LogCapture capture;
    ASSERT_TRUE(deleteFileOrDirectory(tree.string())) << capture.dump();
    EXPECT_FALSE(fs::exists(tree));
    // This needs a `parent` that held nothing before the call. Since entries are moved into it
    // under temporary names, one that was moved but not deleted would show up here and not in the
    // tree.
    EXPECT_TRUE(entryNames(parent).empty());

    // Every file went through the parent folder under its own name and 8 capital letters.
    const std::string parentText = parent.string() + "/";
    // The first group is the path below the tree, the second a name without a slash, which means
    // an entry directly in `parent`.
    const std::regex movedAside("Moving '" + tree.string() + "/(.+)' to '" + parentText + "([^/']+)'\\.");
    int moved = 0;
    for (const std::string& line : messages(capture, "Default")) {
        std::smatch match;
        if (std::regex_match(line, match, movedAside)) {
            // Only the last component is kept when an entry is moved: l1/l2/c.txt may become
            // c.txtQWERTYUI in `parent`. The dots of the name are escaped before it is used as a
            // pattern, since a bare dot would match any character.
            const std::string name = fs::path(match[1].str()).filename().string();
            EXPECT_TRUE(std::regex_match(match[2].str(), std::regex(std::regex_replace(name, std::regex("[.]"), "\\.") +
                                                                    "[A-Z]{8}")))
                << line;
            ++moved;
        }
    }
    // The folder `tree` is not among the eight, as the pattern asks for a name below it.
    EXPECT_EQ(moved, 8) << capture.dump(); // five files and the three inner folders
    EXPECT_TRUE(capture.contains("The directory '" + tree.string() + "' was deleted recursively.")) << capture.dump();
}

TEST_F(FileOperationsTest, DeletingATreeOfReadOnlyEntriesLeavesNothingBehind)
{
    // The variable is set by the test below when it starts this program again, and names a folder
    // that the unprivileged user owns. In an ordinary run the scratch folder serves as the parent.
    const char* given = std::getenv("ORV_TREE_TEST_PARENT");
    deleteReadOnlyTree(given != nullptr ? fs::path(given) : root);
}

// Root passes the permission checks of the file system, so a run as root cannot show that the
// deletion really wins back write permission. This test repeats the tree deletion in a child
// process without those rights.
TEST_F(FileOperationsTest, DeletingATreeAsAnUnprivilegedUser)
{
    if (std::getenv("ORV_TREE_TEST_PARENT") != nullptr) {
        GTEST_SKIP() << "inside the unprivileged run";
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "this run is unprivileged already";
    }
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "setpriv is not installed";
    }
    const fs::path parent = root / "shared";
    fs::create_directories(parent);
    // The owner has to be the same id that setpriv switches to below, otherwise the child could
    // not create its tree in this folder.
    ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
    // The child has to pass through the scratch folder to reach `shared`. The log file needs no
    // such opening, because the shell that redirects the output still runs as root.
    fs::permissions(root, fs::perms::all);
    // This link leads to the running program, so the child runs the very same tests, wherever the
    // program lies.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The filter repeats the name of the test above as text. Whoever renames that test has to
    // change it here too, or the child finds nothing to run.
    const std::string command = "ORV_TREE_TEST_PARENT='" + parent.string() +
                                "' setpriv --reuid=65534 --regid=65534 --clear-groups '" + self +
                                "' --gtest_filter=FileOperationsTest.DeletingATreeOfReadOnlyEntriesLeavesNothingBehind "
                                ">" + (root / "child.log").string() + " 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << content(root / "child.log");
    // The exit code alone is not enough: a run whose filter matches no test can end with 0 as
    // well. The summary line shows that one test really ran and passed.
    EXPECT_NE(content(root / "child.log").find("[  PASSED  ] 1 test"), std::string::npos) << content(root / "child.log");
    EXPECT_TRUE(entryNames(parent).empty());
}

TEST_F(FileOperationsTest, LinksInsideATreeAreRemovedWithoutFollowingThem)
{
    write(root / "outside" / "keep.txt", "keep");
    write(root / "tree" / "file.txt", "x");
    fs::create_directory_symlink(root / "outside", root / "tree" / "to-outside");
    fs::create_symlink(root / "outside" / "keep.txt", root / "tree" / "to-file");
    // This link leads back to the folder that holds the tree. A deletion that followed it would
    // reach `outside` and the tree itself again.
    fs::create_directory_symlink(root, root / "tree" / "to-ancestor");

    testing_support::LogCapture capture;
    ASSERT_TRUE(deleteFileOrDirectory(path("tree"))) << capture.dump();
    EXPECT_FALSE(fs::exists(root / "tree"));
    EXPECT_EQ(content(root / "outside" / "keep.txt"), "keep");
    // The full listing also rules out leftovers under temporary names, which would lie beside the
    // tree in `root`.
    EXPECT_EQ(entryNames(root), (std::vector<std::string>{"outside"}));

    // A link given as the folder to delete goes itself; the folder it points to keeps its content.
    fs::create_directory_symlink(root / "outside", root / "link-to-outside");
    deleteDirectory(path("link-to-outside"), false);
    EXPECT_FALSE(fs::is_symlink(root / "link-to-outside"));
    EXPECT_EQ(content(root / "outside" / "keep.txt"), "keep");
    EXPECT_EQ(entryNames(root), (std::vector<std::string>{"outside"}));
}


/// In a process of its own that enforces redirection trust (oslayer/files/RedirectionTrust.h), as an
/// elevated updater does: the deletions and permission changes of the file operations through a
/// linked folder. Exits 0 once they are all tried.
void changeThroughALinkWithRedirectionTrust(const fs::path& link)
{
    testing_support::refuseLinksInThisProcess();
    // Each change gets its own try block, so one refusal does not keep the later ones from being
    // tried.
    const auto tryTo = [](const std::function<void()>& change) {
        try {
            change();
        } catch (const std::exception&) {
            // Refused: what the test looks at is what stayed.
        }
    };
    tryTo([&] { deleteFile((link / "locked.txt").string()); });
    tryTo([&] { deleteDirectory((link / "sub").string(), false); });
    tryTo([&] { deleteFileOrDirectory((link / "locked.txt").string()); });
    tryTo([&] { makeWritable((link / "locked.txt").string()); });
    tryTo([&] { addFilePermissions((link / "locked.txt").string(), Permissions::Write, FileClass::All); });
    // Here a file stands where a folder is needed. Without the refusal, CreateDirectoryForFile
    // would replace locked.txt by a folder, so this call tries a deletion in disguise.
    tryTo([&] { CreateDirectoryForFile((link / "locked.txt" / "inner.txt").string()); });
    // Ends the child without exit handlers or static destructors, so no cleanup of this copy of
    // the test program touches the files that the parent looks at afterwards.
    std::_Exit(0);
}

TEST_F(FileOperationsTest, AProcessThatTrustsNoRedirectionChangesNoPermissionThroughALinkedFolder)
{
    // What the link leads to: a file and a folder without write permission in a folder without it,
    // which a removal would make writable first.
    write(root / "elsewhere" / "locked.txt", "locked");
    write(root / "elsewhere" / "sub" / "inner.txt", "inner");
    // The empty name stands for `elsewhere` itself. A dot in the name tells files from folders:
    // files get 0444, and folders 0555, which keeps them enterable.
    for (const char* name : {"locked.txt", "sub/inner.txt", "sub", ""}) {
        const bool file = std::string(name).find('.') != std::string::npos;
        fs::permissions(root / "elsewhere" / name, fs::perms(file ? 0444 : 0555));
    }
    fs::create_directory_symlink(root / "elsewhere", root / "link");
    // Each entry becomes its path and its mode as a decimal number, 292 for 0444 and 365 for 0555,
    // so one comparison finds both a removed entry and a changed mode. The iterator does not
    // return the folder it starts from, which is why `elsewhere` is checked separately.
    const auto modes = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(root / "elsewhere")) {
            found.push_back(entry.path().string() + " " +
                            std::to_string(static_cast<int>(entry.symlink_status().permissions())));
        }
        return found;
    };
    const std::vector<std::string> before = modes();

    // The statement runs in a child process, so refusing links there does not carry over to the
    // other tests of this program.
    EXPECT_EXIT(changeThroughALinkWithRedirectionTrust(root / "link"), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(modes(), before);
    EXPECT_EQ(fs::status(root / "elsewhere").permissions(), fs::perms(0555));
    EXPECT_EQ(content(root / "elsewhere" / "locked.txt"), "locked");
    fs::permissions(root / "elsewhere", fs::perms(0755));
}
TEST_F(FileOperationsTest, DeletingWhateverIsAtAPath)
{
    testing_support::LogCapture capture;
    EXPECT_TRUE(deleteFileOrDirectory(path("missing")));
    EXPECT_TRUE(capture.contains(
        "Attempted to delete a non-existent file or directory. Acting as if delete was successful: " + path("missing")));

    write(root / "f.txt", "x");
    EXPECT_TRUE(deleteFileOrDirectory(path("f.txt")));
    EXPECT_FALSE(fs::exists(root / "f.txt"));

    // A relative path cannot be deleted; the failure is logged, not thrown.
    const std::string relative = "orv-relative-" + std::to_string(::getpid());
    std::ofstream(relative) << "x";
    capture.clear();
    EXPECT_FALSE(deleteFileOrDirectory(relative));
    EXPECT_TRUE(capture.contains("Could not remove '" + relative + "'. Error: Error Message: Failed performing an "
                                 "operation upon the file '" + relative + "'.\nSpecific Reason: Path is not absolute."))
        << capture.dump();
    // The file lies in the working directory, not in the scratch folder, so the test has to remove
    // it itself.
    fs::remove(relative);
}

TEST_F(FileOperationsTest, MovingFilesAndFolders)
{
    write(root / "a.txt", "A");
    testing_support::LogCapture capture;
    // A move onto the very same path does nothing and logs nothing. This case has to be caught
    // early, because replacing the target first would delete the source.
    move(path("a.txt"), path("a.txt"));
    EXPECT_TRUE(capture.lines().empty());

    // An existing target is replaced; missing folders are made.
    write(root / "dir" / "b.txt", "B");
    move(path("a.txt"), path("dir/b.txt"));
    EXPECT_EQ(content(root / "dir" / "b.txt"), "A");
    EXPECT_FALSE(fs::exists(root / "a.txt"));
    move(path("dir"), path("x/y/dir"));
    EXPECT_EQ(content(root / "x" / "y" / "dir" / "b.txt"), "A");
    EXPECT_TRUE(capture.contains("Moving '" + path("dir") + "' to '" + path("x/y/dir") + "'."));

    try {
        move(path("gone.txt"), path("there.txt"));
        FAIL() << "no error";
    } catch (const FileError& error) {
        EXPECT_EQ(error.message(), "Failed performing an operation upon the file '" + path("gone.txt") +
                                       "'.\nSpecific Reason: Could not move to " + path("there.txt") + "; Error code: 2");
    }
}

TEST_F(FileOperationsTest, MovesThatCannotHappenDeleteNothing)
{
    write(root / "p" / "c.txt", "C");
    fs::create_directories(root / "p" / "sub");
    write(root / "keep.txt", "K");
    // The paths have to be compared after they are resolved: p/sub/.. is p, and p/sub/../c.txt is
    // p/c.txt. In the four rows with 183, clearing the target first would destroy the source. A
    // missing source gives 2, and a missing folder on the way to it gives 3.
    const struct {
        std::string source;
        std::string target;
        int error;
    } cases[] = {
        {path("p/c.txt"), path("p"), 183},           // the target holds the source
        {path("p/c.txt"), path("p/"), 183},
        {path("p/sub"), path("p/sub/.."), 183},
        {path("p/c.txt"), path("p/sub/../c.txt"), 183}, // the source itself, spelt otherwise
        {path("missing"), path("keep.txt"), 2},      // no source: the target stays
        {path("missing/x.txt"), path("keep.txt"), 3},
        {path("missing"), path("p"), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.target);
        try {
            move(c.source, c.target);
            FAIL() << "no error";
        } catch (const FileError& error) {
            EXPECT_EQ(error.message(), "Failed performing an operation upon the file '" + c.source +
                                           "'.\nSpecific Reason: Could not move to " + c.target +
                                           "; Error code: " + std::to_string(c.error));
        }
        // Checked after each row, while the trace still names the pair, so a move that deletes
        // something is tied to its row.
        EXPECT_EQ(content(root / "p" / "c.txt"), "C");
        EXPECT_TRUE(fs::is_directory(root / "p" / "sub"));
        EXPECT_EQ(content(root / "keep.txt"), "K");
    }
    EXPECT_EQ(entryNames(root / "p"), (std::vector<std::string>{"c.txt", "sub"}));
}

TEST_F(FileOperationsTest, ALinkTargetNamedInAnotherCaseIsReplacedAfterOneRetry)
{
    // To Windows X.LNK and x.lnk are one name: the layer refuses the move (183), the retry deletes
    // the link that X.LNK names, and the file moves in under the name asked for.
    write(root / "a.lnk", "new");
    write(root / "x.lnk", "old");
    move(path("a.lnk"), path("X.LNK"));
    // On a file system that tells cases apart, X.LNK and x.lnk could both exist. A single entry
    // shows that the old link was deleted and not left beside the new file.
    EXPECT_EQ(entryNames(root), std::vector<std::string>{"X.LNK"});
    EXPECT_EQ(content(root / "X.LNK"), "new");
}

TEST_F(FileOperationsTest, AChangeOfCaseGoesThroughATemporaryName)
{
    write(root / "Foo.txt", "foo");
    testing_support::LogCapture capture;
    // Two renames are expected, for example Foo.txt to Foo.txt-ABCDEFGH and then to foo.txt. The
    // listing must show the final name alone, with no temporary one left.
    move(path("Foo.txt"), path("foo.txt"));
    EXPECT_EQ(entryNames(root), (std::vector<std::string>{"foo.txt"}));
    EXPECT_EQ(content(root / "foo.txt"), "foo");
    const std::vector<std::string> logged = messages(capture, "Default");
    ASSERT_FALSE(logged.empty());
    EXPECT_TRUE(std::regex_match(logged[0],
                                 std::regex("Detected file/directory move on case insensitive platform with the same "
                                            "name\\. Will first rename the old path to '" +
                                            path("Foo.txt") + "-[A-Z]{8}', before renaming to the new path\\.")))
        << logged[0];
}

TEST_F(FileOperationsTest, TemporaryNamesOfLongPaths)
{
    // Paths of exact lengths below the scratch folder.
    const auto pathOfLength = [this](std::size_t length) {
        std::string text = path("");
        text += std::string(length - text.size(), 'N');
        return text;
    };
    // Guards the subtraction in pathOfLength: the lengths are unsigned, so a scratch path longer
    // than the wanted length would wrap to a huge count. Below 200, at least 58 filling characters
    // remain.
    ASSERT_LT(path("").size(), 200u);

    const std::string source258 = pathOfLength(258);
    write(source258, "x");
    std::string upper = source258;
    // Only the case of the last letter differs, which sends the move through a temporary name.
    upper.back() = 'n';
    testing_support::LogCapture capture;
    move(source258, upper);
    EXPECT_TRUE(fs::exists(upper));
    // Short paths get eight random letters, but this one has room for a single letter: 258
    // characters, the dash and one letter make 260. The closing quote in the pattern makes sure
    // that no second letter follows.
    EXPECT_TRUE(std::regex_search(capture.dump(), std::regex("rename the old path to '" + source258 + "-[A-Z]'")))
        << capture.dump();

    const std::string source259 = pathOfLength(259);
    write(source259, "x");
    std::string lower259 = source259;
    lower259.back() = 'n';
    try {
        move(source259, lower259);
        FAIL() << "no error";
    } catch (const holvex::error_handling::TracedError& error) {
        // At 259 characters the dash alone reaches 260 and no letter is left. The error comes
        // before the first rename, so the source is still there under its old name.
        EXPECT_EQ(error.message(), "Cannot generate zero random characters.");
    }
    EXPECT_TRUE(fs::exists(source259));
}

TEST_F(FileOperationsTest, FreeSpaceAgreesWithDf)
{
    // Neither this folder nor anything below it exists, so the answer has to come from the nearest
    // folder above that does, /tmp, the one df is asked about.
    const std::string missing = "/tmp/orv-not-there-" + std::to_string(::getpid()) + "/deeper/file.txt";
    const std::uint64_t reported = GetFreeSpace(missing);
    // Asks for plain bytes, and tail drops the heading, so the one line left is the number.
    FILE* pipe = ::popen("df -B1 --output=avail /tmp | tail -n 1", "r");
    ASSERT_NE(pipe, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    ::pclose(pipe);
    const double expected = std::strtod(line, nullptr);
    // strtod gives 0 for text that is no number. The tolerance below is a share of this value, so
    // a zero would make the comparison meaningless.
    ASSERT_GT(expected, 0);
    // Other processes may write between the two readings, so one percent of difference is allowed.
    EXPECT_NEAR(static_cast<double>(reported), expected, expected * 0.01);

    // A file answers for its volume too.
    write(root / "f.txt", "x");
    // Reuses the number for /tmp, so this holds only where the scratch folder is on the same
    // volume as /tmp.
    EXPECT_NEAR(static_cast<double>(GetFreeSpace(path("f.txt"))), expected, expected * 0.01);
}

} // namespace
