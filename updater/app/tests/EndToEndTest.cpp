// The real updater program, run as the launcher runs it, against a loopback update server with
// signed manifests: Ready and the Move it starts over a downloaded update, a tampered download, an
// up-to-date install and a server error while an update waits, an install whose path holds
// characters of any kind, and a self-update.ini that another writer cut short.

#include "testing/FileContents.h"
#include "testing/TemporaryDirectory.h"
#include "updater/install/SelfUpdateSettings.h"
#include "updater/install/UpdateStateFile.h"
#include "testing/ScopedVariable.h"
#include "testing/UpdaterMachine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::ComponentRelease;
using testing_support::launcherOptions;
using testing_support::namesOf;

class EndToEnd : public ::testing::Test, protected testing_support::SelfUpdateReleases {
protected:
    EndToEnd()
    {
        const std::string program = testing_support::readFile(ORV_TEST_SIGNED_UPDATER_STRIPPED);
        const std::string trustStore = testing_support::readFile(server.server().trustStorePath());
        updaterV1 = {"1.0.0.0", {{"ORVupdater.exe", program}, {"resources/certificates.pem", trustStore}}};
        updaterV2 = {"2.0.0.0", updaterV1.files};
        server.publish("desktop-orv-launcher", launcherV2);
        server.publish("desktop-orv-updater", updaterV2);
        installed = std::make_unique<testing_support::InstalledLauncher>(server, ORV_TEST_SIGNED_UPDATER_STRIPPED, launcherV1,
                                                                      updaterV1);
    }

    fs::path folder() const { return installed->machine.dataFolder; }
    fs::path copy() const { return installed->machine.prefetchFolder() / "desktop-orv-updater" / "ORVupdater.exe"; }

    int run(const std::string& strategy, const fs::path& program, std::vector<std::string> extra = {})
    {
        std::vector<std::string> arguments = launcherOptions(folder(), strategy);
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return installed->machine.run(arguments, program);
    }

    /// What a BackgroundNormal run leaves: the launcher's changed files in the download folder and
    /// the state files of the release.
    void seedDownload(const ComponentRelease& release)
    {
        const auto installedFiles = installed->files();
        for (const auto& [path, content] : release.files) {
            const auto found = installedFiles.find(path);
            if (found == installedFiles.end() || found->second != content) {
                testing_support::writeFile(installed->machine.downloadFolder() / "desktop-orv-launcher" / path, content);
            }
        }
        holvex::updater_metadata::UpdateStateFile(installed->machine.downloadFolder().string())
            .createStateFiles(holvex::fundamentals::Version(release.version));
    }

    /// What a BackgroundPrefetch run leaves when the updater itself has no update: its installed copy.
    void seedPrefetchedCopy()
    {
        for (const char* file : {"ORVupdater.exe", "resources/certificates.pem"}) {
            const fs::path target = copy().parent_path() / file;
            fs::create_directories(target.parent_path());
            fs::copy_file(folder() / file, target);
        }
    }

    std::map<std::string, std::string> expectedInstall(const ComponentRelease& launcher) const
    {
        std::map<std::string, std::string> files = launcher.files;
        for (const auto& [path, content] : updaterV1.files) {
            files[path] = content;
        }
        files["ORVupdater.exe"] = testing_support::readFile(ORV_TEST_SIGNED_UPDATER_STRIPPED);
        return files;
    }

    testing_support::UpdateServer server{ORV_TEST_SIGNING_KEY};
    std::unique_ptr<testing_support::InstalledLauncher> installed;
};

