// The version-resource reader against program files built by a real resource compiler and linker
// (see tests/fixtures), and against damaged copies of them.

#include "oslayer/files/VersionResource.h"
#include "oslayer/WinError.h"
#include "testing/FileContents.h"
#include "testing/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Directory of the program fixtures, passed in by the build as a macro. The tests only read from
// it; damage is done to copies in a temporary directory.
const std::string fixtureDir = ORV_PE_FIXTURE_DIR;

/// The file's bytes as the layout helpers below take them.
std::vector<std::uint8_t> readAll(const std::string& path)
{
    const std::string bytes = testing_support::readFile(path);
    return {bytes.begin(), bytes.end()};
}

/// Writes the first `length` bytes.
void writeAll(const std::string& path, const std::vector<std::uint8_t>& bytes, std::size_t length)
{
    // The length must not exceed bytes.size(), since the end iterator is computed from it; the
    // fixture's write() clamps it before calling.
    testing_support::writeFile(path, std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)));
}

// Copies the bytes instead of casting the pointer, because the offsets used here need not be
// aligned. Nothing checks the range: at + 4 has to lie within bytes. The value is taken in the
// host's byte order, which must be little-endian like the file's.
std::uint32_t u32(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}
std::uint16_t u16(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    std::uint16_t value = 0;
    std::memcpy(&value, bytes.data() + at, 2);
    return value;
}
// Overwrites four bytes in place and never grows the vector, so at + 4 must lie within it, as for
// u32.
void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }
void put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) { std::memcpy(bytes.data() + at, &value, 2); }

/// Where the interesting structures of a PE32+ fixture lie in the file, found the way a loader
/// finds them.
struct Layout {
    std::size_t pe;                // "PE\0\0"
    std::size_t optionalHeader;
    std::size_t resourceDirectory; // data directory entry 2 (RVA, size)
    std::size_t resourceRoot;      // file offset of the resource tree
    std::size_t typeEntry;         // first entry of the root directory
    std::size_t dataEntry;         // the version resource's data entry
    std::size_t block;             // file offset of the version block
};

// Walks from the DOS header to the version block, reading without range checks. It must therefore
// be given an intact fixture; the tests locate first and damage afterwards.
Layout locate(const std::vector<std::uint8_t>& file)
{
    Layout layout{};
    // The field at 0x3C of the DOS header holds the file offset of the PE signature.
    layout.pe = u32(file, 0x3C);
    // The signature takes 4 bytes and the file header 20, which makes the 24.
    layout.optionalHeader = layout.pe + 24;
    // In PE32+ the data directories start 112 bytes into the optional header and take 8 bytes
    // each, so entry 2 lies at 112 + 16 = 128. A 32-bit program would need another offset.
    layout.resourceDirectory = layout.optionalHeader + 112 + 2 * 8;
    const std::uint32_t resourceRva = u32(file, layout.resourceDirectory);
    // The section table follows the optional header, whose length is stored at pe + 20.
    const std::size_t sections = layout.optionalHeader + u16(file, layout.pe + 20);
    // Turns an address in the loaded image into a file offset by finding the section around it.
    // Section headers are 40 bytes, with the address at 12, the size in the file at 16 and the
    // file offset at 20. For a section at address 0x3000 stored at 0x800, the address 0x3010 gives
    // 0x810.
    auto toOffset = [&](std::uint32_t rva) -> std::size_t {
        for (std::size_t i = 0; i < u16(file, layout.pe + 6); ++i) {
            const std::size_t at = sections + i * 40;
            const std::uint32_t va = u32(file, at + 12);
            if (rva >= va && rva < va + u32(file, at + 16)) {
                return u32(file, at + 20) + (rva - va);
            }
        }
        ADD_FAILURE() << "rva outside sections";
        return 0;
    };
    layout.resourceRoot = toOffset(resourceRva);
    // A resource directory has a header of 16 bytes, followed by entries of 8 bytes: the id, then
    // at + 4 the offset of what it leads to.
    layout.typeEntry = layout.resourceRoot + 16;
    // The high bit of an entry's offset marks a subdirectory and is masked off. What remains
    // counts from the resource root. The first entry is taken at each level, so the version
    // resource has to come first in the fixtures.
    const std::size_t nameDirectory = layout.resourceRoot + (u32(file, layout.typeEntry + 4) & 0x7FFFFFFF);
    const std::size_t languageDirectory = layout.resourceRoot + (u32(file, nameDirectory + 16 + 4) & 0x7FFFFFFF);
    // The language entry leads to data and not to a further directory, so its high bit is clear
    // and there is nothing to mask.
    layout.dataEntry = layout.resourceRoot + u32(file, languageDirectory + 16 + 4);
    // The data entry stores an image address, unlike the tree's offsets from the root, and so goes
    // through toOffset again.
    layout.block = toOffset(u32(file, layout.dataEntry));
    return layout;
}

