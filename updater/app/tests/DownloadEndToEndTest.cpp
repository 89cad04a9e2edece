// The real updater program's downloads against a loopback update server with signed manifests: a
// file larger than the in-memory cap downloads and installs while the program's memory stays small,
// a pause of the whole link short of the stall limit loses no download, and a redirect to plain
// http fails the manifest, the base-URI check and a file.

#include "testing/FileContents.h"
#include "testing/UpdaterMachine.h"

#include <Poco/Net/ServerSocket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::launcherOptions;

class DownloadEndToEnd : public ::testing::Test, protected testing_support::SelfUpdateReleases {
protected:
    DownloadEndToEnd()
    {
        useUpdater(testing_support::readFile(ORV_TEST_SIGNED_UPDATER),
                   testing_support::readFile(server.server().trustStorePath()));
    }

    void install()
    {
        server.publish("desktop-orv-launcher", launcherV2);
        server.publish("desktop-orv-updater", updaterV2);
        installed = std::make_unique<testing_support::InstalledLauncher>(server, ORV_TEST_SIGNED_UPDATER, launcherV1,
                                                                      updaterV1);
    }

    /// A file of the size that the launcher's second release adds, each of its pages marked.
    void addBigFile(std::size_t size)
    {
        std::string big(size, '\0');
        for (std::size_t index = 0; index < big.size(); index += 4096) {
            big[index] = static_cast<char>(index >> 12);
        }
        launcherV2.files["data/big.pak"] = std::move(big);
    }

    int run(const std::string& strategy)
    {
        return installed->machine.run(launcherOptions(installed->machine.dataFolder, strategy));
    }

    testing_support::UpdateServer server{ORV_TEST_SIGNING_KEY};
    std::unique_ptr<testing_support::InstalledLauncher> installed;
};

TEST_F(DownloadEndToEnd, AFileLargerThanTheInMemoryCapDownloadsAndInstallsWithSmallMemory)
{
    addBigFile(150u << 20);
    install();

    // Measured by time(1): the program's own peak, not the test's pages that a spawn starts from.
    const fs::path peak = installed->machine.machine.path() / "peak-kilobytes";
    std::vector<std::string> arguments{"-f", "%M", "-o", peak.string(), installed->machine.program().string()};
    const auto options = launcherOptions(installed->machine.dataFolder, "Normal");
    arguments.insert(arguments.end(), options.begin(), options.end());

    ASSERT_EQ(testing_support::runProgram("/usr/bin/time", arguments).exitCode, 0)
        << installed->machine.log("ORVupdater-Normal.log");

    EXPECT_TRUE(installed->files() == installOf(launcherV2)) << installed->machine.log("ORVupdater-Normal.log");
    // Far below the file's size: it went to disk as it arrived.
    EXPECT_LT(std::stol(testing_support::readFile(peak)), 100L * 1024) << "kilobytes";
}

TEST_F(DownloadEndToEnd, AWholeLinkThatPausesShortOfTheStallLimitLosesNoDownload)
{
    // Wi-Fi roaming or a router's restart in the middle of a large file: the link carries nothing
    // for longer than a single read of another request may wait, but for less than the stall limit.
    addBigFile(20u << 20);
    install();
    const auto pause = std::chrono::seconds(12);
    server.server().pauseLink(8u << 20, pause);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run("Normal"), 0) << installed->machine.log("ORVupdater-Normal.log");
    EXPECT_GE(std::chrono::steady_clock::now() - start, pause) << "the link paused";

    const std::string log = installed->machine.log("ORVupdater-Normal.log");
    EXPECT_TRUE(installed->files() == installOf(launcherV2)) << log;
    std::map<std::string, int> fileRequests;
    for (const auto& request : server.server().requests()) {
        if (request.method == "GET" && request.path.find("/files/") == 0) {
            ++fileRequests[request.path];
        }
    }
    EXPECT_EQ(fileRequests.size(), 3u);
    for (const auto& [path, count] : fileRequests) {
        EXPECT_EQ(count, 1) << path << ": never cut, never retried\n" << log;
    }
    EXPECT_THAT(log, Not(HasSubstr("Rescheduling download")));
}

struct RedirectCase {
    const char* name;
    std::string path;
    int exitCode;

    friend void PrintTo(const RedirectCase& test, std::ostream* out) { *out << test.name; }
};

class PlainHttpRedirects : public DownloadEndToEnd, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(PlainHttpRedirects, FailTheRunAndLeaveTheInstall)
{
    install();
    // A plain listener where the redirect points: it must never see a connection.
    Poco::Net::ServerSocket plain(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::string target = "http://127.0.0.1:" + std::to_string(plain.address().port()) + GetParam().path;
    server.redirect(GetParam().path, target);

    EXPECT_EQ(run("BackgroundNormal"), GetParam().exitCode) << installed->machine.log("ORVupdater-BackgroundNormal.log");

    const std::string log = installed->machine.log("ORVupdater-BackgroundNormal.log");
    EXPECT_THAT(log, HasSubstr(fmt::format("from '{}{}' to '{}': only https is followed.",
                                           server.server().baseUrl(), GetParam().path, target)));
    EXPECT_FALSE(plain.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ));
    EXPECT_EQ(installed->files(), installOf(launcherV1));
}

INSTANTIATE_TEST_SUITE_P(
    DownloadEndToEnd, PlainHttpRedirects,
    ::testing::Values(RedirectCase{"Manifest", "/desktop-orv-launcher/7/master/files-windows.json", 256 - 18},
                      RedirectCase{"BaseUri", "/files/desktop-orv-launcher/2.0.0.0", 256 - 20},
                      RedirectCase{"File", "/files/desktop-orv-launcher/2.0.0.0/ORVlauncher.exe.zip", 256 - 20}),
    [](const ::testing::TestParamInfo<RedirectCase>& info) { return std::string(info.param.name); });

} // namespace
