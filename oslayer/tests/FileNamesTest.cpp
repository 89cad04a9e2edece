// Names found without regard to case, folder by folder, and what a search keeps of a folder
// between searches, on real files; the names Windows cannot hold.

#include "oslayer/files/FileAttributes.h"
#include "oslayer/files/FileNames.h"
#include "oslayer/files/FileNamesInternal.h"
#include "oslayer/WinError.h"

#include "oslayer/tests/FileFixture.h"

#include <gtest/gtest.h>

#include <Poco/UTF8String.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace oslayer;

class FileNamesTest : public oslayer_tests::FileFixture {};

TEST_F(FileNamesTest, NamesAreFoundWithoutCaseFolderByFolder)
{
    file("Data/Sub/file.TXT", "f");
    const struct {
        std::string asked;
        std::string found;
    } cases[] = {
        {at("Data/Sub/file.TXT"), at("Data/Sub/file.TXT")},
        {at("DATA/sub/FILE.txt"), at("Data/Sub/file.TXT")},
        {at("data/SUB/new.Txt"), at("Data/Sub/new.Txt")},     // a new name keeps its case
        {at("data/Missing/x/"), at("Data/Missing/x/")},
        {at("data/./sub/../Sub/File.txt"), at("Data/./Sub/../Sub/file.TXT")},
        // The folders as given exist: only the last name is looked for.
        {at("Data/Sub/FILE.txt"), at("Data/Sub/file.TXT")},
        {at("Data/Sub/none.txt"), at("Data/Sub/none.txt")},
        {at("Data/Sub/a/b.txt"), at("Data/Sub/a/b.txt")},
        // Only the first folder exists as given.
        {at("Data/SUB/File.txt"), at("Data/Sub/file.TXT")},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(existingCaseOf(c.asked), c.found) << c.asked;
    }

    EXPECT_TRUE(deleteFile(at("DATA/SUB/FILE.TXT")));
    EXPECT_TRUE(removeDirectory(at("data/sub")));
    EXPECT_EQ(oslayer_tests::namesIn(at("Data")), std::vector<std::string>{});
}

TEST_F(FileNamesTest, OfSeveralNamesEqualWithoutCaseTheFirstInByteOrderIsFound)
{
    // Every way of writing one name, long enough that the folder's listing comes in many parts.
    const std::string letters = "abcdefghij";
    const std::string tail = "-" + std::string(200, 'x');
    for (unsigned mask = 0; mask < (1u << letters.size()); ++mask) {
        std::string name = letters;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if ((mask >> i & 1u) != 0) {
                name[i] = static_cast<char>(name[i] - 'a' + 'A');
            }
        }
        file("many/" + name + tail);
    }
    const std::string first = "ABCDEFGHIJ" + tail;
    const std::string askedTail = "-" + std::string(200, 'X');
    EXPECT_EQ(existingCaseOf(at("MANY/aBcDeFgHiJ" + askedTail)), at("many/" + first));
    EXPECT_EQ(existingCaseOf(at("many/abcdefghij" + askedTail + "/new")), at("many/" + first + "/new"));
    EXPECT_EQ(getFileAttributes(at("Many/ABCDEFGHIJ" + askedTail)), FILE_ATTRIBUTE_NORMAL);
}

