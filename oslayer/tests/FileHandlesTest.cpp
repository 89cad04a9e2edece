// Files opened as handles, with Windows semantics, on real files: dispositions, names without case,
// the refusals Windows makes whoever the caller is, share modes between handles and processes, a
// full volume, and flushes against a real power cut.

#include "oslayer/files/FileAttributes.h"
#include "oslayer/files/FileHandles.h"
#include "oslayer/files/Files.h"
#include "oslayer/machine/FlushSeed.h"
#include "oslayer/WinError.h"
#include "oslayer/seeds/DiskSeeds.h"

#include "oslayer/tests/FileFixture.h"
#include "oslayer/tests/FileHolderProcess.h"
#include "testing/PowerCutVolume.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace oslayer;
using oslayer_tests::content;
using oslayer_tests::inOtherProcess;
using oslayer_tests::OtherProcess;

// Runs the Windows-style file calls against real files and checks the result, the last error and
// what is left on the disk. Handles from createFile are mostly wrapped in a small owner that
// closes them, so a block in a test marks how long a handle and its share mode last. The last
// error is read right after the call under test, before another call can replace it. A helper
// process opens, deletes, moves or replaces files on request where two processes have to meet. The
// tests at the end use a volume that can fill up or lose power, and so show what really reached
// the disk.
constexpr std::uint32_t shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/// Closes the handle at the end of a scope.
class Opened {
public:
    // Takes over what createFile answered, INVALID_HANDLE_VALUE included, so a refused open can be
    // wrapped as well and then asked about with valid().
    explicit Opened(Handle handle) : handle_(handle) {}
    // A refused open has nothing to close, so closeHandle is left out for it.
    ~Opened()
    {
        if (handle_ != INVALID_HANDLE_VALUE) {
            closeHandle(handle_);
        }
    }
    // One owner for each handle: a copy would close the same handle a second time.
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    // Lends the handle without giving it up. The borrower must not close it, nor use it once this
    // object is gone.
    Handle get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    Handle handle_;
};

// Reads from the handle's current position to the end, in pieces of up to 4096 bytes. A successful
// read of 0 bytes marks the end. A failed read stops the loop too and gives back the text so far,
// so callers compare the whole text with what they expect.
std::string readAll(Handle file)
{
    std::string text;
    char buffer[4096];
    std::uint32_t got = 0;
    while (readFile(file, buffer, sizeof buffer, &got) && got > 0) {
        text.append(buffer, got);
    }
    return text;
}

// True only if the call succeeded and took every byte, so a short write counts as a failure. The
// length is narrowed to 32 bits, which the texts written here, 1 MiB at the longest, fit easily.
bool writeText(Handle file, const std::string& text)
{
    std::uint32_t written = 0;
    return writeFile(file, text.data(), static_cast<std::uint32_t>(text.size()), &written) && written == text.size();
}

class FileHandlesTest : public oslayer_tests::FileFixture {};

