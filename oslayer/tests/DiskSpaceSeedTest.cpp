// oslayer/machine/DiskSpaceSeed.h: seeded free space of every volume.

#include "oslayer/machine/DiskSpaceSeed.h"
#include "oslayer/files/Files.h"
#include "oslayer/seeds/DiskSeeds.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Seeds a free-space figure and checks that disk queries report it for different paths, until the
// host's own figures are restored. The seed is set by the tool in one place and by the library in
// another, and both must act on the same machine root.
TEST(DiskSpaceSeed, EveryVolumeReportsTheSeededFreeSpaceUntilTheHostsFiguresAreBack)
{
    testing_support::TemporaryMachineRoot root;
    std::uint64_t hostTotal = 0;
    // Taken before any seeding, as the later check needs the host's real total.
    ASSERT_TRUE(oslayer::getDiskFreeSpaceEx(root.path().string(), nullptr, &hostTotal, nullptr));

    ASSERT_EQ(testing_support::runTool({"disks", "free", "524288000"}).exitCode, 0);
    // A path that does not exist gets an answer too, and the same one as the others.
    for (const std::string& path : {root.path().string(), root.path().string() + "/missing/folder", std::string("/")}) {
        std::uint64_t available = 0;
        std::uint64_t total = 0;
        std::uint64_t free = 0;
        ASSERT_TRUE(oslayer::getDiskFreeSpaceEx(path, &available, &total, &free)) << path;
        EXPECT_EQ(available, 524288000u) << path;
        EXPECT_EQ(free, 524288000u) << path;
    }
    EXPECT_EQ(oslayer::seededFreeDiskSpace(), std::optional<std::uint64_t>(524288000u));

    // More than the volume holds: the volume is taken as that large.
    oslayer::seedFreeDiskSpace(hostTotal + 1);
    std::uint64_t total = 0;
    ASSERT_TRUE(oslayer::getDiskFreeSpaceEx(root.path().string(), nullptr, &total, nullptr));
    EXPECT_EQ(total, hostTotal + 1);

    // Removes the seed instead of storing a number, so the library then finds no value.
    ASSERT_EQ(testing_support::runTool({"disks", "free", "host"}).exitCode, 0);
    EXPECT_EQ(oslayer::seededFreeDiskSpace(), std::nullopt);
    EXPECT_EQ(testing_support::runTool({"disks", "dump"}).out, "free\thost\n");
}

} // namespace