TEST_F(EndToEnd, ReadyStartsAMoveThatInstallsTheDownloadedVersion)
{
    seedPrefetchedCopy();
    seedDownload(launcherV2);
    EXPECT_EQ(installed->files().at("ORVlauncher.exe"), "launcher 1");

    // -27: the Ready run starts the Move and ends.
    ASSERT_EQ(run("Ready", copy(), {"/disableUpdateMessageBox"}), 229) << installed->machine.log("ORVupdater-Ready.log");
    ASSERT_TRUE(installed->waitForLog("ORVupdater-Move.log", "The updater exited (Move) with return code"))
        << installed->machine.log("ORVupdater-Move.log");
    EXPECT_THAT(installed->machine.log("ORVupdater-Move.log"),
                HasSubstr("The updater exited (Move) with return code 0, Returned successfully..\n"));
    EXPECT_THAT(installed->machine.log("ORVupdater-Move.log"), HasSubstr("/disableUpdateMessageBox"));

    EXPECT_EQ(installed->files(), expectedInstall(launcherV2));
    const holvex::updater_metadata::UpdateStateFile state(installed->machine.downloadFolder().string());
    EXPECT_FALSE(state.exists());
    EXPECT_FALSE(fs::exists(state.inProgressMarkerPath()));
    QSettings settings(QString::fromStdString((folder() / "config" / "self-update.ini").string()),
                       QSettings::IniFormat);
    EXPECT_EQ(settings.value("mount-point-desktop-orv-launcher/version").toString(), "2.0.0.0");
}

TEST_F(EndToEnd, AnUpdaterThatChangedIsPrefetchedStartedAndInstalled)
{
    // Version 2 of the updater is another build: the prefetched copy runs the downloaded program.
    updaterV2.files["ORVupdater.exe"] += std::string("\n# build 2");
    server.publish("desktop-orv-updater", updaterV2);

    EXPECT_EQ(installed->nextStart(), (std::vector<int>{0, 1, 229}))
        << installed->machine.log("ORVupdater-BackgroundPrefetch.log")
        << installed->machine.log("ORVupdater-BackgroundNormal.log");
    std::map<std::string, std::string> expected = launcherV2.files;
    expected.insert(updaterV2.files.begin(), updaterV2.files.end());
    EXPECT_EQ(installed->files(), expected);
    // The installed new build runs.
    EXPECT_EQ(installed->machine.run({"/verify"}), 0);
}

TEST_F(EndToEnd, ATamperedDownloadMakesMoveShowTheErrorAndLeavesTheInstall)
{
    seedPrefetchedCopy();
    seedDownload(launcherV2);
    // The downloaded copy changes after its download was checked.
    testing_support::writeFile(installed->machine.downloadFolder() / "desktop-orv-launcher" / "ORVlauncher.exe",
                             "launcher 2, a longer evil!");
    const auto before = installed->files();

    ASSERT_EQ(run("Ready", copy(), {"/disableUpdateMessageBox"}), 229);
    ASSERT_TRUE(installed->waitForLog("ORVupdater-Move.log", "The updater exited (Move) with return code"))
        << installed->machine.log("ORVupdater-Move.log");
    EXPECT_THAT(installed->machine.log("ORVupdater-Move.log"), HasSubstr("Re-launching updater with DisplayError"));
    EXPECT_TRUE(installed->waitForLog("ORVupdater-DisplayError.log",
                                      "Updater strategy resolved 'DisplayError' update strategy to perform."));
    EXPECT_EQ(installed->files(), before);
}

TEST_F(EndToEnd, NothingToDownloadIsUpToDateAndAPendingUpdateSurvivesAServerError)
{
    server.publish("desktop-orv-launcher", launcherV1);
    server.publish("desktop-orv-updater", updaterV1);
    ASSERT_EQ(run("Normal", installed->machine.program()), 3) << installed->machine.log("ORVupdater-Normal.log");
    EXPECT_TRUE(fs::is_empty(installed->machine.downloadFolder()));

    seedDownload(launcherV2);
    const holvex::updater_metadata::UpdateStateFile state(installed->machine.downloadFolder().string());
    server.failManifests(500);
    EXPECT_EQ(run("BackgroundNormal", installed->machine.program()), 238); // -18
    EXPECT_TRUE(state.exists());
    EXPECT_EQ(testing_support::readFile(installed->machine.downloadFolder() / "desktop-orv-launcher" /
                                         "ORVlauncher.exe"),
              "launcher 2, a longer build");
}

