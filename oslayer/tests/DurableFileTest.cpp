// Durable replacement of a file's content and folder flushes: what stays after a failure, a second
// writer, a full volume and a real power cut.

#include "oslayer/files/DurableFile.h"
#include "oslayer/files/FileAttributes.h"
#include "oslayer/files/FileHandles.h"
#include "oslayer/WinError.h"

#include "oslayer/tests/FileFixture.h"
#include "oslayer/tests/FileHolderProcess.h"
#include "oslayer/tests/Generations.h"
#include "testing/PowerCutVolume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace oslayer;
using oslayer_tests::content;
using oslayer_tests::namesIn;

// Exercises writeFileDurably and flushFolder on real files, checking the result, the last error,
// the bytes under the target's name and the names left in its folder. The fixture gives its tests
// a scratch folder, while the two tests at the end use a volume of their own to run out of room
// and to lose power. Contention comes from handles held in the same process, from forked children
// and from a helper process that reports each finished write by number. The recurring expectation
// is that a write puts the whole new content under the name or leaves the old, and that no
// temporary stays unless another writer holds it.
class DurableFileTest : public oslayer_tests::FileFixture {};

TEST_F(DurableFileTest, ReplacesTheBytesAndKeepsWhatTheOldFileWas)
{
    const std::string path = at("state.json");
    EXPECT_EQ(durableTemporaryOf(path), path + ".tmp");

    ASSERT_TRUE(writeFileDurably(path, "first")) << getLastError();
    EXPECT_EQ(content(path), "first");

    // The new file takes the old one's place: as hidden, and as readable to others, as it was.
    ASSERT_TRUE(setFileAttributes(path, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    // The target gets 0600 and the stale temporary below gets 0666, so the check after the next
    // write can tell from which of the two the mode was taken.
    fs::permissions(path, fs::perms(0600));
    // A temporary left by a crash is replaced, and lends nothing.
    file("state.json.tmp", "stale");
    fs::permissions(at("state.json.tmp"), fs::perms(0666));
    const std::string large(300000, 'L');
    // The name is given in another case. The write has to find state.json, and the folder listing
    // further down shows that no second file STATE.json appeared beside it.
    ASSERT_TRUE(writeFileDurably(at("STATE.json"), large)) << getLastError();
    EXPECT_EQ(content(path), large);
    EXPECT_EQ(getFileAttributes(path), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
    EXPECT_EQ(namesIn(root), std::vector<std::string>{"state.json"});

    // Empty content is an ordinary write: the file stays under its name with zero bytes.
    ASSERT_TRUE(writeFileDurably(path, ""));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(DurableFileTest, ALinkWhereTheTemporaryGoesIsNotWrittenThrough)
{
    const std::string outside = file("outside/secret", "secret");
    const std::string path = file("inside/state.json", "old");
    // The temporary's name is taken by a link to a file in another folder. A writer that opened
    // this name and followed the link would put "new" into outside/secret, which the two content
    // checks would tell apart.
    fs::create_symlink(outside, durableTemporaryOf(path));
    ASSERT_TRUE(writeFileDurably(path, "new")) << getLastError();
    EXPECT_EQ(content(path), "new");
    EXPECT_EQ(content(outside), "secret");
    EXPECT_EQ(namesIn(root / "inside"), std::vector<std::string>{"state.json"});
}

TEST_F(DurableFileTest, WritersInSeveralProcessesLeaveOneWholeFileAndMeetOnlySharingViolations)
{
    const std::string path = at("shared.json");
    constexpr int writers = 4;
    constexpr int writesEach = 30;
    constexpr std::size_t size = 20000;
    std::vector<pid_t> children;
    for (int writer = 0; writer < writers; ++writer) {
        // Each child writes one fixed content of its own, generation writer + 1, so the parent can
        // recognise whose bytes stayed. It leaves through _exit and so never returns into the test
        // body, where the fixture would take away the folder the other children still write to.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The exit code is the first error other than a sharing violation, or 0.
            for (int i = 0; i < writesEach; ++i) {
                // Losing to another writer is expected and not retried, so a child may finish with
                // fewer than 30 writes done. The mask is there because an exit status carries only
                // eight bits to the parent.
                if (!writeFileDurably(path, oslayer_tests::generationBytes(static_cast<unsigned>(writer + 1), size))
                    && getLastError() != ERROR_SHARING_VIOLATION) {
                    ::_exit(static_cast<int>(getLastError() & 0xff));
                }
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    // All children must have ended before the folder is read, or the temporary of a write still
    // going on could show up in the listing.
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "a write failed with another error";
    }
    const std::string found = content(path);
    bool whole = false;
    for (unsigned writer = 1; writer <= writers; ++writer) {
        // Which child wrote last is not fixed, so any of the four contents will do. It has to
        // match in full: a short file or a mix of two writers equals none of them.
        whole = whole || found == oslayer_tests::generationBytes(writer, size);
    }
    EXPECT_TRUE(whole) << found.size() << " bytes";
    EXPECT_EQ(namesIn(root), std::vector<std::string>{"shared.json"});
}

TEST_F(DurableFileTest, AFailureLeavesTheOldFileAndNoTemporary)
{
    const struct {
        const char* name;
        std::function<std::string()> setUp; // answers the path written
        ErrorCode expected;
    } cases[] = {
        {"read-only",
         [&] {
             const std::string path = file("f", "old");
             setFileAttributes(path, FILE_ATTRIBUTE_READONLY);
             return path;
         },
         ERROR_ACCESS_DENIED},
        {"a folder in its place", [&] { return folder("f"); }, ERROR_ACCESS_DENIED},
        {"missing folder", [&] { return at("missing/f"); }, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder, since the file f of the first case would
        // otherwise stand where the second makes its folder f.
        fs::remove_all(root);
        fs::create_directories(root);
        const std::string path = c.setUp();
        // Taken after the set-up, so the later comparison shows what the refused write itself
        // added, such as a temporary left behind or the missing folder made on the way.
        const auto namesBefore = namesIn(root);
        EXPECT_FALSE(writeFileDurably(path, "new"));
        EXPECT_EQ(getLastError(), c.expected);
        EXPECT_EQ(namesIn(root), namesBefore);
        // Only the read-only case has a regular file here. In the other two the path is a folder
        // or does not exist, so there are no old bytes to compare.
        if (fs::is_regular_file(path)) {
            EXPECT_EQ(content(path), "old");
            setFileAttributes(path, FILE_ATTRIBUTE_NORMAL);
        }
    }
}

TEST_F(DurableFileTest, AFileOrTemporaryHeldByAnotherWriterIsLeftToIt)
{
    const std::string path = file("f", "old");
    {
        // The reader shares neither writing nor deletion, so the file it holds cannot be replaced.
        // The listing is taken after the refusal and must show no temporary.
        const Handle reader = createFile(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
        EXPECT_FALSE(writeFileDurably(path, "new"));
        EXPECT_EQ(getLastError(), ERROR_SHARING_VIOLATION);
        closeHandle(reader);
        EXPECT_EQ(namesIn(root), std::vector<std::string>{"f"});
    }
    // Plays a second writer in the middle of its own write: CREATE_NEW with share mode 0 holds the
    // temporary's name exclusively. The refused call must not tidy that file away, because it did
    // not make it.
    const Handle writer = createFile(durableTemporaryOf(path), GENERIC_WRITE, 0, CREATE_NEW, 0);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(writeFileDurably(path, "new"));
    EXPECT_EQ(getLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(content(path), "old");
    EXPECT_TRUE(fs::exists(durableTemporaryOf(path))) << "the other writer's temporary stays";
    closeHandle(writer);
    // With its holder gone, the same temporary is a mere leftover: it no longer blocks the write.
    EXPECT_TRUE(writeFileDurably(path, "new"));
    EXPECT_EQ(content(path), "new");
}

TEST_F(DurableFileTest, TheLastLookSeesTheNewBytesBesideTheOldFileAndCanWithdrawTheWrite)
{
    const std::string path = file("f", "old");
    // Builds the callback that runs when the temporary is complete and the target not yet
    // replaced. It checks both files at that moment and then gives the answer: false withdraws the
    // write, true lets it go on.
    const auto look = [&](bool answer) {
        return [&path, answer] {
            EXPECT_EQ(content(path), "old");
            EXPECT_EQ(content(durableTemporaryOf(path)), "new");
            return answer;
        };
    };
    EXPECT_FALSE(writeFileDurably(path, "new", look(false)));
    EXPECT_EQ(getLastError(), ERROR_CANCELLED);
    // A callback that throws counts as one that says no: the exception does not come out of
    // writeFileDurably, and the caller sees the same ERROR_CANCELLED.
    EXPECT_FALSE(writeFileDurably(path, "new", [] () -> bool { throw std::runtime_error("look failed"); }));
    EXPECT_EQ(getLastError(), ERROR_CANCELLED);
    EXPECT_EQ(content(path), "old");
    EXPECT_EQ(namesIn(root), std::vector<std::string>{"f"});

    ASSERT_TRUE(writeFileDurably(path, "new", look(true))) << getLastError();
    EXPECT_EQ(content(path), "new");
    EXPECT_EQ(namesIn(root), std::vector<std::string>{"f"});
}

TEST_F(DurableFileTest, FlushFolderTakesFoldersOnly)
{
    EXPECT_TRUE(flushFolder(folder("d")));
    EXPECT_EQ(getLastError(), ERROR_SUCCESS);
    // A missing folder is a path not found, even though its parent exists, while an ordinary file
    // gives ERROR_DIRECTORY, so a caller can tell the two apart.
    EXPECT_FALSE(flushFolder(at("missing")));
    EXPECT_EQ(getLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(flushFolder(file("f")));
    EXPECT_EQ(getLastError(), ERROR_DIRECTORY);
}

TEST(DurableFileOnAVolume, AFullVolumeLeavesTheOldFileAndNoTemporary)
{
    testing_support::PowerCutVolume volume({4u * 1024 * 1024, 8u * 1024, {}});
    const std::string path = (volume.path() / "self-update.ini").string();
    ASSERT_TRUE(writeFileDurably(path, "[update]\nversion=1.0.0.0\n"));
    // The short text fitted on this volume, 64 KiB do not. The old file has to outlive the
    // attempt, which it could not if the new bytes went straight into it.
    EXPECT_FALSE(writeFileDurably(path, std::string(64 * 1024, 'x')));
    EXPECT_EQ(getLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(content(path), "[update]\nversion=1.0.0.0\n");
    EXPECT_EQ(namesIn(volume.path()), (std::vector<std::string>{"filler", "lost+found", "self-update.ini"}));
    // The failed write must have given back the room its temporary took, or even this short text
    // might not fit.
    EXPECT_TRUE(writeFileDurably(path, "[update]\nversion=2.0.0.0\n")) << "once there is room for it";
}

TEST(DurableFileOnAVolume, APowerCutAtAnyStepLeavesTheOldBytesOrTheNewNeverLess)
{
    testing_support::PowerCutVolume volume;
    const std::string path = (volume.path() / "state.json").string();
    constexpr std::size_t size = 40000;
    ASSERT_TRUE(writeFileDurably(path, oslayer_tests::generationBytes(0, size)));
    // Another process replaces the file again and again (with a last look before each move, or
    // without); the power goes after a different number of its writes each round, so that the cut
    // lands at different steps of the next one.
    const std::pair<const char*, unsigned> rounds[] = {{"durable", 1u},        {"durable", 2u},
                                                       {"durable", 5u},        {"durable", 9u},
                                                       {"durable", 17u},       {"durable-looked", 1u},
                                                       {"durable-looked", 3u}, {"durable-looked", 8u}};
    // A round lets the helper write until cutAfter generations have returned, cuts the power,
    // reads the numbers still to come, remounts and compares. The target holds generation 0 at the
    // start of each round, which matches lastReturned beginning at 0.
    for (const auto& [call, cutAfter] : rounds) {
        SCOPED_TRACE(std::string(call) + ", cut after " + std::to_string(cutAfter) + " writes");
        unsigned lastReturned = 0;
        {
            oslayer_tests::OtherProcess writer({call, path, std::to_string(size)});
            while (lastReturned < cutAfter) {
                const auto generation = writer.nextNumber();
                ASSERT_TRUE(generation) << "the writer stopped";
                lastReturned = *generation;
            }
            volume.cutPower();
            // Writes that returned before the cut took effect count too.
            while (const auto generation = writer.nextNumber()) {
                lastReturned = *generation;
            }
        }
        volume.remount();
        const std::string found = content(path);
        // Two contents are right. With lastReturned at 5, generation 5 had returned and must be on
        // the disk, while generation 6 may have reached its place without its return being seen.
        // Generation 4 would mean that a finished write was lost, and anything else that a file
        // was torn.
        const bool whole = found == oslayer_tests::generationBytes(lastReturned, size)
                           || found == oslayer_tests::generationBytes(lastReturned + 1, size);
        // The message shows the first line, cut to 16 bytes. Without a line end, find answers
        // npos, and min turns that into 16.
        EXPECT_TRUE(whole) << "found " << found.size() << " bytes beginning "
                           << ::testing::PrintToString(found.substr(0, std::min<std::size_t>(found.find('\n'), 16)))
                           << ", the last write that returned was generation " << lastReturned;
        // The next round starts from what is there.
        ASSERT_TRUE(writeFileDurably(path, oslayer_tests::generationBytes(0, size)));
    }
}

} // namespace
