// foundation/files/DirectoryListing.h: finding files and listing folders, breadth first and limited.

#include "foundation/files/DirectoryListing.h"

#include "foundation/tests/FileTestSupport.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace holvex::file_system;
using file_test_support::messages;
using file_test_support::write;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> sorted(std::vector<std::string> paths)
{
    std::sort(paths.begin(), paths.end());
    return paths;
}

class DirectoryListingTest : public file_test_support::ScratchFolderTest {
protected:
    /// Paths as the listing writes them: the scratch folder, a slash and the relative path.
    std::vector<std::string> expected(std::vector<std::string> relative) const
    {
        for (std::string& entry : relative) {
            entry = root.string() + "/" + entry;
        }
        return sorted(relative);
    }
};

TEST_F(DirectoryListingTest, FindingFilesAtTheTopOrInTheWholeTree)
{
    write(root / "a.lock", "");
    write(root / ".b.lock", "");
    write(root / "C.LOCK", "");
    write(root / "other.txt", "");
    write(root / "sub" / "c.lock", "");
    fs::create_directories(root / "d.lock"); // a folder is never a match

    const std::string dir = root.string();
    EXPECT_EQ(sorted(findFiles(dir, "*.lock")), expected({".b.lock", "C.LOCK", "a.lock"}));
    EXPECT_EQ(sorted(findFiles(dir, {"*.lock"}, FileSearchMode::Recursive, 0)),
              expected({".b.lock", "C.LOCK", "a.lock", "sub/c.lock"}));
    EXPECT_EQ(sorted(findFiles(dir, {"*.txt", "a.*"}, FileSearchMode::TopLevelOnly, 0)), expected({"a.lock", "other.txt"}));
    EXPECT_EQ(findFiles(dir, {"*.lock"}, FileSearchMode::Recursive, 2).size(), 2u);
    EXPECT_TRUE(findFiles(path("missing"), "*").empty());

    // Of several matches the first is the first of the whole search, in the same order.
    const std::vector<std::string> all = findFiles(dir, {"c.lock"}, FileSearchMode::Recursive, 0);
    ASSERT_EQ(sorted(all), expected({"C.LOCK", "sub/c.lock"}));
    const auto first = findFirstFile(dir, "c.lock");
    ASSERT_TRUE(first.hasValue());
    EXPECT_EQ(first.value(), all.front());
    EXPECT_EQ(findFirstFile(dir, "sub").hasValue(), false);
    EXPECT_FALSE(findFirstFile(dir, "*.none").hasValue());
}

TEST_F(DirectoryListingTest, TheFirstFileIsFoundDeepInTheTree)
{
    write(root / "a" / "readme.txt", "");
    write(root / "b" / "notes.txt", "");
    write(root / "b" / "c" / "d" / "game.exe", "");
    write(root / "b" / "c" / "d" / "game.dat", "");
    write(root / "e" / "game.ex", "");
    fs::create_directories(root / "f" / "game.exe"); // a folder is never a match

    const auto first = findFirstFile(root.string(), "*.exe");
    ASSERT_TRUE(first.hasValue());
    EXPECT_EQ(first.value(), path("b/c/d/game.exe"));
    const auto upper = findFirstFile(root.string(), "GAME.DAT");
    ASSERT_TRUE(upper.hasValue());
    EXPECT_EQ(upper.value(), path("b/c/d/game.dat"));
}

TEST_F(DirectoryListingTest, ListingSubdirectoriesLeavesHiddenOnesOut)
{
    fs::create_directories(root / "one");
    fs::create_directories(root / "two" / "deeper");
    fs::create_directories(root / ".hidden");
    write(root / "file", "");
    EXPECT_EQ(sorted(listSubdirectories(root.string())), expected({"one", "two"}));
    EXPECT_EQ(sorted(listEntries(root.string(), {"*"}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)),
              expected({".hidden", "one", "two"}));
    EXPECT_TRUE(listSubdirectories(path("missing")).empty());
}

TEST_F(DirectoryListingTest, BreadthFirstStopsAtTheShallowestLevelWithMatches)
{
    write(root / "level1" / "readme.txt", "");
    write(root / "level1" / "a" / "x.cfg", "");
    write(root / "level1" / "a" / "deeper" / "y.cfg", "");
    write(root / "level1" / "b" / "z.cfg", "");
    write(root / "level1" / "c" / "deeper" / "w.cfg", "");

    testing_support::LogCapture capture;
    const std::vector<std::string> found = findFiles(root.string(), {"*.cfg"}, FileSearchMode::BreadthFirst, 0);
    // Below a folder with a match nothing is searched; below one without, the search goes on.
    EXPECT_EQ(sorted(found), expected({"level1/a/x.cfg", "level1/b/z.cfg", "level1/c/deeper/w.cfg"}));
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();

    // Results so far come first; the limit counts them.
    const std::vector<std::string> withEarlier = findFilesBreadthFirst(root.string(), {"*.cfg"}, 2, {"earlier"});
    ASSERT_EQ(withEarlier.size(), 2u);
    EXPECT_EQ(withEarlier[0], "earlier");

    // Matches at the top are all there is.
    write(root / "top.cfg", "");
    EXPECT_EQ(findFiles(root.string(), {"*.cfg"}, FileSearchMode::BreadthFirst, 0), expected({"top.cfg"}));
}

TEST_F(DirectoryListingTest, ALimitCutsTheResults)
{
    for (const char* name : {"1.cfg", "2.cfg", "3.cfg", "4.cfg", "5.cfg"}) {
        write(root / "only" / name, "");
    }
    EXPECT_EQ(findFiles(root.string(), {"*.cfg"}, FileSearchMode::BreadthFirst, 3).size(), 3u);
    EXPECT_EQ(findFiles(root.string(), {"*.cfg"}, FileSearchMode::BreadthFirst, 0).size(), 5u);
}

TEST_F(DirectoryListingTest, LinksToAncestorsAndToTheRootDoNotLoop)
{
    write(root / "a" / "b" / "c" / "found.cfg", "");
    fs::create_directory_symlink(root, root / "a" / "back-to-top");
    fs::create_directory_symlink(root / "a", root / "a" / "b" / "back-to-a");
    fs::create_directory_symlink("/", root / "a" / "to-root");

    testing_support::LogCapture capture;
    const std::vector<std::string> found = findFiles(root.string(), {"*.cfg"}, FileSearchMode::BreadthFirst, 0);
    EXPECT_EQ(found, expected({"a/b/c/found.cfg"}));
    const std::vector<std::string> logged = messages(capture, "Default");
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "Choosing not follow a symlink because it pointed to root."), 1)
        << capture.dump();

    EXPECT_TRUE(findFiles(path("a/b/c"), {"*.none"}, FileSearchMode::BreadthFirst, 0).empty());
}

} // namespace