/// Both components' releases with the program under test, the launcher's first holding a file that
/// its second drops; the second ones published.
testing_support::SelfUpdateReleases publishDroppingAFile(testing_support::UpdateServer& server)
{
    testing_support::SelfUpdateReleases releases;
    releases.useUpdater(testing_support::readFile(ORV_TEST_SIGNED_UPDATER_STRIPPED),
                        testing_support::readFile(server.server().trustStorePath()));
    releases.launcherV1.files["data/gone.bin"] = "dropped by 2";
    server.publish("desktop-orv-launcher", releases.launcherV2);
    server.publish("desktop-orv-updater", releases.updaterV2);
    return releases;
}

TEST(EndToEndPaths, AnInstallPathOfAnyCharactersIsRecordedAsItIsAndLosesTheFilesTheReleaseDrops)
{
    // A character beyond the Basic Multilingual Plane (a surrogate pair in UTF-16), and CJK ones.
    for (const char* name : {"\xF0\x9F\x98\x80 games", "\xE6\xB8\xB8\xE6\x88\x8F \xE4\xB8\xAD\xE6\x96\x87"}) {
        SCOPED_TRACE(name);
        const testing_support::TemporaryDirectory folder("orv-" + std::string(name));
        // The machine, and with it the install, lies in that folder.
        const testing_support::ScopedVariable temporary("TMPDIR", folder.path().c_str());
        testing_support::UpdateServer server{ORV_TEST_SIGNING_KEY};
        // Only the launcher changes files: the update's clean-up must run for the pair of them.
        const testing_support::SelfUpdateReleases releases = publishDroppingAFile(server);
        testing_support::InstalledLauncher installed(server, ORV_TEST_SIGNED_UPDATER_STRIPPED, releases.launcherV1,
                                                     releases.updaterV1);
        ASSERT_NE(installed.machine.dataFolder.string().find(name), std::string::npos);

        EXPECT_EQ(installed.nextStart(), (std::vector<int>{0, 1, 229}))
            << installed.machine.log("ORVupdater-BackgroundNormal.log");
        const auto files = installed.files();
        EXPECT_TRUE(files == releases.installOf(releases.launcherV2))
            << namesOf(files) << installed.machine.log("ORVupdater-Move.log");
        std::vector<std::string> expected;
        for (const auto& [path, content] : releases.launcherV2.files) {
            expected.push_back((installed.machine.dataFolder / path).string());
        }
        std::vector<std::string> recorded;
        const orv::updater_components::SelfUpdateSettingsFile record(
            (installed.machine.dataFolder / "config" / "self-update.ini").string());
        EXPECT_TRUE(record.read([&](QSettings& settings) {
            recorded = orv::updater_components::readUpdateFiles(settings, "desktop-orv-launcher");
        }));
        EXPECT_EQ(recorded, expected);
    }
}