// A search may reuse a folder's earlier listing: every change another program makes to the
// folder's names afterwards, and a folder put in its place, must still be seen by the next search.
TEST_F(FileNamesTest, ASearchSeesEveryChangeOfTheFolderMadeSinceTheLastOne)
{
    file("kept/Other.txt");
    const std::filesystem::path kept = root / "kept";
    const std::string asked = at("kept/NEW.txt");
    const auto searchSettled = [&] {
        // Past the file system's timestamp step since the last change, so that the listing is kept.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(getFileAttributes(at("kept/none")), INVALID_FILE_ATTRIBUTES);
    };
    const struct {
        const char* change;
        std::function<void()> make;
        std::string found;
    } changes[] = {
        {"added", [&] { std::ofstream(kept / "new.TXT") << "x"; }, at("kept/new.TXT")},
        {"renamed", [&] { std::filesystem::rename(kept / "new.TXT", kept / "NeW.txt"); }, at("kept/NeW.txt")},
        {"removed", [&] { std::filesystem::remove(kept / "NeW.txt"); }, asked},
        {"folder replaced",
         [&] {
             std::filesystem::rename(kept, root / "old");
             std::filesystem::create_directory(kept);
             std::ofstream(kept / "New.Txt") << "x";
         },
         at("kept/New.Txt")},
    };
    for (const auto& c : changes) {
        searchSettled();
        c.make();
        EXPECT_EQ(existingCaseOf(asked), c.found) << c.change;
        EXPECT_EQ(getFileAttributes(asked) != INVALID_FILE_ATTRIBUTES, c.found != asked) << c.change;
    }
}

TEST_F(FileNamesTest, ASearchSeesTheLastOfMoreChangesThanOneReadOfTheNoticesHolds)
{
    file("many/Other.txt");
    const std::filesystem::path many = root / "many";
    EXPECT_EQ(getFileAttributes(at("many/none")), INVALID_FILE_ATTRIBUTES);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Each notice of these names takes 64 bytes: far more than one read of the notices takes in.
    for (int index = 0; index < 1000; ++index) {
        std::ofstream(many / ("a-name-of-thirty-characters-" + std::to_string(1000 + index))) << "x";
    }
    EXPECT_EQ(existingCaseOf(at("many/A-NAME-OF-THIRTY-CHARACTERS-1999")),
              at("many/a-name-of-thirty-characters-1999"));
}

// A folder searched before is not listed again: what the search keeps of it must follow every
// change at once, however soon after the search it comes and whoever makes it, and a child of
// fork searches for itself without taking the changes its parent has to learn of.
TEST_F(FileNamesTest, ASearchRightAfterAChangeSeesIt)
{
    file("busy/Other.txt");
    const std::filesystem::path busy = root / "busy";
    const std::string asked = at("busy/LATE.txt");
    ASSERT_EQ(existingCaseOf(asked), asked);
    for (int round = 0; round < 3; ++round) {
        std::ofstream(busy / "late.TXT") << "x";
        EXPECT_EQ(existingCaseOf(asked), at("busy/late.TXT")) << round;
        std::filesystem::rename(busy / "late.TXT", busy / "Late.txt");
        EXPECT_EQ(existingCaseOf(asked), at("busy/Late.txt")) << round;
        // Of two names, the first in byte order; then the other once the first goes.
        std::ofstream(busy / "LATE.TXT") << "x";
        EXPECT_EQ(existingCaseOf(asked), at("busy/LATE.TXT")) << round;
        std::filesystem::remove(busy / "LATE.TXT");
        EXPECT_EQ(existingCaseOf(asked), at("busy/Late.txt")) << round;
        std::filesystem::remove(busy / "Late.txt");
        EXPECT_EQ(existingCaseOf(asked), asked) << round;
    }

    const pid_t child = ::fork();
    if (child == 0) {
        std::ofstream(busy / "Child.txt") << "x";
        const bool found = existingCaseOf(at("busy/CHILD.TXT")) == at("busy/Child.txt") &&
                           existingCaseOf(at("busy/OTHER.TXT")) == at("busy/Other.txt");
        ::_exit(found ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(existingCaseOf(at("busy/child.txt")), at("busy/Child.txt"));
}

// The end of a descriptor of change notices makes the process's exit wait for the host (10-25 ms in
// about a third of the exits): a process that searches each folder once must not hold one. A folder
// searched again after a change is watched, and what the search keeps then follows every change.
TEST_F(FileNamesTest, OnlyAFolderSearchedAgainIsWatched)
{
    const auto noticeDescriptors = [] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            count += std::filesystem::read_symlink(entry.path(), error).string() == "anon_inode:inotify" ? 1 : 0;
        }
        return count;
    };
    const int before = noticeDescriptors();
    for (const char* folder : {"one", "two", "three"}) {
        file(std::string(folder) + "/Other.txt");
        const std::string asked = at(std::string(folder) + "/NONE.txt");
        EXPECT_EQ(existingCaseOf(asked), asked) << folder;
    }
    EXPECT_EQ(noticeDescriptors(), before) << "a folder searched once is watched";

    // Searched again, changed since: listed again, and watched from then on.
    file("two/New.txt");
    EXPECT_EQ(existingCaseOf(at("two/NEW.TXT")), at("two/New.txt"));
    EXPECT_EQ(noticeDescriptors(), before == 0 ? 1 : before);
    for (int round = 0; round < 3; ++round) {
        std::filesystem::rename(root / "two" / "New.txt", root / "two" / "nEW.txt");
        EXPECT_EQ(existingCaseOf(at("two/NEW.TXT")), at("two/nEW.txt")) << round;
        std::filesystem::rename(root / "two" / "nEW.txt", root / "two" / "New.txt");
        EXPECT_EQ(existingCaseOf(at("two/new.txt")), at("two/New.txt")) << round;
    }
}

