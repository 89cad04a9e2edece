// The version-resource reader over any file: it fails cleanly or gives a block whose every value
// found lies inside the block.
#include "oslayer/files/VersionResource.h"
#include "testing/fuzz/FuzzInput.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Aborts unless the whole value lies in the block. A pointer just past the last byte passes only
// with a length of zero.
void checkInside(const std::vector<std::uint8_t>& block, const void* value, std::uint32_t length, std::uint16_t type)
{
    const auto* first = static_cast<const std::uint8_t*>(value);
    const std::size_t bytes = oslayer::versionValueBytes(length, type);
    // The pointer is checked first, so the room left after it cannot be negative. In a block of
    // 100 bytes, a text value at offset 96 with length 3 needs 6 bytes where 4 are left, and
    // aborts.
    if (first < block.data() || first > block.data() + block.size() ||
        bytes > static_cast<std::size_t>(block.data() + block.size() - first)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = testing_support::fuzz::writeScratchFile("program.exe", data, size);
    std::uint32_t handle = 1;
    const std::uint32_t blockSize = oslayer::getFileVersionInfoSize(path, &handle);
    if (blockSize == 0) {
        return 0;
    }
    // The block comes out of the file, so it can be no larger than the file.
    if (blockSize > size) {
        std::abort();
    }
    std::vector<std::uint8_t> block(blockSize);
    if (!oslayer::getFileVersionInfo(path, handle, blockSize, block.data())) {
        return 0;
    }
    const void* value = nullptr;
    std::uint32_t length = 0;
    std::uint16_t type = 0;
    if (oslayer::verQueryValue(block.data(), u"\\", &value, &length, &type)) {
        checkInside(block, value, length, type);
    }
    std::vector<std::u16string> queries;
    if (oslayer::verQueryValue(block.data(), u"\\VarFileInfo\\Translation", &value, &length, &type)) {
        checkInside(block, value, length, type);
        const auto* bytes = static_cast<const std::uint8_t*>(value);
        const std::size_t available = oslayer::versionValueBytes(length, type);
        // Each translation is four bytes, and a shorter tail is skipped. Stopping at offset 64
        // keeps at most 16 translations, so a huge table adds no more than 48 queries.
        for (std::size_t offset = 0; offset + 4 <= available && offset < 64; offset += 4) {
            char name[9];
            // Both 16-bit words are stored low byte first, so their bytes are swapped: 09 04 b0 04
            // becomes "040904b0". The ninth character holds the terminating zero, which the query
            // leaves out.
            std::snprintf(name, sizeof name, "%02x%02x%02x%02x", bytes[offset + 1], bytes[offset],
                          bytes[offset + 3], bytes[offset + 2]);
            for (const char* field : {"ProductVersion", "FileVersion", "CompanyName"}) {
                std::u16string query = u"\\StringFileInfo\\";
                query.append(name, name + 8);
                query += u'\\';
                query.append(field, field + std::char_traits<char>::length(field));
                queries.push_back(query);
            }
        }
    }
    // These two are asked even when the file has no translation table. The capital B in the second
    // also exercises the comparison without regard to case.
    queries.push_back(u"\\StringFileInfo\\040904b0\\ProductVersion");
    queries.push_back(u"\\StringFileInfo\\000004B0\\FileVersion");
    for (const auto& query : queries) {
        if (oslayer::verQueryValue(block.data(), query, &value, &length, &type)) {
            checkInside(block, value, length, type);
        }
    }
    return 0;
}