/// Where a value that verQueryValue answered lies, as offsets into the block: text values count
/// characters of two bytes, the others bytes.
struct ValueSpan {
    // Signed, so that a value in front of the block shows as a negative start instead of a huge
    // offset.
    std::ptrdiff_t start = 0;
    std::size_t bytes = 0;
};

// Type 1 is text and counts characters: a length of 8 makes 16 bytes, where any other type makes
// 8. The length is widened to size_t before the addition so that a huge 32-bit length does not
// wrap to a small one.
ValueSpan spanOf(const std::vector<std::uint8_t>& block, const void* value, std::uint32_t length, std::uint16_t type)
{
    const std::size_t bytes = type == 1 ? std::size_t{length} + length : length;
    return {static_cast<const std::uint8_t*>(value) - block.data(), bytes};
}

/// Whether the span lies within the first `blockSize` bytes of the buffer.
bool inside(const ValueSpan& span, std::size_t blockSize)
{
    // The order matters: a negative start is rejected before the cast, and a start past the end
    // before the subtraction, which could otherwise wrap. With a block of 100, a start of 90 and
    // 12 bytes, the last test compares 12 with 10 and fails.
    return span.start >= 0 && static_cast<std::size_t>(span.start) <= blockSize &&
           span.bytes <= blockSize - static_cast<std::size_t>(span.start);
}

/// The characters of a span that lies in the block, decoded byte by byte.
std::u16string textOf(const std::vector<std::uint8_t>& block, const ValueSpan& span)
{
    std::u16string text;
    // Stops before an odd last byte, so 15 bytes give 7 characters.
    for (std::size_t at = 0; at + 1 < span.bytes; at += 2) {
        const std::size_t offset = static_cast<std::size_t>(span.start) + at;
        // The low byte comes first: 0x31 0x00 becomes the digit 1. at() throws on a span beyond
        // the buffer, so callers check inside() first.
        text.push_back(static_cast<char16_t>(block.at(offset) | (block.at(offset + 1) << 8)));
    }
    return text;
}

/// Reads the block of a file and queries one value. The buffer has room to spare behind the
/// block, so that a value reaching past the block shows as such instead of as a crash.
struct Reading {
    std::uint32_t size = 0;
    oslayer::ErrorCode sizeError = 0;
    bool read = false;
    bool found = false;
    // Starts as true because a reading that finds no value has nothing outside the block. A test
    // relying on it has to check found as well.
    bool withinBlock = true;
    std::uint16_t type = 0;
    std::u16string productVersion;
};

// Goes through the three calls a program makes: size, block, value. It stops at the first that
// fails and leaves the later fields at their defaults, so a caller can tell how far the reading
// came.
Reading readProductVersion(const std::string& path)
{
    Reading reading;
    std::uint32_t handle = 99;
    reading.size = oslayer::getFileVersionInfoSize(path, &handle);
    // Taken right after the size query, before another call can change it. It has a meaning only
    // when size is 0.
    reading.sizeError = oslayer::getLastError();
    if (reading.size == 0) {
        return reading;
    }
    // A 16-bit length counting two-byte characters reaches at most 65535 * 2 = 131070 bytes, and
    // 0x20000 is 131072. The spare room is filled with 0xAA so that stray bytes do not pass for
    // zero terminators.
    std::vector<std::uint8_t> block(reading.size + 0x20000, 0xAA);
    reading.read = oslayer::getFileVersionInfo(path, handle, reading.size, block.data());
    if (!reading.read) {
        return reading;
    }
    const void* value = nullptr;
    std::uint32_t length = 0;
    reading.found = oslayer::verQueryValue(block.data(), u"\\StringFileInfo\\040904b0\\ProductVersion", &value,
                                           &length, &reading.type);
    if (reading.found) {
        const ValueSpan span = spanOf(block, value, length, reading.type);
        // Measured against the size the reader reported, not the size of the larger buffer, or the
        // spare room would count as part of the block.
        reading.withinBlock = inside(span, reading.size);
        if (reading.withinBlock) {
            reading.productVersion = textOf(block, span);
        }
    }
    return reading;
}

