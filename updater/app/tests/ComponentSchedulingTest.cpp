// updater/app/ComponentScheduling.h: setting components up, the manifests and the web config.

#include "updater/app/ComponentScheduling.h"

#include "testing/updater/WebConfigClientTestSupport.h"
#include "updater/install/SelfUpdateSettings.h"
#include "updater/shared/UpdaterConfiguration.h"
#include "testing/updater/UpdaterTestSupport.h"

#include "installation/LauncherFolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>

namespace {

using holvex::updater_metadata::MetadataRetrievalResult;
using holvex::updater_shared::UpdatableComponent;
using namespace orv::updater_components;

/// Answers each component with its scripted result and records what it was asked.
class ScriptedClient : public holvex::updater_shared::IWebConfigClient {
public:
    MetadataRetrievalResult retrieveMetadata(const std::shared_ptr<UpdatableComponent>& component) override
    {
        asked.push_back(*component);
        const auto scripted = results.find(component->id);
        if (scripted != results.end()) {
            return scripted->second;
        }
        component->remoteVersion = "2.8.0.0";
        return MetadataRetrievalResult::OK;
    }

    std::map<std::string, MetadataRetrievalResult> results;
    std::vector<UpdatableComponent> asked;
};

class ComponentSchedulingTest : public updater_test::UpdaterTest {
protected:
    ComponentSchedulingTest()
    {
        updater_test::write(scratch / "self-update.ini",
                            "[mount-point-desktop-orv-updater]\nchannel=beta_2\nversion=2.7\n\n"
                            "[mount-point-desktop-orv-launcher]\nchannel=Beta-2\nversion=2.7.2.46\n");
    }

    holvex::fundamentals::ReturnCode schedule(const holvex::commandline::CmdlineOptions& options,
                                              const std::string& environment = "master")
    {
        return scheduleComponents(options, client, components, settings, environment);
    }

