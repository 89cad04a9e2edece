// foundation/files/FileReading.h: product versions from version resources and whole-file reads.

#include "foundation/files/FileReading.h"

#include "foundation/json/JsonSerializer.h"

#include "foundation/files/Path.h"
#include "foundation/tests/FileTestSupport.h"
#include "oslayer/WinError.h"
#include "oslayer/files/FileHandles.h"
#include "testing/HeldFile.h"
#include "testing/LogCapture.h"
#include "testing/PipeSwapper.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <optional>
#include <string>

using namespace holvex::file_system;
using file_test_support::messages;
using file_test_support::write;
namespace fs = std::filesystem;

namespace {

// Checks two kinds of reading: the product version from the version resource of a program, and the
// content of a file, whole or just its tail. The version tests use ready-made programs from a
// folder fixed at build time, either as they are or as copies patched in the scratch folder. The
// content tests write their own files and then hold them open, swap them for pipes or keep writing
// to them. A version that cannot be read is a FileError, while unreadable content comes back
// without a value, so those tests also look at the log to see the reason.
const std::string fixtureDir = ORV_PE_FIXTURE_DIR;

class FileReadingTest : public file_test_support::ScratchFolderTest {};

TEST_F(FileReadingTest, ProductVersionOfAProgramBuiltByTheResourceCompiler)
{
    EXPECT_EQ(readProductVersion(fixtureDir + "/versioned.exe"), "1.2.3.4");
    const std::vector<std::uint8_t> block = readVersionInfo(fixtureDir + "/versioned.exe");
    ASSERT_GT(block.size(), 6u);
    // The block starts with its own length in two bytes, low byte first: 0x5C and 0x03 would mean
    // 0x035C, or 860 bytes. The vector has to be exactly that long, without padding from the
    // resource section.
    EXPECT_EQ(block[0] | (block[1] << 8), static_cast<int>(block.size())); // the whole block, nothing more
}

/// A copy of a fixture whose ProductVersion node has the given length and type fields, and
/// optionally its first character replaced.
std::string hostileCopy(const fs::path& folder, const std::string& fixture, std::uint16_t length, std::uint16_t type,
                        std::optional<std::uint16_t> firstCharacter = std::nullopt)
{
    std::string bytes = file_test_support::content(fixtureDir + "/" + fixture);
    const std::u16string key = u"ProductVersion";
    // The key is stored as UTF-16, so its 14 characters are searched for as 28 raw bytes.
    const std::size_t at = bytes.find(std::string(reinterpret_cast<const char*>(key.data()), key.size() * 2));
    EXPECT_NE(at, std::string::npos);
    // Three fields of two bytes stand before the key: the length of the node, the length of its
    // value and its type. The key thus starts 6 bytes into the node, and the two patched fields
    // lie at offsets 2 and 4.
    const std::size_t node = at - 6;
    const auto put16 = [&bytes](std::size_t offset, std::uint16_t value) {
        bytes[offset] = static_cast<char>(value & 0xFF);
        bytes[offset + 1] = static_cast<char>(value >> 8);
    };
    put16(node + 2, length);
    put16(node + 4, type);
    if (firstCharacter) {
        // Header, key and terminator take 6 + 28 + 2 = 36 bytes, a multiple of four, so the value
        // follows without padding.
        put16(at + key.size() * 2 + 2, *firstCharacter); // after the key's terminator, already aligned
    }
    // Length and type are part of the name, as in 16-0-versioned.exe, so the copies made within
    // one test do not overwrite each other.
    const fs::path copy = folder / (std::to_string(length) + "-" + std::to_string(type) + "-" + fixture);
    write(copy, bytes);
    return copy.string();
}

TEST_F(FileReadingTest, AProductVersionMarkedBinaryIsReadByItsByteLengthAndWithinTheBlock)
{
    for (const char* fixture : {"versioned.exe", "lastvalue.exe"}) {
        SCOPED_TRACE(fixture);
        EXPECT_EQ(readProductVersion(fixtureDir + "/" + fixture), "1.2.3.4");
        // 16 bytes are the whole text with its terminator; a count in characters would take
        // 32 bytes, and past the end of the block where the node is the last one.
        EXPECT_EQ(readProductVersion(hostileCopy(root, fixture, 16, 0)), "1.2.3.4");
        // Marked as binary, the length counts bytes: 6 bytes are three UTF-16 characters, "1.2".
        // Read as a count of characters, it would give "1.2.3.".
        EXPECT_EQ(readProductVersion(hostileCopy(root, fixture, 6, 0)), "1.2");
        // 65535 is far more than the text holds. The reader has to stay inside the block and stop
        // at the terminator, whether the type says binary or text.
        EXPECT_EQ(readProductVersion(hostileCopy(root, fixture, 0xFFFF, 0)), "1.2.3.4");
        EXPECT_EQ(readProductVersion(hostileCopy(root, fixture, 0xFFFF, 1)), "1.2.3.4");
    }
}

TEST_F(FileReadingTest, AProductVersionThatIsNotUtf16IsAFileError)
{
    // The surrogate takes the place of the leading 1 and is followed by a dot, so it has no
    // partner. The length of 8 counts the seven characters and the terminator, as the type is text
    // here.
    const std::string path = hostileCopy(root, "lastvalue.exe", 8, 1, 0xD800); // an unpaired surrogate
    try {
        readProductVersion(path);
        FAIL() << "no error";
    } catch (const FileError& error) {
        EXPECT_EQ(error.message(), "Failed performing an operation upon the file '" + path +
                                       "'.\nSpecific Reason: The ProductVersion string is not valid UTF-16.");
    }
}

TEST_F(FileReadingTest, FilesWithoutAVersionFailWithTheSizeReason)
{
    write(root / "notes.txt", "just text\n");
    // Only the number at the end tells these cases apart: a text file gives 193, a missing file 2,
    // and the two programs without a version 1813 and 1812.
    const struct {
        std::string path;
        int error;
    } cases[] = {
        {path("notes.txt"), 193},
        {fixtureDir + "/unversioned.exe", 1813},
        {fixtureDir + "/plain.exe", 1812},
        {path("missing.exe"), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            readProductVersion(c.path);
            FAIL() << "no error";
        } catch (const FileError& error) {
            EXPECT_EQ(error.message(), "Failed performing an operation upon the file '" + c.path +
                                           "'.\nSpecific Reason: Failed to get file version information size, error " +
                                           std::to_string(c.error) + ".");
        }
    }
}

TEST_F(FileReadingTest, ReadingWholeFiles)
{
    testing_support::LogCapture capture;
    EXPECT_FALSE(readFile(path("missing.txt")).hasValue());
    write(root / "empty.txt", "");
    const auto empty = readFile(path("empty.txt"));
    ASSERT_TRUE(empty.hasValue());
    EXPECT_EQ(empty.value(), "");
    // The length of 12 is needed because the constructor would otherwise stop at the null after
    // six bytes. Line endings, the null and a byte that is not valid UTF-8 must all come back
    // unchanged.
    const std::string bytes("line\r\n\0\xff end", 12);
    write(root / "bytes.bin", bytes);
    const auto read = readFile(path("bytes.bin"));
    EXPECT_EQ(read.value(), bytes);
    // A small file costs its size, not a read buffer: every text kept of a start's files would
    // otherwise hold pages of its own.
    EXPECT_LT(read.value().capacity(), 64u);
    // The kernel's own files say they hold nothing and are read to their end all the same, and a
    // limit holds for what they turn out to hold.
    const auto maps = readFile("/proc/self/maps");
    ASSERT_TRUE(maps.hasValue());
    // The content has to exceed 4096 bytes for the limited read below to prove anything.
    EXPECT_GT(maps.value().size(), 4096u);
    EXPECT_EQ(maps.value().back(), '\n');
    EXPECT_FALSE(readFile("/proc/self/maps", 4096).hasValue());
    EXPECT_FALSE(readFile("").hasValue());
    // The missing file at the top leaves no line here: readFile stays silent about it and speaks
    // up only for the exceeded limit and the empty path.
    EXPECT_EQ(messages(capture, "Default"),
              (std::vector<std::string>{"The file '/proc/self/maps' is not read: it is larger than 4096 bytes.",
                                        "Empty path passed to fileExists function"}));
}

TEST_F(FileReadingTest, AFileHeldWithoutSharingIsTriedForASecondThenLeftWithASharingViolation)
{
    write(root / "held.json", "{\"a\": 1}");
    using std::chrono::milliseconds;
    {
        // Let go within the second: read whole.
        const testing_support::HeldFile writer(path("held.json"), milliseconds(200));
        // Without a hold in place the read would succeed at once and the test would show nothing.
        ASSERT_TRUE(writer.held());
        const auto read = readFile(path("held.json"));
        ASSERT_TRUE(read.hasValue());
        EXPECT_EQ(read.value(), "{\"a\": 1}");
    }
    {
        // Held for longer: nothing after about a second, the error telling a held file from a
        // missing or broken one.
        const testing_support::HeldFile writer(path("held.json"), std::chrono::seconds(10));
        ASSERT_TRUE(writer.held());
        const auto asked = std::chrono::steady_clock::now();
        // Starts as true, so the false checked below can only have been set by readFile.
        bool missing = true;
        EXPECT_FALSE(readFile(path("held.json"), maxWholeFileSize, missing).hasValue());
        const auto waited = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(oslayer::getLastError(), oslayer::ERROR_SHARING_VIOLATION);
        EXPECT_FALSE(missing);
        // The lower bound leaves a little room under the full second. The upper one allows for a
        // slow machine but stays well below the ten seconds of the hold, so the reader gave up and
        // did not wait for the file to be released.
        EXPECT_GE(waited, milliseconds(900));
        EXPECT_LT(waited, milliseconds(5000));
    }
    {
        // A holder that shares reading holds nothing up.
        const testing_support::HeldFile writer(path("held.json"), std::chrono::seconds(10), oslayer::FILE_SHARE_READ);
        ASSERT_TRUE(writer.held());
        const auto asked = std::chrono::steady_clock::now();
        const auto read = readFile(path("held.json"));
        EXPECT_TRUE(read.hasValue());
        // Far less than the second that a refused reader keeps trying, so the first attempt must
        // have succeeded.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, milliseconds(500));
    }
}

TEST_F(FileReadingTest, OnlyRegularFilesWithinTheLimitAreReadWhole)
{
    write(root / "four.txt", "four");
    write(root / "five.txt", "fives");
    // Opening a pipe for reading normally waits until someone opens it for writing. Nobody does
    // here, so a reader that opened it like an ordinary file would hang the test.
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root / "zero");
    fs::create_symlink(root / "four.txt", root / "link.txt");
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::string> content;
        std::string problem;
    };
    // The limit of 4 bytes is inclusive: "four" passes and "fives" does not. The empty name stands
    // for the scratch folder itself.
    const std::vector<Case> cases{
        {"exactly at the limit", "four.txt", "four", ""},
        {"a link to a regular file", "link.txt", "four", ""},
        {"one byte over the limit", "five.txt", std::nullopt, "it is larger than 4 bytes"},
        {"a folder", "", std::nullopt, "it is not a regular file"},
        {"a pipe nobody writes to", "pipe", std::nullopt, "it is not a regular file"},
        {"a link to an endless device", "zero", std::nullopt, "it is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::LogCapture capture;
        // wholeFileProblem and readFile have to agree: the reason returned here appears word for
        // word in the log line that readFile writes, and an empty reason means that the file is
        // read without a message.
        EXPECT_EQ(wholeFileProblem(path(c.file), 4), c.problem);
        const auto content = readFile(path(c.file), 4);
        EXPECT_EQ(content.hasValue() ? std::optional<std::string>(content.value()) : std::nullopt, c.content);
        const std::vector<std::string> expected =
            c.problem.empty() ? std::vector<std::string>{}
                              : std::vector<std::string>{"The file '" + path(c.file) + "' is not read: " + c.problem + "."};
        EXPECT_EQ(messages(capture, "Default"), expected);
    }
    EXPECT_EQ(wholeFileProblem(path("missing")), "it does not exist");
    EXPECT_EQ(readFile(path("five.txt")).value(), "fives"); // the default limit is generous
}

