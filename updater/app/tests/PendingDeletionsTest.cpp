// The real updater program at the launcher's next start, with files listed in self-update.ini as
// left for a later run to delete: it deletes only what the updater itself lists there (the kept
// copies of replaced files and the files a release dropped), however an entry is spelt and whether
// it runs elevated or not, and files that other programs hold cost the start one short wait.

#include "foundation/settings/SettingsFiles.h"
#include "testing/FileContents.h"
#include "testing/ToolRunner.h"
#include "testing/UpdaterMachine.h"
#include "testing/updater/MoverTestSupport.h"
#include "updater/install/SelfUpdateSettings.h"
#include "updater/shared/UpdatableComponent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

namespace fs = std::filesystem;

using holvex::updater_shared::launcherComponentId;
using holvex::updater_shared::updaterComponentId;
using testing_support::namesOf;

/// One entry of a component's pending deletions, as self-update.ini holds it.
struct ListedEntry {
    const char* component;
    std::string path;
    bool dropped; ///< carries the mark of a file the release dropped
};

/// Version 1 of both components installed and recorded, and served: the launcher's next start has
/// nothing to update.
class PendingDeletions : public ::testing::Test, protected testing_support::SelfUpdateReleases {
protected:
    PendingDeletions()
    {
        useUpdater(testing_support::readFile(ORV_TEST_SIGNED_UPDATER_STRIPPED),
                   testing_support::readFile(server.server().trustStorePath()));
        server.publish(launcherComponentId, launcherV1);
        server.publish(updaterComponentId, updaterV1);
        installed = std::make_unique<testing_support::InstalledLauncher>(server, ORV_TEST_SIGNED_UPDATER_STRIPPED,
                                                                      launcherV1, updaterV1);
    }

    fs::path folder() const { return installed->machine.dataFolder; }
    std::string at(const std::string& relative) const { return folder().string() + "/" + relative; }
    fs::path record() const { return folder() / "config" / "self-update.ini"; }

    /// Lists the entries as each component's pending deletions.
    void listPending(const std::vector<ListedEntry>& entries) const
    {
        // Written as the updater writes the record, with its digest: the entries must be judged on
        // their own, not passed over as the lists of a damaged file.
        const bool written =
            orv::updater_components::SelfUpdateSettingsFile(record().string()).edit([&](QSettings& settings) {
                for (const char* id : {launcherComponentId, updaterComponentId}) {
                    settings.beginWriteArray(QString::fromStdString(std::string("pending-deletions-") + id + "/files"));
                    int index = 0;
                    for (const ListedEntry& entry : entries) {
                        if (std::string(entry.component) == id) {
                            settings.setArrayIndex(index++);
                            settings.setValue("path", QString::fromStdString(entry.path));
                            if (entry.dropped) {
                                settings.setValue("dropped", true);
                            }
                        }
                    }
                    settings.endArray();
                }
            });
        ASSERT_TRUE(written);
    }

    /// The paths of the component's pending deletions, read from the disk.
    std::vector<std::string> pendingPaths(const char* id) const
    {
        const auto settings = orv::updater_components::openSelfUpdateSettings(QString::fromStdString(record().string()));
        std::vector<std::string> paths;
        const int size = settings->beginReadArray(QString::fromStdString(std::string("pending-deletions-") + id + "/files"));
        for (int index = 0; index < size; ++index) {
            settings->setArrayIndex(index);
            paths.push_back(settings->value("path").toString().toStdString());
        }
        settings->endArray();
        return paths;
    }

    testing_support::UpdateServer server{ORV_TEST_SIGNING_KEY};
    std::unique_ptr<testing_support::InstalledLauncher> installed;
};