    ScriptedClient client;
    ComponentMap components;
    SelfUpdateSettingsFile settings{path("self-update.ini")};
};

TEST_F(ComponentSchedulingTest, NothingRequestedOrNoPathSetsNothingUp)
{
    holvex::commandline::CmdlineOptions options({});
    EXPECT_EQ(holvex::fundamentals::toInt(schedule(options)), 0);
    options.setUpdateRedist().setUpdateClient();
    EXPECT_EQ(holvex::fundamentals::toInt(schedule(options)), 0);
    EXPECT_TRUE(components.empty());
    EXPECT_TRUE(client.asked.empty());
    EXPECT_EQ(lines(Poco::Message::PRIO_WARNING),
              (std::vector<std::string>{"Redistributable path not specified, skipping redist components.",
                                        "Client path not specified, skipping client component."}));
}

TEST_F(ComponentSchedulingTest, TheUpdaterComesFirstWithCheckedSettingsAndEnvironment)
{
    holvex::commandline::CmdlineOptions options({});
    options.setUpdateRedist().setRedistUpdatePath("/opt/orv").setUpdateClient().setClientUpdatePath("/opt/orv/client");
    EXPECT_EQ(holvex::fundamentals::toInt(schedule(options, "beta")), 0);

    ASSERT_EQ(client.asked.size(), 2u);
    const UpdatableComponent& updater = client.asked[0];
    EXPECT_EQ(updater.id, "desktop-orv-updater");
    EXPECT_EQ(updater.currentVersion, "2.7.0.0");
    EXPECT_EQ(updater.mountPointChannel, "master");
    EXPECT_EQ(updater.updateChannel, "beta");
    EXPECT_EQ(updater.installPath, "/opt/orv");
    EXPECT_EQ(updater.defaultChannel, "master");
    EXPECT_TRUE(updater.files.empty());
    EXPECT_FALSE(updater.forceUpdate);
    const UpdatableComponent& launcher = client.asked[1];
    EXPECT_EQ(launcher.id, "desktop-orv-launcher");
    EXPECT_EQ(launcher.currentVersion, "2.7.2.46");
    EXPECT_EQ(launcher.mountPointChannel, "Beta-2");
    EXPECT_EQ(launcher.installPath, "/opt/orv/client");

    ASSERT_EQ(components.size(), 2u);
    EXPECT_EQ(components.at("desktop-orv-launcher")->remoteVersion, "2.8.0.0");
    EXPECT_EQ(lines(Poco::Message::PRIO_INFORMATION),
              (std::vector<std::string>{"Scheduling update for component 'desktop-orv-updater' at path '/opt/orv'.",
                                        "Scheduling update for component 'desktop-orv-launcher' at path "
                                        "'/opt/orv/client'."}));
}

TEST_F(ComponentSchedulingTest, TheFirstFailedManifestEndsTheRunWithItsCode)
{
    const struct {
        MetadataRetrievalResult result;
        int code;
    } cases[] = {
        {MetadataRetrievalResult::ParsingError, -19},  {MetadataRetrievalResult::FirewallSuspected, -36},
        {MetadataRetrievalResult::Timeout, -18},       {MetadataRetrievalResult::OtherError, -18},
        {MetadataRetrievalResult::Unknown, -18},       {MetadataRetrievalResult::InvalidManifestSignature, -18},
    };
    holvex::commandline::CmdlineOptions options({});
    options.setUpdateRedist().setRedistUpdatePath("/opt/orv").setUpdateClient().setClientUpdatePath("/opt/orv");
    for (const auto& entry : cases) {
        client.asked.clear();
        components.clear();
        client.results = {{"desktop-orv-updater", entry.result}};
        EXPECT_EQ(holvex::fundamentals::toInt(schedule(options)), entry.code) << toString(entry.result);
        ASSERT_EQ(client.asked.size(), 1u) << "the launcher is not asked after a failure";
        // The component set up before the failure stays.
        EXPECT_EQ(components.count("desktop-orv-updater"), 1u);
    }

    client.asked.clear();
    client.results = {{"desktop-orv-launcher", MetadataRetrievalResult::ParsingError}};
    EXPECT_EQ(holvex::fundamentals::toInt(schedule(options)), -19);
    EXPECT_EQ(client.asked.size(), 2u);
}

TEST_F(ComponentSchedulingTest, AnUnreadableSettingsFileSetsNothingUpAndADamagedOneFallsBack)
{
    holvex::commandline::CmdlineOptions options({});
    options.setUpdateRedist().setRedistUpdatePath("/opt/orv").setUpdateClient().setClientUpdatePath("/opt/orv");
    // What is installed cannot be known: a folder at the path.
    std::filesystem::remove_all(scratch / "self-update.ini");
    std::filesystem::create_directory(scratch / "self-update.ini");
    EXPECT_EQ(holvex::fundamentals::toInt(schedule(options)), -18);
    EXPECT_TRUE(client.asked.empty());
    EXPECT_TRUE(components.empty());

    // A record that another writer cut short: the update goes on from what it says, a missing
    // version falling back to the oldest.
    std::filesystem::remove_all(scratch / "self-update.ini");
    updater_test::write(scratch / "self-update.ini",
                        "[mount-point-desktop-orv-launcher]\nchannel=master\nversion=1.0.0.0\n\n"
                        "[mount-point-desktop-orv-updater]\nchannel=master\n");
    EXPECT_EQ(holvex::fundamentals::toInt(schedule(options)), 0);
    ASSERT_EQ(client.asked.size(), 2u);
    EXPECT_EQ(client.asked[0].currentVersion, "0.0.0.0");
    EXPECT_EQ(client.asked[1].currentVersion, "1.0.0.0");
    EXPECT_EQ(components.size(), 2u);
}

TEST(MetadataRetrieval, ResultNames)
{
    const char* names[] = {"Unknown",    "OK",           "Timeout", "ParsingError",
                           "OtherError", "FirewallSuspected", "InvalidManifestSignature"};
    for (int value = 0; value < 7; ++value) {
        EXPECT_EQ(toString(static_cast<MetadataRetrievalResult>(value)), names[value]);
    }
    EXPECT_EQ(holvex::fundamentals::toInt(holvex::updater_metadata::toReturnCode(MetadataRetrievalResult::OK)), 0);
    try {
        toString(static_cast<MetadataRetrievalResult>(7));
        FAIL() << "no error";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Unrecognised conversion of the strong enumeration type MetadataRetrievalResult(7) "
                                   "to its weak type mapping.");
    }
}