TEST_F(FileReadingTest, AFileSwappedForAPipeAgainAndAgainNeverHoldsUpAnyOfTheSharedReaders)
{
    // Each answers whether it read the content whole; a failed read is fine, a blocked one is not.
    struct Reader {
        const char* name;
        std::string content;
        std::function<bool(const std::string& path, const std::string& content)> read;
    };
    const std::vector<Reader> readers{
        {"readFile", "[General]\nlanguage=de-DE\n",
         [](const std::string& file, const std::string& content) {
             const auto text = readFile(file);
             EXPECT_TRUE(!text.hasValue() || text.value() == content);
             return text.hasValue();
         }},
        {"readFileTail", "a live log line\n",
         [](const std::string& file, const std::string& content) {
             const auto text = readFileTail(file);
             EXPECT_TRUE(!text.hasValue() || text.value() == content);
             return text.hasValue();
         }},
        {"Serializer::parseFile", R"({"language": "de-DE"})",
         [](const std::string& file, const std::string&) {
             Poco::JSON::Object::Ptr object;
             const bool parsed = holvex::json::Serializer::parseFile(object, file);
             EXPECT_TRUE(!parsed || object->getValue<std::string>("language") == "de-DE");
             return parsed;
         }},
    };
    for (std::size_t index = 0; index < readers.size(); ++index) {
        const Reader& reader = readers[index];
        SCOPED_TRACE(reader.name);
        // A file of its own for each reader: one left behind by the previous reader holds other bytes.
        const fs::path file = root / ("reader" + std::to_string(index) + ".file");
        testing_support::LogCapture quiet; // the refusals are logged, thousands of times
        testing_support::PipeSwapper swapper(file, reader.content);
        // The reads run on a thread of their own, so that this one can notice when a read blocks
        // and report it.
        auto reads = std::async(std::launch::async, [&reader, &file, &swapper] {
            int whole = 0;
            for (int read = 0; swapper.keepReading(read, whole); ++read) {
                whole += reader.read(file.string(), reader.content) ? 1 : 0;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            return whole;
        });
        const bool ended = swapper.endsWithin(reads, std::chrono::seconds(20));
        EXPECT_TRUE(ended) << "a read blocked on the pipe";
        // Both counts keep the test from passing for nothing: the file must have been a pipe at
        // least 20 times, and at least one read must have returned the content, since a reader
        // that refused everything would not block either.
        EXPECT_GE(swapper.pipes(), 20);
        EXPECT_GT(reads.get(), 0) << "the file was never read";
    }
}

TEST_F(FileReadingTest, TailsAreTheLast5120Bytes)
{
    std::string large;
    for (int i = 0; i < 10000; ++i) {
        // 7 and 26 have no common factor, so all 26 letters appear before the pattern repeats. A
        // tail that starts a few bytes off therefore differs from the expected text.
        large.push_back(static_cast<char>('a' + (i * 7) % 26));
    }
    write(root / "large.log", large);
    // 10000 - 5120 = 4880 is where the tail starts.
    EXPECT_EQ(readFileTail(path("large.log")).value(), large.substr(4880));

    write(root / "small.log", std::string(100, 'x'));
    EXPECT_EQ(readFileTail(path("small.log")).value(), std::string(100, 'x'));
    // Exactly 5120 bytes is the edge at which the tail is still the whole file.
    write(root / "exact.log", large.substr(0, 5120));
    EXPECT_EQ(readFileTail(path("exact.log")).value(), large.substr(0, 5120));

    // A file that another handle keeps writing.
    std::ofstream live(root / "live.log", std::ios::binary);
    live << large;
    // Without the flush, the last bytes could still sit in the buffer of the stream, where a
    // reader of the file does not see them.
    live.flush();
    EXPECT_EQ(readFileTail(path("live.log")).value(), large.substr(4880));
    live << "more";
    live.flush();
    // Four more bytes move the start of the tail by four: 10004 - 5120 = 4884.
    EXPECT_EQ(readFileTail(path("live.log")).value(), (large + "more").substr(4884));

    testing_support::LogCapture capture;
    EXPECT_FALSE(readFileTail(path("missing.log")).hasValue());
    // Unlike readFile, which says nothing about a missing file, readFileTail logs one.
    EXPECT_EQ(messages(capture, "Default"),
              (std::vector<std::string>{"Could not open file '" + path("missing.log") +
                                        "' as it doesn't exist or is not a file."}));
}

} // namespace
