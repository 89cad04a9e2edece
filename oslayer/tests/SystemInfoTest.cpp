// oslayer/system/SystemInfo.h: the host's and the seeded Windows version.

#include "oslayer/system/SystemInfo.h"
#include "oslayer/seeds/SystemInfoSeeds.h"

#include "testing/TemporaryMachineRoot.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/utsname.h>

namespace {

using namespace oslayer;

TEST(SystemInfo, HostVersionIsTheKernelRelease)
{
    struct utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    const OsVersion version = currentOsVersion();
    EXPECT_EQ(version.family, OsFamily::Other);
    EXPECT_EQ(version.name, names.sysname);
    const std::string release = names.release;
    EXPECT_EQ(release.rfind(std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                                std::to_string(version.micro), 0),
              0u)
        << release;
    // The kernel's numbers are no Windows version (a 5.x kernel would read as before Vista).
    OsVersionInfo info;
    ASSERT_TRUE(getVersionEx(info));
    EXPECT_EQ(info.majorVersion, 6u);
    EXPECT_EQ(info.minorVersion, 2u);
    EXPECT_EQ(info.buildNumber, 9200u);
    const CompatibilityLayer layer = compatibilityLayer();
    EXPECT_TRUE(layer.systemLibraryLoaded);
    EXPECT_FALSE(layer.version.has_value());
}

TEST(SystemInfo, SeededVersionAndCompatibilityLayerAreAnswered)
{
    const testing_support::TemporaryMachineRoot root;
    seedOsVersion(OsVersion{OsFamily::Windows, "", 10, 0, 22631});
    const OsVersion version = currentOsVersion();
    EXPECT_EQ(version.family, OsFamily::Windows);
    EXPECT_EQ(version.name, "Windows");
    OsVersionInfo info;
    getVersionEx(info);
    EXPECT_EQ(info.majorVersion, 10u);
    EXPECT_EQ(info.minorVersion, 0u);
    EXPECT_EQ(info.buildNumber, 22631u);

    seedCompatibilityLayer(CompatibilityLayer{true, std::string("8.0.1")});
    EXPECT_EQ(compatibilityLayer().version, std::optional<std::string>("8.0.1"));
    seedCompatibilityLayer(CompatibilityLayer{false, std::nullopt});
    EXPECT_FALSE(compatibilityLayer().systemLibraryLoaded);

    seedOsVersion(std::nullopt);
    seedCompatibilityLayer(std::nullopt);
    EXPECT_EQ(currentOsVersion().family, OsFamily::Other);
    EXPECT_TRUE(compatibilityLayer().systemLibraryLoaded);
}

} // namespace