// The comparison of names without case, on which every search rests, is Poco::UTF8::icompare's
// (code points made lower case one by one), for ASCII and other names, including bytes that start
// no valid sequence.
TEST_F(FileNamesTest, NamesAreComparedWithoutCaseAsCodePointsMadeLowerCase)
{
    const std::string kelvin = "\xE2\x84\xAA";       // KELVIN SIGN, lower case "k"
    const std::string sharpS = "\xC3\x9F";            // LATIN SMALL LETTER SHARP S
    const std::string capitalA = "\xC3\x84";          // LATIN CAPITAL LETTER A WITH DIAERESIS
    const std::string smallA = "\xC3\xA4";
    const std::string dottedI = "\xC4\xB0";           // LATIN CAPITAL LETTER I WITH DOT ABOVE
    const std::string names[] = {"", "a", "A", "ab", "AB", "aB.Txt", "k", "K", kelvin, kelvin + "ey", "Key",
                                 "ss", "SS", sharpS, capitalA, smallA, "a" + capitalA, "A" + smallA, dottedI,
                                 "i", "I", "\xFF", "\xFE", "\xC3", "\xC3(", "_", "[", "{", "@", "`"};
    for (const std::string& left : names) {
        for (const std::string& right : names) {
            EXPECT_EQ(internals::equalWithoutCase(left, right), Poco::UTF8::icompare(left, right) == 0)
                << "'" << left << "' and '" << right << "'";
        }
    }
    file("units/" + kelvin + "ELVIN.txt");
    EXPECT_EQ(existingCaseOf(at("units/kelvin.TXT")), at("units/" + kelvin + "ELVIN.txt"));
}

TEST_F(FileNamesTest, NamesWindowsCannotHoldAreKnown)
{
    for (const char* name : {"CON", "con", "PRN", "aux", "NUL", "nul.txt", "Aux.tar.gz", "NUL .log", "COM1", "com9",
                             "COM0", "LPT1", "lpt9.dat", "COM\xC2\xB9", "lpt\xC2\xB3.txt", "CONIN$", "conout$",
                             "name.", "name ", "a.b.", "a<b", "a>b", "a:b", "a\"b", "a|b", "a?b", "a*b", "a\\b",
                             "a/b", "tab\there", "", ".", ".."}) {
        EXPECT_FALSE(isValidFileName(name)) << name;
    }
    for (const char* name : {"CONSOLE", "con1", "COM10", "LPT", "COMA", "nul-device", "xcon", "aux_", ".aux",
                             "COM\xC2\xB9\xC2\xB9", "data.bin", ".hidden", "a b", "\xE6\x97\xA5\xE6\x9C\xAC.txt",
                             "..x", "x..y"}) {
        EXPECT_TRUE(isValidFileName(name)) << name;
    }
}

} // namespace
