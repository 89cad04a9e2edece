// updater/install/UpdateRecording.h: the pending-deletion pass over kept and dropped files.

#include "updater/install/UpdateRecording.h"

#include "updater/install/LinkPolicy.h"
#include "updater/install/SharingRetry.h"
#include "testing/updater/MoverTestSupport.h"
#include "testing/updater/UpdaterTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <iterator>

namespace {

using namespace orv::updater_components;
using holvex::updater_shared::launcherComponentId;
using holvex::updater_shared::updaterComponentId;
namespace fs = std::filesystem;

/// The launcher's and the updater's components installed in folders of their own and recorded
/// with their files, and the files their pending deletions may name.
class PendingDeletionPassTest : public updater_test::UpdaterTest {
protected:
    PendingDeletionPassTest()
    {
        options.setClientUpdatePath(launcherFolder.string());
        options.setRedistUpdatePath(updaterFolder.string());
        setLinksFollowed(false);
        setSharingRetryLimit(std::chrono::milliseconds(200));
        for (const char* name : {"ORVlauncher.exe", "data/pack.bin"}) {
            updater_test::write(launcherFolder / name, name);
        }
        updater_test::write(updaterFolder / "ORVupdater.exe", "updater");
        EXPECT_TRUE(selfUpdate.edit([&](QSettings& settings) {
            writeUpdateFiles(settings, launcherComponentId,
                             {at("ORVlauncher.exe"), at("data/pack.bin")});
            writeUpdateFiles(settings, updaterComponentId, {(updaterFolder / "ORVupdater.exe").string()});
        }));
    }
    ~PendingDeletionPassTest() override
    {
        setSharingRetryLimit();
        setLinksFollowed(std::nullopt);
    }

    std::string at(const std::string& relative) const { return (launcherFolder / relative).string(); }

    void list(const std::string& id, const std::vector<PendingDeletion>& entries) const
    {
        ASSERT_TRUE(selfUpdate.edit([&](QSettings& settings) { writePendingDeletions(settings, id, entries); }));
    }

    std::vector<PendingDeletion> listed(const std::string& id) const
    {
        std::vector<PendingDeletion> entries;
        EXPECT_TRUE(selfUpdate.read([&](QSettings& settings) { entries = readPendingDeletions(settings, id); }));
        return entries;
    }

    fs::path launcherFolder = scratch / "ORV Launcher";
    fs::path updaterFolder = scratch / "ORV Updater";
    SelfUpdateSettingsFile selfUpdate{path("self-update.ini")};
    holvex::commandline::CmdlineOptions options{std::vector<std::string>{}};
    UpdaterConfiguration configuration{path("download"), path("prefetch"), options};
};

TEST_F(PendingDeletionPassTest, OnlyKeptCopiesOfListedFilesAndMarkedDroppedFilesInTheOwnFolderGo)
{
    struct Case {
        const char* component;
        std::string path;
        bool dropped;
        bool deleted;
    };
    const std::string updaterFile = (updaterFolder / "ORVupdater.exe").string();
    const Case cases[] = {
        // What the updater itself lists: kept copies of what the component lists, in both forms
        // and any letter case, and files a release dropped.
        {launcherComponentId, at("ORVlauncher.exe.old"), false, true},
        {launcherComponentId, at("data/pack.bin.7.old"), false, true},
        {launcherComponentId, at("DATA/Pack.bin.OLD"), false, true},
        {launcherComponentId, at("data/dropped.dll"), true, true},
        {updaterComponentId, updaterFile + ".2.old", false, true},
        // Names no update gives a file of the component.
        {launcherComponentId, at("notes.txt.old"), false, false},
        {launcherComponentId, at("ORVlauncher.exe.x.old"), false, false},
        {launcherComponentId, at("ORVlauncher.exe.old.old"), false, false},
        {launcherComponentId, at("saves/player.sav"), false, false},
        // Outside the component's folder, however marked or shaped: beside it, above it, and in
        // the other component's folder.
        {launcherComponentId, (scratch / "victim.dll").string(), true, false},
        {launcherComponentId, at("../victim.dll"), true, false},
        {launcherComponentId, at("data/../../ORV Updater/victim.dll"), true, false},
        {launcherComponentId, (updaterFolder / "victim.dll").string(), true, false},
        {launcherComponentId, updaterFile + ".old", false, false},
    };
    std::map<std::string, std::vector<PendingDeletion>> entries;
    for (const Case& c : cases) {
        updater_test::write(c.path, "left");
        entries[c.component].push_back({c.path, c.dropped});
    }
    entries[launcherComponentId].push_back({at("held.dll"), true});
    updater_test::write(at("held.dll"), "held");
    for (const auto& [id, pending] : entries) {
        list(id, pending);
    }

    {
        mover_test::HeldFile game(at("held.dll"));
        removePendingDeletions(configuration, selfUpdate);
    }
    const auto warnings = lines(Poco::Message::PRIO_WARNING);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fs::exists(c.path), !c.deleted);
        if (!c.deleted) {
            EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& line) {
                return line.rfind("'" + c.path + "' of the component '" + c.component + "'", 0) == 0;
            })) << capture.dump();
        }
    }
    // What is settled leaves the lists; the held file stays on it for a later run.
    EXPECT_EQ(listed(launcherComponentId), (std::vector<PendingDeletion>{{at("held.dll"), true}}));
    EXPECT_EQ(listed(updaterComponentId), std::vector<PendingDeletion>{});
    removePendingDeletions(configuration, selfUpdate);
    EXPECT_FALSE(fs::exists(at("held.dll")));
    EXPECT_EQ(listed(launcherComponentId), std::vector<PendingDeletion>{});
}