/// The file offset of the ProductVersion node: its key, less the three 16-bit fields before it.
std::size_t productVersionNode(const std::vector<std::uint8_t>& file)
{
    const std::u16string key = u"ProductVersion";
    const std::string bytes(reinterpret_cast<const char*>(key.data()), key.size() * 2);
    const std::string text(file.begin(), file.end());
    // Finds the first occurrence of the key as UTF-16 bytes. The fields in front of it are length,
    // value length and type, 2 bytes each, so the node begins 6 bytes earlier.
    const std::size_t at = text.find(bytes);
    EXPECT_NE(at, std::string::npos);
    return at - 6;
}

// Loads the intact fixture once per test as good and gives the tests a way to write altered copies
// of it to a temporary directory.
class VersionResourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        good = readAll(fixtureDir + "/versioned.exe");
        // A fatal failure here keeps the test body from running, so locate() does not read at
        // offsets of a missing or stunted fixture.
        ASSERT_GT(good.size(), 1024u);
    }

    // Writes to the same path on each call, so a new copy replaces the previous one and only the
    // last is on disk. The default length is clamped to the number of bytes, which means the whole
    // file.
    std::string write(const std::vector<std::uint8_t>& bytes, std::size_t length = SIZE_MAX)
    {
        const std::string path = (dir / "damaged.exe").string();
        writeAll(path, bytes, std::min(length, bytes.size()));
        return path;
    }

    testing_support::TemporaryDirectory folder{"orv-version"};
    // Initialised from folder, which therefore has to be declared before it.
    const fs::path dir{folder.path()};
    std::vector<std::uint8_t> good;
};

TEST_F(VersionResourceTest, ReadsTheValuesThatTheResourceCompilerWrote)
{
    const std::string path = fixtureDir + "/versioned.exe";
    // Starts at a value other than 0, so that the check below proves the call wrote the handle.
    std::uint32_t handle = 99;
    const std::uint32_t size = oslayer::getFileVersionInfoSize(path, &handle);
    ASSERT_GT(size, 0u) << oslayer::getLastError();
    EXPECT_EQ(handle, 0u);
    std::vector<std::uint8_t> block(size);
    ASSERT_TRUE(oslayer::getFileVersionInfo(path, handle, size, block.data()));

    const void* value = nullptr;
    std::uint32_t length = 0;
    std::uint16_t type = 99;
    ASSERT_TRUE(oslayer::verQueryValue(block.data(), u"\\VarFileInfo\\Translation", &value, &length, &type));
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(type, 0u);
    const auto* translation = static_cast<const std::uint8_t*>(value);
    // Two little-endian 16-bit numbers: 09 04 is language 0x0409 and B0 04 is code page 0x04B0.
    // Put together they spell the 040904b0 under which the strings are looked up.
    EXPECT_EQ(std::vector<std::uint8_t>(translation, translation + 4), (std::vector<std::uint8_t>{0x09, 0x04, 0xB0, 0x04}));

    // Shares value and length with the surrounding test but keeps a type of its own. A span
    // outside the block is answered with a marker text, so that the comparison fails without
    // textOf reading there.
    const auto text = [&](const char16_t* subBlock) {
        std::uint16_t valueType = 99;
        EXPECT_TRUE(oslayer::verQueryValue(block.data(), subBlock, &value, &length, &valueType));
        EXPECT_EQ(valueType, 1u);
        const ValueSpan span = spanOf(block, value, length, valueType);
        EXPECT_TRUE(inside(span, block.size()));
        return inside(span, block.size()) ? textOf(block, span) : std::u16string(u"(outside the block)");
    };
    // The explicit count keeps the final zero in the expected string: seven characters and the
    // terminator make 8. The reader counts the terminator as part of a text value.
    EXPECT_EQ(text(u"\\StringFileInfo\\040904b0\\ProductVersion"), std::u16string(u"1.2.3.4\0", 8));
    EXPECT_EQ(text(u"\\StringFileInfo\\040904b0\\CompanyName"), std::u16string(u"Fixture Makers\0", 15));
    // Names compare without regard to case, as Windows compares them.
    EXPECT_EQ(text(u"\\STRINGFILEINFO\\040904B0\\productversion"), std::u16string(u"1.2.3.4\0", 8));
    // The type is optional, as the system's call has none.
    ASSERT_TRUE(oslayer::verQueryValue(block.data(), u"\\StringFileInfo\\040904b0\\ProductVersion", &value, &length));
    EXPECT_EQ(length, 8u);

    // The root value is the fixed file information: signature, then the versions.
    ASSERT_TRUE(oslayer::verQueryValue(block.data(), u"\\", &value, &length));
    // Thirteen fields of 32 bits make the 52 bytes copied into fixed.
    ASSERT_EQ(length, 52u);
    std::uint32_t fixed[13];
    std::memcpy(fixed, value, sizeof fixed);
    EXPECT_EQ(fixed[0], 0xFEEF04BDu);
    // Each version takes two fields with two 16-bit parts apiece, the high half first: 0x00050006
    // is 5.6.
    EXPECT_EQ(fixed[2], 0x00050006u); // file version 5.6
    EXPECT_EQ(fixed[3], 0x00070008u); //              .7.8
    EXPECT_EQ(fixed[4], 0x00010002u); // product version 1.2
    EXPECT_EQ(fixed[5], 0x00030004u); //                 .3.4

    EXPECT_FALSE(oslayer::verQueryValue(block.data(), u"\\StringFileInfo\\040904b0\\Missing", &value, &length));
    EXPECT_EQ(oslayer::getLastError(), oslayer::ERROR_RESOURCE_TYPE_NOT_FOUND);
    // The table for another language does not exist either, so the lookup must not fall back to
    // the one that does.
    EXPECT_FALSE(oslayer::verQueryValue(block.data(), u"\\StringFileInfo\\04070000\\ProductVersion", &value, &length));
}

