// foundation/windows/OperatingSystem.h: detecting the operating system, its texts and Wine.

#include "foundation/windows/OperatingSystem.h"

#include "oslayer/system/SystemInfo.h"
#include "oslayer/seeds/SystemInfoSeeds.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using namespace holvex::operating_system;
using oslayer::OsFamily;

struct DetectionCase {
    OsFamily family;
    int major;
    int minor;
    int micro;
    std::string expected;
};

TEST(OperatingSystemDetection, VersionsMapToTheirShortNames)
{
    const testing_support::TemporaryMachineRoot root;
    const DetectionCase cases[] = {
        {OsFamily::Windows, 10, 0, 19045, "win10"},  {OsFamily::Windows, 10, 0, 21999, "win10"},
        {OsFamily::Windows, 10, 0, 22000, "win11"},  {OsFamily::Windows, 6, 3, 9600, "win81"},
        {OsFamily::Windows, 6, 2, 9200, "win8"},     {OsFamily::Windows, 6, 1, 7601, "win7"},
        {OsFamily::Windows, 6, 0, 6002, "unsupported"}, {OsFamily::Windows, 5, 1, 2600, "unsupported"},
        {OsFamily::MacOS, 10, 11, 6, "unsupported"}, {OsFamily::MacOS, 10, 12, 0, "osx1012"},
        {OsFamily::MacOS, 10, 13, 6, "osx1013"},     {OsFamily::MacOS, 10, 14, 0, "osx1014"},
        {OsFamily::MacOS, 10, 15, 7, "osx1015"},     {OsFamily::MacOS, 10, 16, 0, "macOS Big Sur"},
        {OsFamily::MacOS, 11, 2, 0, "macOS Big Sur"}, {OsFamily::MacOS, 12, 6, 0, "macOS Monterey"},
        {OsFamily::MacOS, 13, 0, 0, "macOS Big Sur"}, {OsFamily::Other, 6, 1, 0, "unsupported"},
    };
    for (const auto& entry : cases) {
        oslayer::seedOsVersion(oslayer::OsVersion{entry.family, "", entry.major, entry.minor, entry.micro});
        EXPECT_EQ(toString(detectOperatingSystem()), entry.expected)
            << oslayer::osFamilyName(entry.family) << ' ' << entry.major << '.' << entry.minor << '.' << entry.micro;
    }
}

TEST(OperatingSystemDetection, LogsWhatItDetectedAtTraceLevel)
{
    const testing_support::TemporaryMachineRoot root;
    oslayer::seedOsVersion(oslayer::OsVersion{OsFamily::Windows, "", 10, 0, 22631});
    testing_support::LogCapture capture;
    EXPECT_EQ(detectOperatingSystem(), OperatingSystem::Win11);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_TRACE);
    EXPECT_NE(lines[0].text.find("]: Detected operating system: 'Windows', version: '10.0.22631'."), std::string::npos)
        << lines[0].text;
}

TEST(OperatingSystemDetection, ThisHostIsUnsupported)
{
    EXPECT_EQ(detectOperatingSystem(), OperatingSystem::Unsupported);
}

TEST(OperatingSystemText, EveryValueHasItsTextAndOthersThrow)
{
    const char* texts[] = {"osx108", "osx109", "osx1010", "osx1011", "osx1012", "osx1013", "osx1014",
                           "osx1015", "macOS Big Sur", "macOS Monterey", "osxUnrecognized", "winxp", "vista",
                           "win7", "win8", "win81", "win10", "win11", "winUnrecognized", "unsupported"};
    for (int value = 0; value < 20; ++value) {
        EXPECT_EQ(toString(static_cast<OperatingSystem>(value)), texts[value]);
    }
    std::ostringstream out;
    out << OperatingSystem::Win81 << ' ' << OsBitness::Bits32 << ' ' << OsBitness::Bits64;
    EXPECT_EQ(out.str(), "win81 32 64");
    EXPECT_EQ(fmt::format("{}", OperatingSystem::MacOsMonterey), "macOS Monterey");

    try {
        toString(static_cast<OsBitness>(2));
        FAIL() << "no exception";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(),
                     "Unrecognised conversion of the strong enumeration type OsBitness(2) to its weak type mapping.");
    }
    try {
        toString(static_cast<OperatingSystem>(20));
        FAIL() << "no exception";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(),
                     "Unrecognised conversion of the strong enumeration type OperatingSystem(20) to its weak type mapping.");
    }
}

TEST(Wine, RecordSaysWhyTheProgramIsOrIsNotUnderWine)
{
    const testing_support::TemporaryMachineRoot root;
    struct Case {
        oslayer::CompatibilityLayer layer;
        bool isWine;
        std::string text;
    };
    const Case cases[] = {
        {oslayer::CompatibilityLayer{}, false, "wine_get_version doesn't exist."},
        {oslayer::CompatibilityLayer{false, std::nullopt}, false, "Failed to get ntdll.dll handle."},
        {oslayer::CompatibilityLayer{true, std::string("8.0.2")}, true, "8.0.2"},
    };
    for (const auto& entry : cases) {
        oslayer::seedCompatibilityLayer(entry.layer);
        WineInformation information;
        information.isWine = !entry.isWine;
        detectWine(information);
        EXPECT_EQ(information.isWine, entry.isWine);
        EXPECT_EQ(information.text, entry.text);
    }
}

TEST(Wine, ProcessRecordIsBuiltOnceFromThisHost)
{
    WineInformation& first = wineInformation();
    EXPECT_FALSE(first.isWine);
    EXPECT_EQ(first.text, "wine_get_version doesn't exist.");
    EXPECT_EQ(&wineInformation(), &first);
}

} // namespace