TEST_F(FileHandlesTest, EachDispositionOnAMissingAndAnExistingFile)
{
    // Each of the five dispositions is tried with the file missing and with it present. The last
    // error matters on success too: CREATE_ALWAYS and OPEN_ALWAYS open an existing file and still
    // report ERROR_ALREADY_EXISTS, which is how a caller learns that it was there.
    const struct {
        std::uint32_t disposition;
        bool exists;
        ErrorCode lastError; // after the call, success or not
        bool opens;
        const char* contentAfter; // nullptr: no file
    } cases[] = {
        {CREATE_NEW, false, ERROR_SUCCESS, true, ""},
        {CREATE_NEW, true, ERROR_FILE_EXISTS, false, "old"},
        {CREATE_ALWAYS, false, ERROR_SUCCESS, true, ""},
        {CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, true, ""},
        {OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, false, nullptr},
        {OPEN_EXISTING, true, ERROR_SUCCESS, true, "old"},
        {OPEN_ALWAYS, false, ERROR_SUCCESS, true, ""},
        {OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, true, "old"},
        {TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, false, nullptr},
        {TRUNCATE_EXISTING, true, ERROR_SUCCESS, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.disposition) + (c.exists ? " existing" : " missing"));
        const std::string path = at("f.bin");
        // A row must not see what the row before left: the file goes first and comes back with
        // "old" only where the row wants an existing one.
        fs::remove(path);
        if (c.exists) {
            file("f.bin", "old");
        }
        const Opened handle(createFile(path, GENERIC_READ | GENERIC_WRITE, 0, c.disposition, FILE_ATTRIBUTE_NORMAL));
        EXPECT_EQ(getLastError(), c.lastError);
        EXPECT_EQ(handle.valid(), c.opens);
        if (c.contentAfter == nullptr) {
            EXPECT_FALSE(fs::exists(path));
        } else {
            // The handle is still open here with share mode 0, so this comparison relies on
            // content() reading past the share mode.
            EXPECT_EQ(content(path), c.contentAfter);
        }
    }

    // When the folder itself is missing the error is ERROR_PATH_NOT_FOUND, not
    // ERROR_FILE_NOT_FOUND, even for a disposition that would create the file.
    EXPECT_EQ(createFile(at("missing/f.bin"), GENERIC_WRITE, 0, CREATE_ALWAYS, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_PATH_NOT_FOUND);
    // The file exists, left by the last row, so the refusal is due to the 9, which is none of the
    // five dispositions.
    EXPECT_EQ(createFile(at("f.bin"), GENERIC_READ, 0, 9, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FileHandlesTest, ReadsWritesAppendsAndSizesFollowTheAccessAsked)
{
    const std::string path = at("data.bin");
    {
        const Opened writer(createFile(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, 0));
        ASSERT_TRUE(writer.valid());
        ASSERT_TRUE(writeText(writer.get(), "hello world"));
        std::int64_t size = 0;
        ASSERT_TRUE(getFileSizeEx(writer.get(), &size));
        EXPECT_EQ(size, 11);
        // The position is at the end: nothing more to read.
        char byte = 0;
        // Starts at 7, so that the 0 afterwards proves the call set the count and did not merely
        // leave it alone. Reading at the end is a success with no bytes, not an error.
        std::uint32_t got = 7;
        EXPECT_TRUE(readFile(writer.get(), &byte, 1, &got));
        EXPECT_EQ(got, 0u);
    }
    {
        // Append-only access writes at the end whatever the position.
        const Opened appender(createFile(path, FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_EXISTING, 0));
        ASSERT_TRUE(appender.valid());
        ASSERT_TRUE(writeText(appender.get(), "!"));
        ASSERT_TRUE(writeText(appender.get(), "?"));
        EXPECT_TRUE(flushFileBuffers(appender.get())) << "append access is write access";
    }
    const Opened reader(createFile(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
    ASSERT_TRUE(reader.valid());
    EXPECT_EQ(readAll(reader.get()), "hello world!?");

    // Starts at 5 for the same reason: a refused write must set the count to 0, or a caller that
    // looks only at the count would believe that bytes went out.
    std::uint32_t written = 5;
    EXPECT_FALSE(writeFile(reader.get(), "x", 1, &written));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(written, 0u);
    // Flushing needs write access, so the reading handle is refused where the appending one above
    // was let through.
    EXPECT_FALSE(flushFileBuffers(reader.get()));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);

    const Opened writeOnly(createFile(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, 0));
    EXPECT_FALSE(writeOnly.valid()) << "the reader does not share writing";
    EXPECT_EQ(getLastError(), ERROR_SHARING_VIOLATION);

    FileInformation information;
    ASSERT_TRUE(getFileInformationByHandle(reader.get(), &information));
    // The 11 bytes of "hello world" and the two appended ones.
    EXPECT_EQ(information.size, 13u);
    EXPECT_EQ(information.numberOfLinks, 1u);
    EXPECT_EQ(information.attributes, FILE_ATTRIBUTE_NORMAL);
    // The host's own record of the file is the yardstick: its inode number has to come back as the
    // file index and its device number as the volume's serial number.
    struct stat host {};
    ASSERT_EQ(::stat(path.c_str(), &host), 0);
    EXPECT_EQ(information.fileIndex, host.st_ino);
    EXPECT_EQ(information.volumeSerialNumber, host.st_dev);
    // The time of the last write in Windows' ticks: 2020-01-01 00:00:00.1234567 UTC.
    const struct timespec times[2] = {{1577836800, 123456789}, {1577836800, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_TRUE(getFileInformationByHandle(reader.get(), &information));
    // Windows counts steps of 100 ns from 1601, which is 11644473600 seconds before 1970. So
    // 11644473600 + 1577836800 = 13222310400 seconds, times 10000000, plus 123456789 / 100 =
    // 1234567 steps, with the last 89 ns dropped.
    EXPECT_EQ(information.lastWriteTime, 132223104001234567ULL);

    // Not wrapped in an owner, because the test closes it itself and then uses the dead handle on
    // purpose: reading through it and closing it again must both be recognised as
    // ERROR_INVALID_HANDLE.
    const Handle closed = createFile(path, GENERIC_READ, shareAll, OPEN_EXISTING, 0);
    ASSERT_TRUE(closeHandle(closed));
    EXPECT_FALSE(readFile(closed, &information, 1, nullptr));
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(closeHandle(closed));
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileHandlesTest, AFileIsCutBackToAPositionOnlyThroughAHandleThatMayWriteAnywhere)
{
    const std::string path = at("journal.bin");
    {
        const Opened writer(createFile(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_FLAG_WRITE_THROUGH));
        ASSERT_TRUE(writer.valid());
        ASSERT_TRUE(writeText(writer.get(), "kept|dropped"));
        std::int64_t position = -1;
        // Position 4 is just behind "kept", so the cut drops the bar and the word after it: 4 of
        // the 12 bytes stay.
        ASSERT_TRUE(setFilePointerEx(writer.get(), 4, &position, FILE_BEGIN));
        EXPECT_EQ(position, 4);
        ASSERT_TRUE(setEndOfFile(writer.get()));
        ASSERT_TRUE(flushFileBuffers(writer.get()));
        std::int64_t size = 0;
        ASSERT_TRUE(getFileSizeEx(writer.get(), &size));
        EXPECT_EQ(size, 4);
        // Writing goes on at the position; a position before the start is refused and changes nothing.
        ASSERT_TRUE(setFilePointerEx(writer.get(), 0, &position, FILE_END));
        EXPECT_EQ(position, 4);
        ASSERT_TRUE(writeText(writer.get(), "+"));
        // After the plus sign the position is 5, so 6 back would be -1.
        EXPECT_FALSE(setFilePointerEx(writer.get(), -6, &position, FILE_CURRENT));
        EXPECT_EQ(getLastError(), ERROR_NEGATIVE_SEEK);
        // 7 names none of the three starting points FILE_BEGIN, FILE_CURRENT and FILE_END.
        EXPECT_FALSE(setFilePointerEx(writer.get(), 0, nullptr, 7));
        EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(content(path), "kept+");
    {
        // Appending only, or reading only, gives no right to cut the file.
        const Opened appender(createFile(path, FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_EXISTING, 0));
        // The reader has to share writing, since the appender is already open and appending counts
        // as writing. The appender in turn shares reading, so the two can be open together.
        const Opened reader(createFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0));
        ASSERT_TRUE(appender.valid());
        ASSERT_TRUE(reader.valid());
        for (const Handle handle : {appender.get(), reader.get()}) {
            // Both handles may move their position, and the new one need not be asked for. With
            // the move known to work, the refusal that follows belongs to the cut alone.
            ASSERT_TRUE(setFilePointerEx(handle, 1, nullptr, FILE_BEGIN));
            EXPECT_FALSE(setEndOfFile(handle));
            EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
        }
    }
    EXPECT_EQ(content(path), "kept+");
}

TEST_F(FileHandlesTest, NamesAreFoundWithoutRegardToCase)
{
    const std::string existing = file("Sub/data.bin", "data");
    {
        // Folder and file are both written in another case, so each part of the path has to be
        // matched, not only the last name.
        const Opened other(createFile(at("SUB/DATA.BIN"), GENERIC_READ, shareAll, OPEN_EXISTING, 0));
        ASSERT_TRUE(other.valid()) << getLastError();
        EXPECT_EQ(readAll(other.get()), "data");
    }
    // CREATE_NEW must find the name in whatever case it stands. A lookup by exact spelling would
    // make a second file beside the first on a file system that tells cases apart.
    EXPECT_EQ(createFile(at("sub/Data.Bin"), GENERIC_WRITE, 0, CREATE_NEW, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_FILE_EXISTS);
    {
        // A new name keeps its own case, in the folder that exists under another.
        const Opened created(createFile(at("SUB/New.txt"), GENERIC_WRITE, 0, CREATE_NEW, 0));
        ASSERT_TRUE(created.valid()) << getLastError();
    }
    EXPECT_EQ(oslayer_tests::namesIn(root), std::vector<std::string>{"Sub"});
    // "New.txt" comes first because the names are sorted by byte value, where capitals stand
    // before small letters.
    EXPECT_EQ(oslayer_tests::namesIn(root / "Sub"), (std::vector<std::string>{"New.txt", "data.bin"}));
}

TEST_F(FileHandlesTest, ReadOnlyHiddenAndSystemFilesAndFoldersAreRefusedAsWindowsRefusesThem)
{
    // The flags column carries the attributes asked for, which decide the CREATE_ALWAYS rows: a
    // hidden file is replaced when hidden is asked for again and refused when normal is, and a
    // system file is refused when only hidden is asked for. A read-only file is refused even when
    // read-only is asked for.
    const struct {
        std::uint32_t attributes;
        std::uint32_t access;
        std::uint32_t disposition;
        std::uint32_t flags;
        ErrorCode expected;
    } cases[] = {
        {FILE_ATTRIBUTE_READONLY, GENERIC_READ, OPEN_EXISTING, 0, ERROR_SUCCESS},
        {FILE_ATTRIBUTE_READONLY, GENERIC_WRITE, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
        {FILE_ATTRIBUTE_READONLY, FILE_APPEND_DATA, OPEN_ALWAYS, 0, ERROR_ACCESS_DENIED},
        {FILE_ATTRIBUTE_READONLY, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_READONLY, ERROR_ACCESS_DENIED},
        {FILE_ATTRIBUTE_HIDDEN, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, ERROR_ACCESS_DENIED},
        {FILE_ATTRIBUTE_HIDDEN, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN, ERROR_ALREADY_EXISTS},
        {FILE_ATTRIBUTE_SYSTEM, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN, ERROR_ACCESS_DENIED},
        {FILE_ATTRIBUTE_HIDDEN, GENERIC_WRITE, OPEN_EXISTING, 0, ERROR_SUCCESS},
        {FILE_ATTRIBUTE_HIDDEN, GENERIC_WRITE, TRUNCATE_EXISTING, 0, ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.attributes) + " " + std::to_string(c.access) + " "
                     + std::to_string(c.disposition));
        const std::string path = file("f.txt", "kept");
        ASSERT_TRUE(setFileAttributes(path, c.attributes));
        const Opened handle(createFile(path, c.access, shareAll, c.disposition, c.flags));
        EXPECT_EQ(getLastError(), c.expected);
        // Two codes mean an open handle, because CREATE_ALWAYS on an existing file succeeds with
        // ERROR_ALREADY_EXISTS.
        EXPECT_EQ(handle.valid(), c.expected == ERROR_SUCCESS || c.expected == ERROR_ALREADY_EXISTS);
        // A refusal must come before any truncation: had CREATE_ALWAYS emptied the file first,
        // "kept" would be gone although the call failed.
        if (!handle.valid()) {
            EXPECT_EQ(content(path), "kept");
        }
        // Back to normal, so that the next row writes its file without this row's attributes in
        // the way.
        setFileAttributes(path, FILE_ATTRIBUTE_NORMAL);
    }

    // A new file gets the attributes asked for.
    {
        const Opened created(createFile(at("new.txt"), GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN));
        ASSERT_TRUE(created.valid());
        FileInformation information;
        ASSERT_TRUE(getFileInformationByHandle(created.get(), &information));
        EXPECT_EQ(information.attributes, FILE_ATTRIBUTE_HIDDEN);
    }

    // A folder opens only with backup semantics, and holds no data.
    const std::string dir = folder("d");
    EXPECT_EQ(createFile(dir, GENERIC_READ, shareAll, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    // Backup semantics opens a folder that exists, but does not let CREATE_ALWAYS replace it.
    EXPECT_EQ(createFile(dir, GENERIC_WRITE, shareAll, CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    const Opened folderHandle(createFile(dir, GENERIC_READ, shareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    ASSERT_TRUE(folderHandle.valid());
    char byte = 0;
    // The open was granted, so the error is not ERROR_ACCESS_DENIED as above but
    // ERROR_INVALID_FUNCTION: reading bytes is no operation for a folder.
    EXPECT_FALSE(readFile(folderHandle.get(), &byte, 1, nullptr));
    EXPECT_EQ(getLastError(), ERROR_INVALID_FUNCTION);
    FileInformation information;
    ASSERT_TRUE(getFileInformationByHandle(folderHandle.get(), &information));
    EXPECT_EQ(information.attributes, FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(FileHandlesTest, PipesSocketsAndDevicesAreRefusedWithoutBlocking)
{
    const std::string fifo = at("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = at("socket");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    // Binding is what makes the socket's name appear in the folder. Nothing listens or connects,
    // since only a file of this kind is needed.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string fifoLink = at("fifo-link");
    // The link itself is no pipe, so this path checks that the kind of file is judged where the
    // link leads.
    fs::create_symlink(fifo, fifoLink);

    for (const std::string& path : {fifo, fifoLink, socketPath, std::string("/dev/null")}) {
        for (const std::uint32_t access : {GENERIC_READ, GENERIC_WRITE}) {
            SCOPED_TRACE(path + " " + std::to_string(access));
            // An open that waited for the other end of the pipe would never return: it runs aside,
            // and a writer and reader is put at the other end if it is still waiting later.
            auto open = std::async(std::launch::async, [&] {
                const Handle handle = createFile(path, access, shareAll, OPEN_EXISTING, 0);
                // Taken on the thread that made the call and before closeHandle, which might set
                // an error of its own.
                const ErrorCode error = getLastError();
                if (handle != INVALID_HANDLE_VALUE) {
                    closeHandle(handle);
                }
                return error;
            });
            if (open.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                ADD_FAILURE() << "the open blocks";
                // On Linux a pipe opened for reading and writing at once does not wait, and it
                // gives a stuck opener of either kind its other end. The open has to be freed
                // before the wait, or the test would hang here instead of reporting its failure.
                const int unblock = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                open.wait();
                ::close(unblock);
                continue;
            }
            EXPECT_EQ(open.get(), ERROR_CANT_ACCESS_FILE);
        }
    }
    ::close(listener);
}

TEST_F(FileHandlesTest, ALinkIsFollowedUnlessTheLinkItselfIsAskedFor)
{
    const std::string target = file("target.txt", "target");
    const std::string link = at("link");
    fs::create_symlink(target, link);
    {
        const Opened followed(createFile(link, GENERIC_READ, shareAll, OPEN_EXISTING, 0));
        ASSERT_TRUE(followed.valid());
        EXPECT_EQ(readAll(followed.get()), "target");
    }
    // With this flag the link is not followed, and asking to write to it is refused instead of
    // falling back to the target.
    EXPECT_EQ(createFile(link, GENERIC_WRITE, shareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_CANT_ACCESS_FILE);

    // No file is created through a link that leads nowhere.
    const std::string dangling = at("dangling");
    fs::create_symlink(at("nowhere.txt"), dangling);
    // Under an ordinary name both of these create a missing file, so each of them could have made
    // nowhere.txt by way of the link.
    for (const std::uint32_t disposition : {OPEN_ALWAYS, CREATE_ALWAYS}) {
        EXPECT_EQ(createFile(dangling, GENERIC_WRITE, shareAll, disposition, 0), INVALID_HANDLE_VALUE);
        EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
    }
    EXPECT_FALSE(fs::exists(at("nowhere.txt")));
}

TEST_F(FileHandlesTest, ShareModesDecideWhetherASecondHandleOpens)
{
    const std::uint32_t R = GENERIC_READ, W = GENERIC_WRITE;
    const std::uint32_t SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
    // Two handles fit together when each one's share mode allows what the other's access does, so
    // the check runs both ways. R with SR, then W with SR | SW, fails because the first does not
    // share writing. W with SR | SW, then R with SR, fails because the second does not accept the
    // writing already going on.
    const struct {
        std::uint32_t firstAccess, firstShare, secondAccess, secondShare;
        bool opens;
    } cases[] = {
        {R, SR, R, SR, true},
        {R, SR, W, SR | SW, false},          // the first does not share writing
        {W, SR | SW, R, SR, false},          // the second refuses the writing the first does
        {W, SR | SW, R, SR | SW, true},
        {FILE_APPEND_DATA, SR, R | W, SR | SW, false},
        {R, 0, FILE_READ_ATTRIBUTES, 0, true}, // attributes only take no part
        {FILE_READ_ATTRIBUTES, 0, R | W, 0, true},
        {DELETE, SR | SW | SD, R, SR | SW, false}, // the second refuses the deletion the first may do
        {DELETE, SR | SW | SD, R, SR | SW | SD, true},
        {R, SR | SW, DELETE, SR | SW | SD, false},
        {R | W, SR | SW | SD, R | W | DELETE, SR | SW | SD, true},
        // A refusal looked for beside an access asked for: a mark between them is not in the way.
        {W, SR | SW | SD, R, SR | SW, true},
        {R, SR | SD, R | DELETE, SR | SW | SD, true},
        {R, SR | SD, R | W | DELETE, SR | SW | SD, false},
    };
    const std::string path = file("shared.bin", "content");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.firstAccess) + "/" + std::to_string(c.firstShare) + " then "
                     + std::to_string(c.secondAccess) + "/" + std::to_string(c.secondShare));
        // The first handle has to open in every row, and the second is judged beside it. Both
        // close at the end of the round, so no share mode reaches the next row.
        const Opened first(createFile(path, c.firstAccess, c.firstShare, OPEN_EXISTING, 0));
        ASSERT_TRUE(first.valid()) << getLastError();
        const Opened second(createFile(path, c.secondAccess, c.secondShare, OPEN_EXISTING, 0));
        EXPECT_EQ(second.valid(), c.opens);
        // Nothing but the second open has set the last error since it was made, so the code
        // belongs to that open.
        EXPECT_EQ(getLastError(), c.opens ? ERROR_SUCCESS : ERROR_SHARING_VIOLATION);
    }
    {
        // A refused replacement leaves the content; the share mode goes with the handle.
        const Opened holder(createFile(path, R, SR, OPEN_EXISTING, 0));
        // CREATE_ALWAYS would empty the file, so the share mode has to be checked before the
        // truncation and not after it.
        EXPECT_EQ(createFile(path, W, shareAll, CREATE_ALWAYS, 0), INVALID_HANDLE_VALUE);
        EXPECT_EQ(getLastError(), ERROR_SHARING_VIOLATION);
        EXPECT_EQ(content(path), "content");
    }
    // Asks to write and shares nothing, so it opens only if neither the holder nor the refused
    // attempt still counts.
    const Opened afterwards(createFile(path, W, 0, TRUNCATE_EXISTING, 0));
    EXPECT_TRUE(afterwards.valid());
}

TEST_F(FileHandlesTest, AFileHeldWithoutSharingDeletionIsNotDeletedMovedOrReplaced)
{
    // Each call gets the held file and another one. The refusal depends on the call and on the
    // part the held file plays: replaceFile answers ERROR_UNABLE_TO_REMOVE_REPLACED when it is the
    // file to be replaced, and ERROR_UNABLE_TO_MOVE_REPLACEMENT when it is the replacement.
    const struct {
        const char* name;
        std::function<bool(const std::string& held, const std::string& other)> call;
        ErrorCode refusal;
    } calls[] = {
        {"delete", [](const std::string& held, const std::string&) { return deleteFile(held); }, ERROR_SHARING_VIOLATION},
        {"move away", [](const std::string& held, const std::string& other) { return moveFileEx(held, other + ".new", 0); },
         ERROR_SHARING_VIOLATION},
        {"move over",
         [](const std::string& held, const std::string& other) {
             return moveFileEx(other, held, MOVEFILE_REPLACE_EXISTING);
         },
         ERROR_SHARING_VIOLATION},
        {"replace it", [](const std::string& held, const std::string& other) { return replaceFile(held, other, "", 0); },
         ERROR_UNABLE_TO_REMOVE_REPLACED},
        {"replace with it",
         [](const std::string& held, const std::string& other) { return replaceFile(other, held, "", 0); },
         ERROR_UNABLE_TO_MOVE_REPLACEMENT},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        // The second half of a round succeeds and so moves or deletes files, hence both are laid
        // out anew. file() also makes the root folder again, which goes with this call.
        fs::remove_all(root);
        const std::string held = file("held.bin", "held");
        const std::string other = file("other.bin", "other");
        {
            // Reading and writing are shared, so a refusal can only come from deletion not being
            // shared.
            const Opened holder(createFile(held, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0));
            EXPECT_FALSE(c.call(held, other));
            EXPECT_EQ(getLastError(), c.refusal);
            EXPECT_EQ(content(held), "held");
            EXPECT_EQ(content(other), "other");
        }
        {
            // The same call with deletion shared as well. Its success shows that the refusal above
            // came from the share mode and not from the paths or arguments.
            const Opened sharing(createFile(held, GENERIC_READ, shareAll, OPEN_EXISTING, 0));
            EXPECT_TRUE(c.call(held, other)) << getLastError();
        }
    }

    const std::string dir = folder("d");
    // Folders take part in sharing too. Opened with backup semantics and without sharing deletion,
    // this one can be neither removed nor moved away.
    const Opened folderHolder(createFile(dir, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    EXPECT_FALSE(removeDirectory(dir));
    EXPECT_EQ(getLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(moveFile(dir, at("e")));
    EXPECT_EQ(getLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(FileHandlesTest, AHandleThatMayDeleteItsFileStandsForThatFilesDeletionOnlyWhileItIsOpen)
{
    // The helper process takes its arguments as text, so access, share mode and disposition travel
    // as decimal numbers.
    const auto number = [](std::uint32_t value) { return std::to_string(value); };
    const std::string target = file("target.bin", "old");
    const std::string other = file("other.bin", "other");
    {
        // This process may delete the target: a replacement of it goes ahead, and the handle stays
        // usable, its description open.
        const Opened reservation(createFile(target, DELETE, shareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
        ASSERT_TRUE(reservation.valid()) << getLastError();
        // The reservation shares deletion, so it does not stand in the way of the replacement made
        // by its own process.
        EXPECT_TRUE(moveFileEx(file("new.bin", "new"), target, MOVEFILE_REPLACE_EXISTING)) << getLastError();
        EXPECT_EQ(content(target), "new");
        FileInformation information{};
        EXPECT_TRUE(getFileInformationByHandle(reservation.get(), &information)) << getLastError();
        // "old" and "new" are both 3 bytes long, so the size holds for either file. What counts is
        // that the handle still answers after its name was given to another file.
        EXPECT_EQ(information.size, 3u);
        // Another file, held elsewhere without sharing deletion, is refused as ever, and so is one
        // that this process may delete but does not share deleting.
        const Opened unshared(createFile(other, DELETE, FILE_SHARE_READ, OPEN_EXISTING, 0));
        ASSERT_TRUE(unshared.valid()) << getLastError();
        EXPECT_FALSE(moveFileEx(file("newer.bin", "newer"), other, MOVEFILE_REPLACE_EXISTING));
        EXPECT_EQ(getLastError(), ERROR_SHARING_VIOLATION);
        const std::string third = file("third.bin", "third");
        OtherProcess holder({"open", third, number(GENERIC_READ), number(FILE_SHARE_READ), number(OPEN_EXISTING)});
        // The result has to be seen before the move is tried, for only then is it known that the
        // other process holds the file.
        ASSERT_EQ(holder.result(), ERROR_SUCCESS);
        EXPECT_FALSE(moveFileEx(file("newer.bin", "newer"), third, MOVEFILE_REPLACE_EXISTING));
        EXPECT_EQ(getLastError(), ERROR_SHARING_VIOLATION);
    }
    {
        // Once closed, the handle stands for nothing: the same file, held elsewhere without sharing
        // deletion, is not replaced.
        { const Opened closed(createFile(target, DELETE, shareAll, OPEN_EXISTING, 0)); }
        // The closed handle had DELETE access and shared everything on this same file. If it were
        // still counted, it could let the move past the refusal of the process that holds the file
        // now.
        OtherProcess holder({"open", target, number(GENERIC_READ), number(FILE_SHARE_READ), number(OPEN_EXISTING)});
        ASSERT_EQ(holder.result(), ERROR_SUCCESS);
        EXPECT_FALSE(moveFileEx(file("newest.bin", "newest"), target, MOVEFILE_REPLACE_EXISTING));
        EXPECT_EQ(getLastError(), ERROR_SHARING_VIOLATION);
        EXPECT_EQ(content(target), "new");
    }
}

TEST_F(FileHandlesTest, RefusedOpensLeaveNothingOpen)
{
    // On Linux, /proc/self/fd lists the open descriptors of this process. Walking it opens one
    // more, but that one is in both counts and does not change the comparison.
    const auto openDescriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const std::string path = file("held.bin");
    // Shares nothing, so the opens of this file below are refused whatever they ask for. It stays
    // open throughout and is part of the counts before and after.
    const Opened holder(createFile(path, GENERIC_READ, 0, OPEN_EXISTING, 0));
    fs::create_symlink(at("nowhere"), at("dangling"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    // A folder's second search for a missing name, after a change, makes the process's one
    // descriptor for folder change notices (FolderNames.cpp): made here, before the count.
    EXPECT_EQ(getFileAttributes(at("missing")), INVALID_FILE_ATTRIBUTES);
    file("changed.bin");
    EXPECT_EQ(getFileAttributes(at("missing")), INVALID_FILE_ATTRIBUTES);
    // Handles and descriptors are counted separately, since a refused open could give back its
    // handle and still keep a descriptor, or the other way round.
    const std::size_t handlesBefore = openHandleCount();
    const auto descriptorsBefore = openDescriptors();
    const struct {
        std::string path;
        std::uint32_t access;
        std::uint32_t disposition;
    } refusals[] = {
        {path, GENERIC_READ, OPEN_EXISTING},           // sharing
        {path, FILE_APPEND_DATA, OPEN_ALWAYS},         // sharing, on a description of its own
        {path, GENERIC_WRITE, CREATE_ALWAYS},          // sharing, before truncating
        {at("dangling"), GENERIC_WRITE, OPEN_ALWAYS},  // a link to nothing
        {at("fifo"), GENERIC_READ, OPEN_EXISTING},     // not a disk file
        {folder("d"), GENERIC_READ, OPEN_EXISTING},    // a folder without backup semantics
        {at("missing/x"), GENERIC_WRITE, CREATE_NEW},  // no folder
    };
    for (const auto& refusal : refusals) {
        // The newcomer shares everything, so the refusals marked as sharing are due to the
        // holder's share mode alone.
        EXPECT_EQ(createFile(refusal.path, refusal.access, shareAll, refusal.disposition, 0), INVALID_HANDLE_VALUE)
            << refusal.path;
    }
    // Deleting and moving the held file are refused as well, and must leave the counts as they
    // were too.
    EXPECT_FALSE(deleteFile(path));
    EXPECT_FALSE(moveFileEx(path, at("moved"), 0));
    EXPECT_EQ(openHandleCount(), handlesBefore);
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

TEST_F(FileHandlesTest, ShareModesHoldBetweenProcesses)
{
    const std::string path = file("shared.bin", "shared");
    const auto number = [](std::uint32_t value) { return std::to_string(value); };
    {
        // Held in another process: this one may read beside it, not write, delete or move.
        OtherProcess holder({"open", path, number(GENERIC_READ), number(FILE_SHARE_READ), number(OPEN_EXISTING)});
        ASSERT_EQ(holder.result(), ERROR_SUCCESS);
        {
            // Reading beside a reader fits both ways. The handle closes with its block, so the
            // refusals that follow are due to the other process alone.
            const Opened reader(createFile(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
            EXPECT_TRUE(reader.valid());
        }
        EXPECT_EQ(createFile(path, GENERIC_WRITE, shareAll, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
        EXPECT_EQ(getLastError(), ERROR_SHARING_VIOLATION);
        EXPECT_FALSE(deleteFile(path));
        EXPECT_EQ(getLastError(), ERROR_SHARING_VIOLATION);
        EXPECT_FALSE(moveFileEx(path, at("moved.bin"), 0));
        EXPECT_EQ(getLastError(), ERROR_SHARING_VIOLATION);
        // A holder that dies lets go of the file, as its handles close with it.
        holder.kill();
        // Writing and sharing nothing would clash with the reader, so this opens only if its hold
        // is entirely gone. It must therefore come after kill() has returned.
        const Opened writer(createFile(path, GENERIC_WRITE, 0, OPEN_EXISTING, 0));
        EXPECT_TRUE(writer.valid()) << getLastError();
    }
    {
        // Held here: the other process meets the share mode.
        const Opened holder(createFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, 0));
        ASSERT_TRUE(holder.valid());
        EXPECT_EQ(inOtherProcess({"open", path, number(GENERIC_READ), number(FILE_SHARE_READ), number(OPEN_EXISTING)}),
                  ERROR_SHARING_VIOLATION) << "the reader does not share the writing this handle does";
        EXPECT_EQ(inOtherProcess({"open", path, number(GENERIC_WRITE), number(shareAll), number(OPEN_EXISTING)}),
                  ERROR_SHARING_VIOLATION) << "this handle does not share writing";
        // This one fits on both sides: it accepts the writing this handle may do, and this handle
        // shares the reading it asks for.
        EXPECT_EQ(inOtherProcess({"open", path, number(GENERIC_READ), number(FILE_SHARE_READ | FILE_SHARE_WRITE),
                                  number(OPEN_EXISTING)}),
                  ERROR_SUCCESS);
        EXPECT_EQ(inOtherProcess({"delete", path}), ERROR_SHARING_VIOLATION);
        EXPECT_EQ(inOtherProcess({"move", path, at("moved.bin"), "0"}), ERROR_SHARING_VIOLATION);
        // As within one process, replacing a held file has its own error in place of the sharing
        // violation.
        EXPECT_EQ(inOtherProcess({"replace", path, file("replacement.bin"), "-"}), ERROR_UNABLE_TO_REMOVE_REPLACED);
        EXPECT_EQ(content(path), "shared");
    }
    // The same request as inside the block, after the handle has closed: the refusal went with the
    // handle.
    EXPECT_EQ(inOtherProcess({"delete", path}), ERROR_SUCCESS);
    EXPECT_FALSE(fs::exists(path));
}

TEST(FileHandlesOnAVolume, AFullVolumeGivesDiskFullWithTheBytesThatFitted)
{
    testing_support::PowerCutVolume volume({4u * 1024 * 1024, 8u * 1024, {}});
    const std::string path = (volume.path() / "big.bin").string();
    const Opened handle(createFile(path, GENERIC_WRITE, 0, CREATE_NEW, 0));
    ASSERT_TRUE(handle.valid()) << getLastError();
    const std::string bytes(64 * 1024, 'b');
    std::uint32_t written = 0;
    // 64 KiB do not fit. The call fails, yet the count still says how much was taken, so a caller
    // can tell a partial write from none at all.
    EXPECT_FALSE(writeFile(handle.get(), bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written));
    EXPECT_EQ(getLastError(), ERROR_DISK_FULL);
    EXPECT_LT(written, bytes.size());
    std::int64_t size = 0;
    ASSERT_TRUE(getFileSizeEx(handle.get(), &size));
    // The count agrees with the file: the bytes that fitted stay in it, and nothing beyond them
    // was added to its length.
    EXPECT_EQ(static_cast<std::uint64_t>(size), written);
}

TEST(FileHandlesOnAVolume, FlushedAndWrittenThroughBytesSurviveAPowerCutAndOthersDoNot)
{
    testing_support::PowerCutVolume volume;
    const auto at = [&](const char* name) { return (volume.path() / name).string(); };
    const std::string bytes(20000, 'p');
    {
        const Opened flushed(createFile(at("flushed.bin"), GENERIC_WRITE, 0, CREATE_NEW, 0));
        ASSERT_TRUE(writeText(flushed.get(), bytes));
        // The file is new, and after the remount it is looked up by name. The flush therefore has
        // to bring its name to the disk along with the bytes.
        ASSERT_TRUE(flushFileBuffers(flushed.get()));
    }
    {
        const Opened through(createFile(at("through.bin"), GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_WRITE_THROUGH));
        // No flush follows: with write-through the bytes must be on the disk by the time the write
        // returns.
        ASSERT_TRUE(writeText(through.get(), bytes));
    }
    {
        // The control: the same bytes, closed but never flushed, are lost with the power.
        const Opened unflushed(createFile(at("unflushed.bin"), GENERIC_WRITE, 0, CREATE_NEW, 0));
        ASSERT_TRUE(writeText(unflushed.get(), bytes));
    }
    {
        // And with the flush seed on, a flush does not wait for the disk either.
        seedFlushesReturnAtOnce(true);
        const Opened seeded(createFile(at("seeded.bin"), GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_WRITE_THROUGH));
        // The outcome is kept and checked only after the seed is switched off. A failing
        // ASSERT_TRUE returns from the test at once, and would leave the seed on for the tests
        // that run after this one.
        const bool written = writeText(seeded.get(), bytes) && flushFileBuffers(seeded.get());
        seedFlushesReturnAtOnce(false);
        ASSERT_TRUE(written);
    }
    volume.cutPower();
    volume.remount();

    EXPECT_EQ(content(at("flushed.bin")), bytes);
    EXPECT_EQ(content(at("through.bin")), bytes);
    // These two give the checks above their meaning: if unflushed bytes came through as well, the
    // power cut would prove nothing about flushing. Anything but the full bytes will do, since it
    // is not fixed how much is lost.
    EXPECT_NE(content(at("unflushed.bin")), bytes);
    EXPECT_NE(content(at("seeded.bin")), bytes);
}

/// The pages of a file that are changed in memory and not yet on their way to the disk
/// (cachestat, which Debian's C library does not wrap); nothing on a kernel older than 6.5.
std::optional<std::uint64_t> dirtyPagesOf(const std::string& path)
{
    // The kernel reads this record and fills the one below, so the order and width of the fields
    // must stay as they are. Offset 0 with length 0 stands for the whole file.
    struct Range {
        std::uint64_t offset;
        std::uint64_t length;
    } range{0, 0};
    // Pages already being written out are counted under writeback and not under dirty, so the
    // answer leaves out what is on its way to the disk.
    struct Counts {
        std::uint64_t cache, dirty, writeback, evicted, recentlyEvicted;
    } counts{};
    constexpr long cachestatCall = 451;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // If the open failed, the call is skipped and the result is -1, so the error of the open is
    // the one reported below.
    const long result = descriptor < 0 ? -1 : ::syscall(cachestatCall, descriptor, &range, &counts, 0);
    // Kept before the close, which may set errno itself.
    const int error = errno;
    ::close(descriptor);
    // ENOSYS means that the kernel does not know the call, and it alone becomes an empty answer.
    // Other failures throw, so a real fault is not mistaken for an old kernel and the test
    // skipped.
    if (result != 0 && error == ENOSYS) {
        return std::nullopt;
    }
    if (result != 0) {
        throw std::runtime_error("cachestat of " + path + " failed: " + std::strerror(error));
    }
    return counts.dirty;
}

TEST(FileHandlesOnAVolume, ALargeFileGoesToTheDiskBehindItsWriter)
{
    testing_support::PowerCutVolume volume({64u * 1024 * 1024, {}, {}});
    const std::string path = (volume.path() / "large.bin").string();
    const Opened handle(createFile(path, GENERIC_WRITE, 0, CREATE_NEW, 0));
    ASSERT_TRUE(handle.valid()) << getLastError();
    const std::string piece(1u << 20, 'w');
    // Twelve pieces of 1 MiB with no flush between or after them, and the handle stays open. What
    // has left memory by the end was therefore sent off by the writing itself.
    for (int index = 0; index < 12; ++index) {
        ASSERT_TRUE(writeText(handle.get(), piece));
    }
    // The first 8 MiB are on their way to the disk (or there), the last 4 MiB may wait.
    const auto dirty = dirtyPagesOf(path);
    // Only an empty answer skips the test. A count of 0 is a real result, meaning that nothing is
    // waiting, and passes.
    if (!dirty) {
        GTEST_SKIP() << "this kernel cannot tell a file's changed pages (cachestat needs Linux 6.5)";
    }
    const auto pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // With pages of 4096 bytes this allows 1024 changed pages, as 1024 * 4096 is 4 MiB. If nothing
    // had been sent off while writing, the 12 MiB could stand at 3072.
    EXPECT_LE(*dirty * pageSize, 4u << 20);
}

} // namespace