TEST_F(EndToEnd, AStateFileThatCannotBeWrittenEndsTheRunWithItsCodeAndAClosingLine)
{
    // An I/O error on the version file: when the download records its state, or when the move that
    // follows marks the update in progress.
    const struct {
        const char* failingWrite;
        int code;
        const char* reason;
        const char* closing;
    } cases[] = {
        {"\"state\":\"Downloaded\"", 236, "Could not record the downloaded update: Writing version file failed.",
         "The updater exited (Normal) with return code -20, Updater failed downloading files.\n"},
        {"\"state\":\"InProgress\"", 235,
         "Could not mark the update in progress: Updating state to 'InProgress' in version file failed.",
         "The updater exited (Normal) with return code -21, Updater failed moving files.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failingWrite);
        setenv("ORV_TEST_KILL_STRATEGY", "Normal", 1);
        setenv("ORV_TEST_FAIL_WRITE", c.failingWrite, 1);
        const int code = run("Normal", installed->machine.program());
        unsetenv("ORV_TEST_FAIL_WRITE");
        unsetenv("ORV_TEST_KILL_STRATEGY");
        const std::string log = installed->machine.log("ORVupdater-Normal.log");
        EXPECT_EQ(code, c.code) << log;
        EXPECT_THAT(log, HasSubstr(c.closing));
        EXPECT_THAT(log, HasSubstr(c.reason));
        EXPECT_EQ(installed->files(), expectedInstall(launcherV1));
    }
}

TEST_F(EndToEnd, AFaultLibraryPreloadedIntoTheProgramFailsItsFileCalls)
{
    // The test build defines these calls itself; a fault library preloaded into it, as the fault
    // harnesses preload one, must still see them, and its fault must reach the program.
    const std::string moveFailed = "Updater failed moving files for component 'desktop-orv-launcher'.";
    const std::string notRecorded = "Could not record the downloaded update: Writing version file failed.";
    const struct {
        const char* call;
        const char* file;
        std::string reason;
        /// The run's exit status; none where the outcome is the move's own concern.
        std::optional<int> code;
    } cases[] = {
        {"write", "desktop-orv-launcher.move-journal", moveFailed, 235},
        {"fsync", "version.update.json.tmp", notRecorded, 236},
        {"rename", "version.update.json", notRecorded, 236},
        {"unlink", "ORVlauncher.exe.old", "ORVlauncher.exe.old' after successful update.", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        installed.reset();
        installed = std::make_unique<testing_support::InstalledLauncher>(server, ORV_TEST_SIGNED_UPDATER_STRIPPED,
                                                                        launcherV1, updaterV1);
        int code = 0;
        {
            testing_support::ScopedVariable preload("LD_PRELOAD", ORV_FILE_FAULT_LIBRARY);
            testing_support::ScopedVariable call("ORV_TEST_FAULT_CALL", c.call);
            testing_support::ScopedVariable file("ORV_TEST_FAULT_FILE", c.file);
            testing_support::ScopedVariable argument("ORV_TEST_FAULT_ARGUMENT", "/updateStrategy=Normal");
            testing_support::ScopedVariable at("ORV_TEST_FAULT_AT", "1");
            code = run("Normal", installed->machine.program());
        }
        const std::string log = installed->machine.log("ORVupdater-Normal.log");
        EXPECT_THAT(log, HasSubstr(c.reason));
        if (c.code) {
            EXPECT_EQ(code, *c.code) << log;
            EXPECT_EQ(installed->files(), expectedInstall(launcherV1));
        } else {
            EXPECT_THAT(log, HasSubstr("Could not delete '" + (folder() / c.file).string() + "'"));
            EXPECT_TRUE(fs::exists(folder() / c.file)) << log;
        }
    }
}

TEST_F(EndToEnd, AStateFileThatCannotBeReadWhileAnInterruptedUpdateWaitsIsLeftAsItIs)
{
    // A run killed in its move leaves the journal and the state InProgress; a background run while
    // the launcher runs marks the update in progress for Ready to resolve, and its read of the
    // version file fails (an I/O error): what the file holds is unknown, so it is not rewritten.
    seedPrefetchedCopy();
    setenv("ORV_TEST_KILL_STRATEGY", "Normal", 1);
    setenv("ORV_TEST_KILL_AT_STEP", "file placed", 1);
    run("Normal", installed->machine.program());
    unsetenv("ORV_TEST_KILL_AT_STEP");
    unsetenv("ORV_TEST_KILL_STRATEGY");
    const fs::path version = installed->machine.downloadFolder() / "version.update.json";
    const std::string interrupted = testing_support::readFile(version);
    ASSERT_THAT(interrupted, HasSubstr("\"version\":\"2.0.0.0\""));
    int code = 0;
    {
        testing_support::ScopedVariable preload("LD_PRELOAD", ORV_FILE_FAULT_LIBRARY);
        testing_support::ScopedVariable file("ORV_TEST_FAULT_FILE", "version.update.json");
        testing_support::ScopedVariable argument("ORV_TEST_FAULT_ARGUMENT", "/updateStrategy=BackgroundNormal");
        testing_support::ScopedVariable at("ORV_TEST_FAULT_AT", "1");
        code = run("BackgroundNormal", copy(), {"/silent"});
    }
    const std::string log = installed->machine.log("ORVupdater-BackgroundNormal.log");
    EXPECT_EQ(code, 1) << log;
    EXPECT_EQ(testing_support::readFile(version), interrupted) << log;
    EXPECT_THAT(log,
                HasSubstr("Could not mark the interrupted update in the state files: Reading version file failed."));

    // The launcher's quit resolves the interrupted update, and its next start installs version 2.
    EXPECT_EQ(run("Ready", copy(), {"/disableUpdateMessageBox"}), 229)
        << installed->machine.log("ORVupdater-Ready.log");
    ASSERT_TRUE(installed->waitForUpdaters());
    EXPECT_EQ(installed->files(), expectedInstall(launcherV1)) << installed->machine.log("ORVupdater-Rollback.log");
    EXPECT_EQ(installed->nextStart(), (std::vector<int>{0, 1, 229}));
    EXPECT_EQ(installed->files(), expectedInstall(launcherV2)) << installed->machine.log("ORVupdater-Move.log");
}

struct CutCase {
    const char* name;
    /// The cut lies at `delta` bytes from the first `marker` after the first `after` (from the start
    /// when empty) in the record.
    const char* after;
    const char* marker;
    std::size_t delta;

    friend void PrintTo(const CutCase& cut, std::ostream* out) { *out << cut.name; }
};

class CutRecord : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutRecord, LetsTheUpdateGoOnDeletesNothingItListsAndIsReportedOnce)
{
    testing_support::UpdateServer server{ORV_TEST_SIGNING_KEY};
    const testing_support::SelfUpdateReleases releases = publishDroppingAFile(server);
    testing_support::InstalledLauncher installed(server, ORV_TEST_SIGNED_UPDATER_STRIPPED, releases.launcherV1,
                                                 releases.updaterV1, true);
    const fs::path folder = installed.machine.dataFolder;
    // The record as the updater writes it, with a kept copy that an earlier update could not delete.
    testing_support::writeFile(folder / "data" / "pack.bin.old", "pack 0");
    const std::string ini = (folder / "config" / "self-update.ini").string();
    ASSERT_TRUE(orv::updater_components::SelfUpdateSettingsFile(ini).edit([&](QSettings& settings) {
        orv::updater_components::writePendingDeletions(settings, "desktop-orv-launcher",
                                                       {{(folder / "data" / "pack.bin.old").string()}});
    }));
    const std::string record = testing_support::readFile(ini);
    const CutCase& cut = GetParam();
    const std::size_t anchor = record.find(cut.after);
    const std::size_t at = record.find(cut.marker, anchor) + cut.delta;
    ASSERT_NE(anchor, std::string::npos) << record;
    ASSERT_LT(at, record.size()) << record;
    testing_support::writeFile(ini, record.substr(0, at));

    EXPECT_EQ(installed.nextStart(), (std::vector<int>{0, 1, 229}))
        << record.substr(0, at) << installed.machine.log("ORVupdater-BackgroundPrefetch.log")
        << installed.machine.log("ORVupdater-BackgroundNormal.log") << installed.machine.log("ORVupdater-Move.log");
    // Version 2 whole; what the cut lists named stays, the live file a cut path names included.
    std::map<std::string, std::string> expected = releases.installOf(releases.launcherV2);
    expected["data/gone.bin"] = "dropped by 2";
    expected["data/pack.bin.old"] = "pack 0";
    const auto files = installed.files();
    EXPECT_TRUE(files == expected) << namesOf(files) << installed.machine.log("ORVupdater-Move.log");

    std::size_t reports = 0;
    for (const auto& request : server.server().requests()) {
        reports += request.path.find("/events") != std::string::npos &&
                   request.body.find("self_update_parsing_error") != std::string::npos;
    }
    EXPECT_EQ(reports, 1u);
    EXPECT_EQ(testing_support::readFile(ini + ".damaged"), record.substr(0, at));

    // The Move's record is whole and lists version 2.
    orv::updater_components::SelfUpdateRecord found = orv::updater_components::SelfUpdateRecord::Damaged;
    std::string version;
    std::vector<std::string> recorded;
    EXPECT_TRUE(orv::updater_components::SelfUpdateSettingsFile(ini).read(
        [&](QSettings& settings) {
            version = orv::updater_components::readMountPoint(settings, "desktop-orv-launcher").version;
            recorded = orv::updater_components::readUpdateFiles(settings, "desktop-orv-launcher");
        },
        &found));
    EXPECT_EQ(found, orv::updater_components::SelfUpdateRecord::Whole) << testing_support::readFile(ini);
    EXPECT_EQ(version, "2.0.0.0");
    EXPECT_EQ(recorded.size(), releases.launcherV2.files.size());
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, CutRecord,
    ::testing::Values(CutCase{"InsideTheDigest", "", "record-sha256=", 20},
                      CutCase{"AfterTheDigest", "", "[mount-point-desktop-orv-launcher]", 0},
                      CutCase{"InsideAVersion", "[mount-point-desktop-orv-launcher]", "version=", 10},
                      CutCase{"AfterAMountPointsChannel", "[mount-point-desktop-orv-updater]", "version=", 0},
                      CutCase{"AfterAMountPoint", "", "[update-files-desktop-orv-launcher]", 0},
                      CutCase{"InsideAPath", "", "gone.bin", 2},
                      CutCase{"BeforeAnArraysSize", "[update-files-desktop-orv-launcher]", "files\\size=", 0},
                      CutCase{"InsideAGroupsName", "", "[update-files-desktop-orv-updater]", 9},
                      CutCase{"AfterAFileList", "", "[mount-point-desktop-orv-updater]", 0},
                      CutCase{"AfterTheLastFileList", "", "[pending-deletions-", 0},
                      CutCase{"InsideAPendingPathNamingALiveFile", "", "pack.bin.old", 8},
                      CutCase{"BeforeThePendingArraysSize", "[pending-deletions-", "files\\size=", 0}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST_F(EndToEnd, AReadErrorAtAnyReadOfTheLauncherInTheMoveInstallsTheUpdateOrKeepsItsDownload)
{
    // Each open and each read of ORVlauncher.exe (the installed copy and the downloaded one) by the
    // Move, in turn, fails with EIO.
    const testing_support::TemporaryDirectory scratch("orv-accesses");
    const fs::path count = fs::path(scratch.path()) / "accesses.txt";
    const auto move = [&](long at) {
        installed.reset();
        installed = std::make_unique<testing_support::InstalledLauncher>(server, ORV_TEST_SIGNED_UPDATER_STRIPPED,
                                                                        launcherV1, updaterV1);
        seedPrefetchedCopy();
        seedDownload(launcherV2);
        testing_support::ScopedVariable preload("LD_PRELOAD", ORV_FILE_FAULT_LIBRARY);
        testing_support::ScopedVariable file("ORV_TEST_FAULT_FILE", "ORVlauncher.exe");
        testing_support::ScopedVariable argument("ORV_TEST_FAULT_ARGUMENT", "/updateStrategy=Move");
        testing_support::ScopedVariable countFile("ORV_TEST_FAULT_COUNT_FILE", count.c_str());
        testing_support::ScopedVariable failAt("ORV_TEST_FAULT_AT", std::to_string(at).c_str());
        EXPECT_EQ(run("Ready", copy(), {"/disableUpdateMessageBox"}), 229);
        EXPECT_TRUE(installed->waitForLog("ORVupdater-Move.log", "The updater exited (Move) with return code"));
        EXPECT_TRUE(installed->waitForUpdaters());
        return installed->machine.log("ORVupdater-Move.log");
    };
    ASSERT_THAT(move(0), HasSubstr("The updater exited (Move) with return code 0,"));
    const long accesses = std::stol(testing_support::readFile(count));
    long failures = 0;
    for (long at = 1; at <= accesses; ++at) {
        SCOPED_TRACE("access " + std::to_string(at) + " of " + std::to_string(accesses) + " fails");
        const std::string log = move(at);
        if (log.find("The updater exited (Move) with return code 0,") != std::string::npos) {
            EXPECT_EQ(installed->files(), expectedInstall(launcherV2));
            continue;
        }
        ++failures;
        EXPECT_EQ(installed->files(), expectedInstall(launcherV1)) << log;
        const fs::path downloaded = installed->machine.downloadFolder() / "desktop-orv-launcher" / "ORVlauncher.exe";
        // The pending update keeps its download: a copy that could not be read is no obsolete one.
        ASSERT_TRUE(fs::exists(downloaded)) << log;
        EXPECT_EQ(testing_support::readFile(downloaded), launcherV2.files.at("ORVlauncher.exe"));
    }
    EXPECT_GE(failures, 2) << accesses << " accesses";
}

} // namespace
