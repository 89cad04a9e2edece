// oslayer/files/FileCreation.h: writes refused for read-only, hidden and system files.

#include "oslayer/files/FileCreation.h"
#include "testing/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

// Puts one attribute after another on a single real file and checks which error checkCreateAlways
// and checkOpenForWriting answer for it, then asks both about a name that does not exist.
TEST(FileCreation, WritingIsRefusedForReadOnlyFilesAndReplacingAlsoForHiddenAndSystemOnes)
{
    const testing_support::TemporaryDirectory folder{"orv-create"};
    const fs::path root{folder.path()};
    const std::string file = (root / "f").string();
    std::ofstream(file) << "x";

    // The first column is what the file has, the second what is asked for its replacement. In
    // these rows a hidden or system file may be replaced only when the request names that
    // attribute again: hidden over hidden passes, hidden over system is refused. Opening for
    // writing is refused for read-only alone.
    const struct {
        std::uint32_t existing;
        std::uint32_t requested;
        oslayer::ErrorCode createAlways;
        oslayer::ErrorCode openForWriting;
    } cases[] = {
        {oslayer::FILE_ATTRIBUTE_NORMAL, oslayer::FILE_ATTRIBUTE_NORMAL, oslayer::ERROR_SUCCESS, oslayer::ERROR_SUCCESS},
        {oslayer::FILE_ATTRIBUTE_ARCHIVE, oslayer::FILE_ATTRIBUTE_NORMAL, oslayer::ERROR_SUCCESS, oslayer::ERROR_SUCCESS},
        {oslayer::FILE_ATTRIBUTE_HIDDEN, oslayer::FILE_ATTRIBUTE_NORMAL, oslayer::ERROR_ACCESS_DENIED,
         oslayer::ERROR_SUCCESS},
        {oslayer::FILE_ATTRIBUTE_HIDDEN, oslayer::FILE_ATTRIBUTE_HIDDEN, oslayer::ERROR_SUCCESS, oslayer::ERROR_SUCCESS},
        {oslayer::FILE_ATTRIBUTE_SYSTEM, oslayer::FILE_ATTRIBUTE_HIDDEN, oslayer::ERROR_ACCESS_DENIED,
         oslayer::ERROR_SUCCESS},
        {oslayer::FILE_ATTRIBUTE_READONLY, oslayer::FILE_ATTRIBUTE_READONLY, oslayer::ERROR_ACCESS_DENIED,
         oslayer::ERROR_ACCESS_DENIED},
    };
    for (const auto& entry : cases) {
        ASSERT_TRUE(oslayer::setFileAttributes(file, entry.existing));
        EXPECT_EQ(oslayer::checkCreateAlways(file, entry.requested), entry.createAlways) << entry.existing;
        EXPECT_EQ(oslayer::checkOpenForWriting(file), entry.openForWriting) << entry.existing;
    }
    // With no file there is no attribute that could forbid the write, so both checks pass.
    EXPECT_EQ(oslayer::checkCreateAlways((root / "missing").string()), oslayer::ERROR_SUCCESS);
    EXPECT_EQ(oslayer::checkOpenForWriting((root / "missing").string()), oslayer::ERROR_SUCCESS);

    // The last row leaves the file read-only, so the attribute is cleared before the scratch
    // folder goes.
    oslayer::setFileAttributes(file, oslayer::FILE_ATTRIBUTE_NORMAL);
}
