// foundation/windows/FileAttributes.h: the read-only attribute and write permissions.

#include "foundation/windows/FileAttributes.h"
#include "foundation/files/Path.h"

#include "foundation/tests/FileTestSupport.h"
#include "oslayer/files/FileAttributes.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace holvex::file_system;
using file_test_support::messages;
namespace fs = std::filesystem;

namespace {

class FileAttributesTest : public file_test_support::ScratchFolderTest {};

TEST_F(FileAttributesTest, ReadOnlyFlagChangesAreLoggedOnlyWhenSomethingChanges)
{
    const std::string file = path("a.txt");
    file_test_support::write(file, "x");
    ASSERT_TRUE(oslayer::setFileAttributes(file, oslayer::FILE_ATTRIBUTE_HIDDEN));

    testing_support::LogCapture capture;
    setReadOnly(file, true);
    EXPECT_TRUE(isReadOnly(file));
    setReadOnly(file, true);
    setReadOnly(file, false);
    EXPECT_FALSE(isReadOnly(file));
    EXPECT_TRUE(isHidden(file)); // the other bits are left alone
    EXPECT_EQ(messages(capture, "FileSystem"),
              (std::vector<std::string>{"The file '" + file + "' read-only flag was set.",
                                        "The file '" + file + "' read-only flag was unset."}));

    capture.clear();
    setHidden(file, false);
    EXPECT_FALSE(isHidden(file));
    EXPECT_EQ(oslayer::getFileAttributes(file), oslayer::FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

TEST_F(FileAttributesTest, MissingPathsFailWithTheWindowsErrorNumber)
{
    const std::string missing = path("missing.txt");
    try {
        setHidden(missing, true);
        FAIL() << "no error";
    } catch (const AttributeError& error) {
        EXPECT_EQ(error.message(), "Failed setting flag on file '" + missing +
                                       "'.\nSpecific Reason: Could not get the current attributes, error code: 2.");
    }
    EXPECT_THROW(setReadOnly(path("no/such/dir/x"), true), AttributeError);

    testing_support::LogCapture capture;
    EXPECT_FALSE(isReadOnly(missing));
    EXPECT_FALSE(isHidden(missing));
    const std::vector<std::string> logged = messages(capture, "Default");
    ASSERT_EQ(logged.size(), 2u) << capture.dump();
    EXPECT_EQ(logged[0].rfind("Failed to determine read-only attribute, defaulting to false. Error Message: "
                              "Failed setting flag on file '" + missing + "'.",
                              0),
              0u)
        << logged[0];
    EXPECT_EQ(logged[1].rfind("Failed to get hidden attribute. Error Message: Failed setting flag on file '", 0), 0u)
        << logged[1];
}

TEST_F(FileAttributesTest, AddingPermissionsKeepsTheReadOnlyAttribute)
{
    const std::string file = path("ro.txt");
    file_test_support::write(file, "x");
    fs::permissions(file, fs::perms::owner_read);
    setReadOnly(file, true);

    testing_support::LogCapture capture;
    addFilePermissions(file, Permissions::Write, FileClass::All);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_write | fs::perms::others_write);
    EXPECT_TRUE(isReadOnly(file));
    EXPECT_FALSE(isWritable(file)); // write permission alone is not enough
    addFilePermissions(file, Permissions::Write, FileClass::All);
    EXPECT_TRUE(isReadOnly(file));
    const std::vector<std::string> logged = messages(capture, "FileSystem");
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Added permissions '0x2' on file '" + file + "'."), logged.end())
        << capture.dump();
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "File '" + file + "' already has the requested permissions (0x2) set."),
              logged.end())
        << capture.dump();

    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read);
    makeWritable(file);
    EXPECT_FALSE(isReadOnly(file));
    EXPECT_TRUE(isWritable(file));
    EXPECT_TRUE(capture.contains("The file '" + file + "' is now writable by its owner."));
}

TEST_F(FileAttributesTest, MakingWritableAddsTheOwnersWritePermissionOnly)
{
    using fs::perms;
    const struct {
        perms before;
        perms after;
    } cases[] = {
        {perms::owner_read | perms::group_read | perms::others_read, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read},
        {perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec},
        {perms::owner_all, perms::owner_all},
        {perms::owner_read | perms::owner_exec | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec,
         perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec},
    };
    for (const auto& c : cases) {
        for (const bool folder : {false, true}) {
            const std::string target = path(folder ? "folder" : "file");
            if (folder) {
                fs::create_directories(target);
            } else {
                file_test_support::write(target, "x");
            }
            fs::permissions(target, c.before);
            setReadOnly(target, true);
            makeWritable(target);
            EXPECT_EQ(fs::status(target).permissions(), c.after) << target << " from " << std::oct << static_cast<int>(c.before);
            EXPECT_FALSE(isReadOnly(target));
            fs::permissions(target, perms::owner_all);
            fs::remove_all(target);
        }
    }
}

} // namespace