bool mentions(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(PendingDeletions, OnlyWhatTheUpdaterListsIsDeletedHoweverSpeltAndElevatedOrNot)
{
    // Entries another program with the user's rights wrote: live files of the install spelt another
    // way, a file no record lists, the updater's own program and config files; each also with the
    // mark of a dropped file. Beside them what the updater itself lists: kept copies of recorded
    // files, in both forms, and a file a release dropped.
    const std::vector<ListedEntry> refused = {
        {launcherComponentId, at("./ORVlauncher.exe"), false},
        {launcherComponentId, at("./ORVlauncher.exe"), true},
        {launcherComponentId, folder().string() + "//data/pack.bin", true},
        {launcherComponentId, at("data/sub9/../pack.bin"), true},
        {launcherComponentId, at("ORVLAUNCHER.EXE"), true},
        {launcherComponentId, at("anticheat/driver.sys"), false},
        {launcherComponentId, at("config/launcher.ini"), true},
        {updaterComponentId, at("config/self-update.ini"), false},
        {updaterComponentId, at("Config/Self-Update.INI"), true},
        {updaterComponentId, at("ORVupdater.exe"), false},
        {updaterComponentId, at("./ORVupdater.exe"), true},
        {updaterComponentId, at("resources/../ORVupdater.exe"), true},
    };
    const std::vector<ListedEntry> ours = {
        {launcherComponentId, at("ORVlauncher.exe.old"), false},
        {launcherComponentId, at("data/pack.bin.2.old"), false},
        {launcherComponentId, at("data/old.bin"), true},
    };
    std::map<std::string, std::string> kept = installed->files();
    kept["anticheat/driver.sys"] = "the game's";
    for (const bool elevated : {false, true}) {
        SCOPED_TRACE(elevated ? "elevated" : "with the user's rights");
        for (const auto& [relative, content] : kept) {
            // Only what the last round changed: the updater's program may still be mapped by its
            // last process on its way out.
            if (!fs::exists(folder() / relative) || testing_support::readFile(folder() / relative) != content) {
                testing_support::writeFile(folder() / relative, content);
            }
        }
        fs::create_directories(folder() / "data/sub9");
        testing_support::writeFile(folder() / "config/launcher.ini", "[General]\ninstanceId=x\n");
        for (const char* relative : {"ORVlauncher.exe.old", "data/pack.bin.2.old", "data/old.bin"}) {
            testing_support::writeFile(folder() / relative, "left by an update");
        }
        std::vector<ListedEntry> entries = refused;
        entries.insert(entries.end(), ours.begin(), ours.end());
        listPending(entries);

        ASSERT_EQ(testing_support::runTool({"processes", "elevated", elevated ? "yes" : "no"}).exitCode, 0);
        const std::vector<int> codes = installed->nextStart();
        ASSERT_EQ(testing_support::runTool({"processes", "elevated", "no"}).exitCode, 0);

        const std::string log = installed->machine.log("ORVupdater-BackgroundNormal.log");
        EXPECT_EQ(codes, (std::vector<int>{0, 0})) << log;
        EXPECT_TRUE(installed->files() == kept) << namesOf(installed->files()) << log;
        EXPECT_EQ(testing_support::readFile(folder() / "config/launcher.ini"), "[General]\ninstanceId=x\n");
        EXPECT_TRUE(fs::exists(record()));
        // Each refused entry is named and taken off the list, which keeps the rest of the record.
        for (const ListedEntry& entry : refused) {
            EXPECT_TRUE(mentions(log, "'" + entry.path + "' of the component '" + entry.component + "'")) << entry.path;
        }
        EXPECT_EQ(pendingPaths(launcherComponentId), std::vector<std::string>{});
        EXPECT_EQ(pendingPaths(updaterComponentId), std::vector<std::string>{});
        const auto settings = orv::updater_components::openSelfUpdateSettings(QString::fromStdString(record().string()));
        EXPECT_EQ(settings->value("mount-point-desktop-orv-launcher/version").toString(), "1.0.0.0");
        EXPECT_EQ(settings->value("update-files-desktop-orv-updater/files/size").toInt(), 2);

        // And the next start is as quiet.
        EXPECT_EQ(installed->nextStart(), (std::vector<int>{0, 0}));
    }
}

TEST_F(PendingDeletions, AnElevatedRunWorksInNoInstallFolderButTheLaunchersOwn)
{
    // Whoever asks the privileged service for a run names its folders: here another program's,
    // with one of its files listed as a file a release dropped. An elevated run refuses before it
    // writes anything; one with the user's own rights may work there, as the user may.
    const fs::path elsewhere = installed->machine.machine.path() / "Other Program";
    fs::create_directories(elsewhere);
    testing_support::writeFile(elsewhere / "settings.dat", "the other program's");
    listPending({{launcherComponentId, (elsewhere / "settings.dat").string(), true}});
    const std::map<std::string, std::string> before = mover_test::tree(elsewhere);
    for (const char* strategy : {"BackgroundPrefetch", "Normal"}) {
        SCOPED_TRACE(strategy);
        std::vector<std::string> arguments = testing_support::launcherOptions(elsewhere, strategy);
        arguments.push_back("/silent");
        ASSERT_EQ(testing_support::runTool({"processes", "elevated", "yes"}).exitCode, 0);
        const testing_support::ToolResult run =
            testing_support::runProgram(installed->machine.program().string(), arguments);
        ASSERT_EQ(testing_support::runTool({"processes", "elevated", "no"}).exitCode, 0);
        EXPECT_EQ(run.exitCode, 225) << run.err; // -31, de-elevation needed
        EXPECT_TRUE(mentions(run.err, "'" + elsewhere.string() + "' is not the launcher's folder '" +
                                          folder().string() + "', the only install folder of an elevated update."))
            << run.err;
        EXPECT_FALSE(fs::exists(folder() / "logs" / (std::string("ORVupdater-") + strategy + ".log")));
        EXPECT_EQ(mover_test::tree(elsewhere), before) << namesOf(mover_test::tree(elsewhere));
    }
    // The launcher's own folder, spelt another way, is its own.
    std::vector<std::string> arguments = testing_support::launcherOptions(folder().string() + "/./", "Normal");
    arguments.push_back("/silent");
    ASSERT_EQ(testing_support::runTool({"processes", "elevated", "yes"}).exitCode, 0);
    const int status = installed->machine.run(arguments, installed->machine.program());
    ASSERT_EQ(testing_support::runTool({"processes", "elevated", "no"}).exitCode, 0);
    EXPECT_NE(status, 225) << installed->machine.log("ORVupdater-Normal.log");
}

TEST_F(PendingDeletions, TwentyHeldLeftoversCostAStartUnderTenSecondsAndGoOnceLetGo)
{
    // A release dropped 20 files, which the running game holds without sharing their deletion.
    std::vector<ListedEntry> entries;
    std::vector<std::unique_ptr<mover_test::HeldFile>> game;
    for (int index = 0; index < 20; ++index) {
        const std::string relative = "data/dropped-" + std::to_string(index) + ".bin";
        testing_support::writeFile(folder() / relative, "dropped");
        entries.push_back({launcherComponentId, at(relative), true});
        game.push_back(std::make_unique<mover_test::HeldFile>(folder() / relative));
    }
    listPending(entries);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(installed->nextStart(), (std::vector<int>{0, 0}));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took.count(), 10.0) << installed->machine.log("ORVupdater-BackgroundNormal.log");
    EXPECT_EQ(pendingPaths(launcherComponentId).size(), 20u);
    EXPECT_TRUE(fs::exists(folder() / "data/dropped-19.bin"));

    game.clear();
    EXPECT_EQ(installed->nextStart(), (std::vector<int>{0, 0}));
    EXPECT_EQ(pendingPaths(launcherComponentId), std::vector<std::string>{});
    EXPECT_TRUE(installed->files() == installOf(launcherV1)) << namesOf(installed->files());
}

} // namespace