TEST_F(PendingDeletionPassTest, TheMarkOfADroppedFileIsAKeyThatOlderUpdatersPassOver)
{
    ASSERT_TRUE(addPendingDeletions(selfUpdate, {{launcherComponentId, {at("ORVlauncher.exe.old")}}},
                                    LeftFile::KeptCopy));
    ASSERT_TRUE(addPendingDeletions(selfUpdate, {{launcherComponentId, {at("gone.dll"), at("GONE.dll")}}},
                                    LeftFile::Dropped));
    // Each file once, with the keys an older updater reads and writes; the mark beside the path of
    // a dropped file only.
    const auto settings = openSelfUpdateSettings(QString::fromStdString(path("self-update.ini")));
    settings->beginGroup("pending-deletions-desktop-orv-launcher");
    EXPECT_EQ(settings->allKeys(), (QStringList{"files/1/path", "files/2/dropped", "files/2/path", "files/size"}));
    EXPECT_EQ(settings->value("files/1/path").toString().toStdString(), at("ORVlauncher.exe.old"));
    EXPECT_EQ(settings->value("files/2/path").toString().toStdString(), at("gone.dll"));
    EXPECT_EQ(settings->value("files/size").toInt(), 2);
    EXPECT_EQ(listed(launcherComponentId),
              (std::vector<PendingDeletion>{{at("ORVlauncher.exe.old"), false}, {at("gone.dll"), true}}));
}

} // namespace

TEST_F(PendingDeletionPassTest, ThousandsOfFilesLeftBehindALinkAreListedInTimeLinearInThem)
{
    // The earlier version's folder "old" was moved to another drive, a link left in its place: an
    // elevated run deletes none of the files the update dropped there, and lists each for later.
    constexpr int count = 30000;
    const fs::path elsewhere = scratch / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, launcherFolder / "old");
    RecordedComponent component;
    component.id = launcherComponentId;
    component.installPath = launcherFolder.string();
    component.version = "2";
    component.channel = "live";
    component.files = {at("ORVlauncher.exe"), at("data/pack.bin")};
    component.previousFiles = component.files;
    component.changed = true;
    for (int index = 0; index < count; ++index) {
        const std::string name = "file" + std::to_string(index) + ".dat";
        updater_test::write(elsewhere / name, "old");
        component.previousFiles.push_back(at("old/" + name));
    }

    // The process's processor time: the updater's own work per file, not the disk's.
    const std::clock_t started = std::clock();
    EXPECT_TRUE(writeUpdateRecord(configuration, {component}, selfUpdate));
    const double took = static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;

    // Each file costs a few milliseconds at most; comparing each left with every earlier file
    // costs a minute here.
    EXPECT_LT(took, 15.0) << "each file left compared with every earlier file";
    const std::vector<PendingDeletion> left = listed(launcherComponentId);
    ASSERT_EQ(left.size(), static_cast<std::size_t>(count));
    for (int index : {0, count / 2, count - 1}) {
        EXPECT_EQ(left[static_cast<std::size_t>(index)],
                  (PendingDeletion{at("old/file" + std::to_string(index) + ".dat"), true}));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), count);
}