TEST_F(VersionResourceTest, FilesWithoutAVersionResourceGiveTheWindowsErrorNumbers)
{
    const std::string text = (dir / "notes.txt").string();
    // Begins with the two letters that open a program file but is only 35 bytes long, so it ends
    // before the field at 0x3C that leads to the PE header.
    std::ofstream(text) << "MZ is not enough to make a program\n";
    const std::string empty = (dir / "empty.exe").string();
    std::ofstream{empty};
    const std::string pipe = (dir / "pipe.exe").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Sets the near misses side by side: a program whose resources lack a version against one
    // without usable resources, and a missing file against a missing directory. The callers see
    // these differences only through the error number.
    const struct {
        std::string path;
        oslayer::ErrorCode error;
    } cases[] = {
        {fixtureDir + "/unversioned.exe", oslayer::ERROR_RESOURCE_TYPE_NOT_FOUND},
        {fixtureDir + "/plain.exe", oslayer::ERROR_RESOURCE_DATA_NOT_FOUND},
        {text, oslayer::ERROR_BAD_EXE_FORMAT},
        {empty, oslayer::ERROR_BAD_EXE_FORMAT},
        {pipe, oslayer::ERROR_BAD_EXE_FORMAT}, // refused, not waited on for a writer
        {(dir / "missing.exe").string(), oslayer::ERROR_FILE_NOT_FOUND},
        {(dir / "missing" / "x.exe").string(), oslayer::ERROR_PATH_NOT_FOUND},
        {dir.string(), oslayer::ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Cleared for each case, so that a number left by the previous one cannot satisfy the
        // check.
        oslayer::setLastError(0);
        std::uint32_t handle = 0;
        EXPECT_EQ(oslayer::getFileVersionInfoSize(c.path, &handle), 0u);
        EXPECT_EQ(oslayer::getLastError(), c.error);
        std::vector<std::uint8_t> block(64);
        // Reading the block without a successful size query has to fail with the same number,
        // since a caller may skip that query.
        EXPECT_FALSE(oslayer::getFileVersionInfo(c.path, 0, 64, block.data()));
        EXPECT_EQ(oslayer::getLastError(), c.error);
    }
}

TEST_F(VersionResourceTest, ASmallBufferGetsAWellFormedPrefix)
{
    const std::string path = fixtureDir + "/versioned.exe";
    // Exactly 40 bytes with no spare room: too few for the strings, so a lookup that trusted the
    // original length would run off the end.
    std::vector<std::uint8_t> block(40, 0xAA);
    ASSERT_TRUE(oslayer::getFileVersionInfo(path, 0, 40, block.data()));
    EXPECT_EQ(u16(block, 0), 40u); // the root length claims only the bytes that were copied
    const void* value = nullptr;
    std::uint32_t length = 0;
    // The path to the string is cut off in the prefix, so the lookup has to report nothing found.
    EXPECT_FALSE(oslayer::verQueryValue(block.data(), u"\\StringFileInfo\\040904b0\\ProductVersion", &value, &length));
    // Four bytes cannot hold even the three 16-bit fields that open a node, so this is an error
    // and not a shorter prefix.
    EXPECT_FALSE(oslayer::getFileVersionInfo(path, 0, 4, block.data()));
    EXPECT_EQ(oslayer::getLastError(), oslayer::ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(VersionResourceTest, HostileHeadersAndOffsetsFailCleanly)
{
    const Layout at = locate(good);
    // 0x20B is the magic number of PE32+, the format on which the offsets in locate() depend.
    ASSERT_EQ(u16(good, at.optionalHeader), 0x20Bu);
    // The untouched copy has to read correctly, or the failures below would prove nothing about
    // the damage.
    ASSERT_EQ(readProductVersion(write(good)).productVersion, std::u16string(u"1.2.3.4\0", 8));

    // Changes a copy and leaves good as it is, so that each case carries one kind of damage only.
    const auto patched = [&](auto change) {
        std::vector<std::uint8_t> copy = good;
        change(copy);
        return copy;
    };
    // The expected error follows the depth of the damage. Broken headers give
    // ERROR_BAD_EXE_FORMAT, and a resource tree that leads nowhere gives
    // ERROR_RESOURCE_DATA_NOT_FOUND. A sound tree without the version type gives
    // ERROR_RESOURCE_TYPE_NOT_FOUND. Two kinds of claim are tolerated: an oversized resource
    // directory and an overlong root length.
    const struct {
        const char* name;
        // In the type entry the high bit separates directories from data: 0x80000000 is a
        // directory at offset 0, the root itself, while 0x10 without the bit is data. The field at
        // optional header + 108 counts the data directories, so 2 leaves no entry for resources.
        std::vector<std::uint8_t> file;
        oslayer::ErrorCode error; // 0: the file still reads, with the right product version
    } cases[] = {
        {"PE header offset beyond the file", patched([](auto& f) { put32(f, 0x3C, 0xFFFFFFF0); }), oslayer::ERROR_BAD_EXE_FORMAT},
        {"broken PE signature", patched([&](auto& f) { f[at.pe + 1] = 'X'; }), oslayer::ERROR_BAD_EXE_FORMAT},
        {"unknown optional-header magic", patched([&](auto& f) { put16(f, at.optionalHeader, 0x1234); }), oslayer::ERROR_BAD_EXE_FORMAT},
        {"optional header longer than the file", patched([&](auto& f) { put16(f, at.pe + 20, 0xFFFF); }), oslayer::ERROR_BAD_EXE_FORMAT},
        {"65535 sections", patched([&](auto& f) { put16(f, at.pe + 6, 0xFFFF); }), oslayer::ERROR_BAD_EXE_FORMAT},
        {"two data directories only", patched([&](auto& f) { put32(f, at.optionalHeader + 108, 2); }), oslayer::ERROR_RESOURCE_DATA_NOT_FOUND},
        {"resource directory of size 0", patched([&](auto& f) { put32(f, at.resourceDirectory + 4, 0); }), oslayer::ERROR_RESOURCE_DATA_NOT_FOUND},
        {"resource directory outside every section", patched([&](auto& f) { put32(f, at.resourceDirectory, 0x7FFF0000); }), oslayer::ERROR_RESOURCE_DATA_NOT_FOUND},
        {"resource directory claiming 4 GiB", patched([&](auto& f) { put32(f, at.resourceDirectory + 4, 0xFFFFFFFF); }), 0},
        {"65535 named root entries", patched([&](auto& f) { put16(f, at.resourceRoot + 12, 0xFFFF); }), oslayer::ERROR_RESOURCE_DATA_NOT_FOUND},
        {"65535 id root entries", patched([&](auto& f) { put16(f, at.resourceRoot + 14, 0xFFFF); }), oslayer::ERROR_RESOURCE_DATA_NOT_FOUND},
        {"type directory pointing at the root", patched([&](auto& f) { put32(f, at.typeEntry + 4, 0x80000000); }), oslayer::ERROR_RESOURCE_DATA_NOT_FOUND},
        {"type directory beyond the section", patched([&](auto& f) { put32(f, at.typeEntry + 4, 0xFFFFFFFF); }), oslayer::ERROR_RESOURCE_DATA_NOT_FOUND},
        {"type entry is data, not a directory", patched([&](auto& f) { put32(f, at.typeEntry + 4, 0x10); }), oslayer::ERROR_RESOURCE_DATA_NOT_FOUND},
        {"no version type", patched([&](auto& f) { put32(f, at.typeEntry, 6); }), oslayer::ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"version data outside every section", patched([&](auto& f) { put32(f, at.dataEntry, 0x7FFFFFF0); }), oslayer::ERROR_RESOURCE_DATA_NOT_FOUND},
        {"version data of 4 GiB", patched([&](auto& f) { put32(f, at.dataEntry + 4, 0xFFFFFFFF); }), oslayer::ERROR_INVALID_DATA},
        {"version data reaching past its section", patched([&](auto& f) { put32(f, at.dataEntry + 4, 0x8000); }), oslayer::ERROR_RESOURCE_DATA_NOT_FOUND},
        {"version block of length 0", patched([&](auto& f) { put16(f, at.block, 0); }), oslayer::ERROR_INVALID_DATA},
        {"version block longer than its data", patched([&](auto& f) { put16(f, at.block, 0xFFFF); }), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reading reading = readProductVersion(write(c.file));
        if (c.error == 0) {
            EXPECT_EQ(reading.productVersion, std::u16string(u"1.2.3.4\0", 8));
        } else {
            // The damage must already be noticed by the size query, before a caller allocates a
            // buffer.
            EXPECT_EQ(reading.size, 0u);
            EXPECT_EQ(reading.sizeError, c.error);
        }
    }
}

TEST_F(VersionResourceTest, DamagedVersionBlocksNeverReadOutsideTheBlock)
{
    // Every 16-bit field of the block set to each of a few extreme values: lengths of 0, odd
    // lengths, lengths past the end, keys without terminators, other node types. Once with
    // ProductVersion inside the block, once with it as the block's last node.
    for (const char* fixture : {"versioned.exe", "lastvalue.exe"}) {
        SCOPED_TRACE(fixture);
        const std::vector<std::uint8_t> original = readAll(fixtureDir + "/" + fixture);
        const Layout at = locate(original);
        // The first 16-bit field of the block is its own length, taken from the undamaged bytes
        // because the loop below overwrites this field as well.
        const std::size_t blockLength = u16(original, at.block);
        ASSERT_EQ(readProductVersion(fixtureDir + "/" + fixture).productVersion, std::u16string(u"1.2.3.4\0", 8));
        const std::string path = write(original);
        // Opened for reading and writing together, which keeps the contents, so that single fields
        // can be patched without writing the whole file for every value.
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        std::size_t found = 0;
        // The bound offset + 2 keeps the last write inside the block, so the damage never reaches
        // what follows it in the file.
        for (std::size_t offset = at.block; offset + 2 <= at.block + blockLength; offset += 2) {
            for (const std::uint16_t value : {0x0000, 0x0001, 0x0002, 0x0007, 0x7FFF, 0xFFFF}) {
                file.seekp(static_cast<std::streamoff>(offset));
                file.write(reinterpret_cast<const char*>(&value), 2);
                // The reader opens the file by its path and would miss bytes still held in the
                // stream's buffer.
                file.flush();
                const Reading reading = readProductVersion(path);
                found += reading.found ? 1 : 0;
                // Also holds when nothing is found: losing the value is acceptable here, answering
                // with one outside the block is not.
                EXPECT_TRUE(reading.withinBlock) << "offset " << offset << " value " << value;
            }
            // Puts the original two bytes back before moving on, so that only one field is damaged
            // at a time.
            file.seekp(static_cast<std::streamoff>(offset));
            file.write(reinterpret_cast<const char*>(original.data() + offset), 2);
        }
        // Guards the checks above, which would all pass if no reading ever found a value.
        EXPECT_GT(found, 0u); // most damage leaves the value readable
    }
}

TEST_F(VersionResourceTest, AStringNodeMarkedBinaryCountsItsLengthInBytes)
{
    // ProductVersion with type 0 (binary): its length counts bytes, and no length reaches past
    // the node, whether other nodes follow it or it ends the block.
    const struct {
        // Type and length are written into the node; the other two members are what the reader
        // must answer. The value occupies 16 bytes, so a length of 0xFFFF is cut to 16 when it
        // counts bytes and to 8 when type 1 makes it count characters.
        std::uint16_t type;
        std::uint16_t length;
        std::uint32_t expectedLength;
        std::u16string expected;
    } cases[] = {
        {0, 16, 16, std::u16string(u"1.2.3.4\0", 8)},
        {0, 15, 15, std::u16string(u"1.2.3.4", 7)}, // half a character is none
        {0, 6, 6, u"1.2"},
        {0, 0xFFFF, 16, std::u16string(u"1.2.3.4\0", 8)},
        {1, 0xFFFF, 8, std::u16string(u"1.2.3.4\0", 8)},
        {7, 16, 16, std::u16string(u"1.2.3.4\0", 8)}, // an unknown type counts bytes too
    };
    for (const char* fixture : {"versioned.exe", "lastvalue.exe"}) {
        const std::vector<std::uint8_t> original = readAll(fixtureDir + "/" + fixture);
        const std::size_t node = productVersionNode(original);
        // Confirms that the search hit the right node before it is patched: 8 characters at + 2
        // and type 1, text, at + 4.
        ASSERT_EQ(u16(original, node + 2), 8u);
        ASSERT_EQ(u16(original, node + 4), 1u);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(fixture) + " type " + std::to_string(c.type) + " length " + std::to_string(c.length));
            std::vector<std::uint8_t> hostile = original;
            put16(hostile, node + 2, c.length);
            put16(hostile, node + 4, c.type);
            const std::string path = write(hostile);
            std::vector<std::uint8_t> block(oslayer::getFileVersionInfoSize(path, nullptr));
            ASSERT_TRUE(oslayer::getFileVersionInfo(path, 0, static_cast<std::uint32_t>(block.size()), block.data()));
            const void* value = nullptr;
            std::uint32_t length = 0;
            std::uint16_t type = 99;
            ASSERT_TRUE(oslayer::verQueryValue(block.data(), u"\\StringFileInfo\\040904b0\\ProductVersion", &value,
                                               &length, &type));
            // The stored type comes back unchanged, even the unknown 7, and spanOf needs it to
            // choose between characters and bytes.
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(length, c.expectedLength);
            const ValueSpan span = spanOf(block, value, length, type);
            ASSERT_TRUE(inside(span, block.size()));
            // With a length of 15 the call answers all 15 bytes, and textOf drops the odd one,
            // leaving seven characters without the terminator.
            EXPECT_EQ(textOf(block, span), c.expected);
        }
    }
}

TEST_F(VersionResourceTest, TruncatedFilesFailCleanly)
{
    const Layout at = locate(good);
    // Nothing the reader needs lies behind the version block, so its end divides the lengths that
    // must fail from those that must still read.
    const std::size_t blockEnd = at.block + u16(good, at.block);
    std::set<oslayer::ErrorCode> errors;
    const std::string path = write(good);
    // The decrement happens in the condition, so the body sees good.size() - 1 down to 0, the
    // empty file included, without the unsigned counter wrapping inside the loop.
    for (std::size_t length = good.size(); length-- > 0;) {
        // Shortens the same file by one byte per turn. This works only from long to short, since
        // growing it again would fill in zeros instead of the original bytes.
        fs::resize_file(path, length);
        const Reading reading = readProductVersion(path);
        if (length < blockEnd) {
            // Stops at the first wrong length; an expectation that carried on could report a
            // failure for every byte of the file.
            ASSERT_EQ(reading.size, 0u) << "length " << length;
            errors.insert(reading.sizeError);
        } else {
            ASSERT_EQ(reading.productVersion, std::u16string(u"1.2.3.4\0", 8)) << "length " << length;
        }
    }
    // Compares the whole set, so both errors must have occurred and no third one may have.
    EXPECT_EQ(errors, (std::set<oslayer::ErrorCode>{oslayer::ERROR_BAD_EXE_FORMAT, oslayer::ERROR_RESOURCE_DATA_NOT_FOUND}));
}

} // namespace