TEST(UpdaterConfiguration, FoldersLieInTheDataFolderAndTheOptionsAreBorrowed)
{
    testing_support::TemporaryMachineRoot machine;
    holvex::commandline::CmdlineOptions options({});
    const UpdaterConfiguration configuration(options);
    const std::string data = orv::launcher::launcherDataDirectory().toStdString();
    EXPECT_EQ(configuration.downloadFolder(), data + "/download");
    EXPECT_EQ(configuration.prefetchFolder(), data + "/prefetch");
    EXPECT_EQ(prefetchPath(), data + "/prefetch");
    EXPECT_EQ(&configuration.options(), &options);
}

// Scheduling over the real manifest client, against signed manifests on a loopback server.
using web_config_test::manifestWithFile;
using web_config_test::masterPath;
using web_config_test::WebConfigClientTest;

TEST_F(WebConfigClientTest, ScheduledComponentsAreFilledFromTheirManifests)
{
    const std::string updaterPath = "desktop-orv-updater/7/master/files-windows.json";
    serveSigned(updaterPath, manifestWithFile("ORVupdater.exe"));
    serveSigned(masterPath, manifestWithFile("ORVlauncher.exe"));
    updater_test::write(scratch / "self-update.ini",
                        "[mount-point-desktop-orv-launcher]\nchannel=beta\nversion=2.7.2.46\n");
    const orv::updater_components::SelfUpdateSettingsFile settings(path("self-update.ini"));
    holvex::commandline::CmdlineOptions options({});
    options.setUpdateRedist().setRedistUpdatePath("/opt/orv").setUpdateClient().setClientUpdatePath("/opt/orv/client");

    orv::updater_components::ComponentMap components;
    EXPECT_EQ(holvex::fundamentals::toInt(
                  orv::updater_components::scheduleComponents(options, client, components, settings, "beta")),
              0);
    ASSERT_EQ(components.size(), 2u);
    const UpdatableComponent& launcher = *components.at("desktop-orv-launcher");
    EXPECT_EQ(launcher.updateChannel, "master");
    EXPECT_EQ(launcher.currentVersion, "2.7.2.46");
    ASSERT_EQ(launcher.files.size(), 1u);
    EXPECT_EQ(launcher.files[0]->path, "ORVlauncher.exe");
    EXPECT_EQ(components.at("desktop-orv-updater")->files.at(0)->path, "ORVupdater.exe");
    EXPECT_EQ(requestedPaths(),
              (std::vector<std::string>{"GET /desktop-orv-updater/7/beta/files-windows.json", "GET /" + updaterPath,
                                        "GET /" + updaterPath + ".sig",
                                        "GET /desktop-orv-launcher/7/beta/files-windows.json", "GET /" + masterPath,
                                        "GET /" + masterPath + ".sig"}));

    // A launcher manifest that does not parse ends the run with -19; the updater stays set up.
    serveSigned(masterPath, manifestWithFile("../ORVlauncher.exe"));
    components.clear();
    EXPECT_EQ(holvex::fundamentals::toInt(
                  orv::updater_components::scheduleComponents(options, client, components, settings, "master")),
              -19);
    EXPECT_EQ(components.at("desktop-orv-updater")->files.size(), 1u);
    EXPECT_TRUE(components.at("desktop-orv-launcher")->files.empty());
}

} // namespace
