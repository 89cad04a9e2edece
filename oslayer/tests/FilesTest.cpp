// File attributes, deletion and moves with Windows semantics, on real files.

#include "oslayer/FileAttributes.h"
#include "oslayer/Files.h"
#include "oslayer/WinError.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace oslayer;

std::string content(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() / ("orv-files-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::string file(const std::string& name, const std::string& text = "x")
    {
        const fs::path path = root / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    std::string folder(const std::string& name)
    {
        fs::create_directories(root / name);
        return (root / name).string();
    }

    fs::path root;
};

TEST_F(FilesTest, AttributesAreKeptWithTheFileThroughRenames)
{
    const std::string a = file("a.txt");
    const std::string dir = folder("d");
    EXPECT_EQ(getFileAttributes(a), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(getFileAttributes(dir), FILE_ATTRIBUTE_DIRECTORY);

    ASSERT_TRUE(setFileAttributes(a, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(getFileAttributes(a), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN); // the type bit is not settable
    ASSERT_TRUE(setFileAttributes(dir, FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(getFileAttributes(dir), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);

    const std::string moved = (root / "d" / "b.txt").string();
    ASSERT_TRUE(moveFile(a, moved));
    EXPECT_EQ(getFileAttributes(moved), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    // A new file under the old name starts without them.
    EXPECT_EQ(getFileAttributes(file("a.txt")), FILE_ATTRIBUTE_NORMAL);

    ASSERT_TRUE(setFileAttributes(moved, FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(getFileAttributes(moved), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FilesTest, ALinkHasItsOwnAttributes)
{
    const std::string target = file("target.txt");
    const std::string link = (root / "link").string();
    fs::create_symlink(target, link);
    const std::string dirLink = (root / "dirlink").string();
    fs::create_directory_symlink(folder("d"), dirLink);

    EXPECT_EQ(getFileAttributes(link), FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(getFileAttributes(dirLink), FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
    ASSERT_TRUE(setFileAttributes(link, FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(getFileAttributes(link), FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(getFileAttributes(target), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FilesTest, MissingPathsGiveFileOrPathNotFound)
{
    const struct {
        std::string path;
        ErrorCode error;
    } cases[] = {
        {(root / "missing.txt").string(), ERROR_FILE_NOT_FOUND},
        {(root / "missing" / "x.txt").string(), ERROR_PATH_NOT_FOUND},
        {"", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(getFileAttributes(c.path), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(getLastError(), c.error);
        EXPECT_FALSE(setFileAttributes(c.path, FILE_ATTRIBUTE_HIDDEN));
        EXPECT_EQ(getLastError(), c.error);
        EXPECT_FALSE(deleteFile(c.path));
        EXPECT_EQ(getLastError(), c.error);
    }
}

TEST_F(FilesTest, ReadOnlyFilesAndFoldersAreNotDeletedEvenByRoot)
{
    const std::string a = file("a.txt");
    ASSERT_TRUE(setFileAttributes(a, FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(deleteFile(a));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(fs::exists(a));
    ASSERT_TRUE(setFileAttributes(a, FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(deleteFile(a));
    EXPECT_FALSE(fs::exists(a));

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
    EXPECT_FALSE(deleteFile(dir));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(removeDirectory(dir));
    EXPECT_EQ(getLastError(), ERROR_DIR_NOT_EMPTY);
    EXPECT_FALSE(removeDirectory(inside));
    EXPECT_EQ(getLastError(), ERROR_DIRECTORY);

    // Links go, their targets stay.
    const std::string link = (root / "link").string();
    fs::create_directory_symlink(dir, link);
    EXPECT_TRUE(removeDirectory(link));
    EXPECT_TRUE(fs::exists(inside));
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
    EXPECT_FALSE(fs::exists(root / "B.TXT"));

    // A change of case alone renames.
    ASSERT_TRUE(moveFile(a, (root / "A.txt").string()));
    EXPECT_EQ(content(root / "A.txt"), "A");
    EXPECT_FALSE(fs::exists(a));

    EXPECT_FALSE(moveFile((root / "A.txt").string(), (root / "missing" / "a.txt").string()));
    EXPECT_EQ(getLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(moveFile((root / "gone.txt").string(), (root / "c.txt").string()));
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);

    const std::string dir = folder("d");
    file("d/inner.txt", "I");
    ASSERT_TRUE(moveFile(dir, (root / "e").string()));
    EXPECT_EQ(content(root / "e" / "inner.txt"), "I");
}

TEST_F(FilesTest, MoveCopiesFilesAcrossDevicesButNotFolders)
{
    struct stat here {}, there {};
    const fs::path other = "/dev/shm";
    if (::stat(root.c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 || here.st_dev == there.st_dev ||
        ::access(other.c_str(), W_OK) != 0) {
        GTEST_SKIP() << "no second writable device";
    }
    const std::string source = file("a.txt", "across");
    fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(setFileAttributes(source, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    const fs::path target = other / ("orv-files-" + std::to_string(::getpid()) + ".txt");
    fs::remove(target);

    ASSERT_TRUE(moveFile(source, target.string())) << getLastError();
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(content(target), "across");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(getFileAttributes(target.string()), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);

    const std::string back = file("back.txt", "back");
    EXPECT_FALSE(moveFile(back, target.string()));
    EXPECT_EQ(getLastError(), ERROR_ALREADY_EXISTS);
    setFileAttributes(target.string(), FILE_ATTRIBUTE_NORMAL);
    fs::remove(target);

    const std::string dir = folder("d");
    const fs::path dirTarget = other / ("orv-files-dir-" + std::to_string(::getpid()));
    EXPECT_FALSE(moveFile(dir, dirTarget.string()));
    EXPECT_EQ(getLastError(), ERROR_NOT_SAME_DEVICE);
    EXPECT_TRUE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(dirTarget));
}

TEST_F(FilesTest, EmptyFolders)
{
    folder("empty");
    folder("full/sub");
    file("only-file.txt");
    file("hidden/.x");
    EXPECT_EQ(pathIsDirectoryEmpty((root / "empty").string()), 1);
    EXPECT_EQ(pathIsDirectoryEmpty((root / "full").string()), 0);
    EXPECT_EQ(pathIsDirectoryEmpty((root / "hidden").string()), 0);
    EXPECT_EQ(pathIsDirectoryEmpty((root / "only-file.txt").string()), 0);
    EXPECT_EQ(pathIsDirectoryEmpty((root / "missing").string()), 0);
}

TEST_F(FilesTest, FreeSpaceIsThatOfTheNearestExistingFolder)
{
    std::uint64_t available = 0, total = 0, free = 0;
    ASSERT_TRUE(getDiskFreeSpaceEx((root / "not" / "yet" / "there.txt").string(), &available, &total, &free));
    struct statvfs volume {};
    ASSERT_EQ(::statvfs(root.c_str(), &volume), 0);
    EXPECT_EQ(total, static_cast<std::uint64_t>(volume.f_blocks) * volume.f_frsize);
    EXPECT_LE(available, free);
    EXPECT_GT(total, 0u);
    const double expected = static_cast<double>(volume.f_bavail) * volume.f_frsize;
    EXPECT_NEAR(static_cast<double>(available), expected, expected * 0.01);
}

} // namespace
