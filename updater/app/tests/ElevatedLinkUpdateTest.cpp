// The real updater program run elevated while the launcher's folder, or the folder above it, is a
// link to another folder (there from the start, or swapped in while the Move runs): the run ends
// with -31 and the tree the link leads to stays as it was, name for name and byte for byte; the
// next run with the user's own rights finishes or undoes what was left, and follows the link.

#include "updater/install/SelfUpdateSettings.h"

#include "testing/ToolRunner.h"
#include "testing/UpdaterMachine.h"
#include "testing/updater/MoverTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <tuple>

namespace {

namespace fs = std::filesystem;

/// What a tree holds, each file by its size and a digest of its bytes (a failure's message stays
/// readable with programs in the tree), and each folder.
std::map<std::string, std::string> tree(const fs::path& folder)
{
    std::map<std::string, std::string> entries = mover_test::tree(folder);
    for (auto& [path, content] : entries) {
        content = std::to_string(content.size()) + " bytes, " + std::to_string(std::hash<std::string>()(content));
    }
    if (fs::exists(folder)) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_directory() && !entry.is_symlink()) {
                entries[entry.path().lexically_relative(folder).generic_string() + "/"] = "a folder";
            }
        }
    }
    return entries;
}
using testing_support::ComponentRelease;

constexpr const char* launcherOfTheRelease = "desktop-orv-launcher";
constexpr const char* updaterOfTheRelease = "desktop-orv-updater";
/// The exit status of -31, "Privilege de-elevation is needed.".
constexpr int deelevationNeededStatus = 256 - 31;
/// The last line of a Move that ended so.
constexpr const char* refusedMoveLine =
    "The updater exited (Move) with return code -31, Privilege de-elevation is needed.";

void seedElevated(bool elevated)
{
    ASSERT_EQ(testing_support::runTool({"processes", "elevated", elevated ? "yes" : "no"}).exitCode, 0);
}

/// Version 1 of both components installed, version 2 of the launcher (which changes
/// "data/pack.bin", adds "data/new.bin" and drops "data/old.bin") downloaded by the launcher's
/// background runs and waiting for its quit.
class ElevatedLinkUpdate : public ::testing::Test {
protected:
    ElevatedLinkUpdate()
    {
        releases.useUpdater(testing_support::readFile(ORV_TEST_SIGNED_UPDATER_STRIPPED),
                            testing_support::readFile(server.server().trustStorePath()));
        releases.launcherV1.files["data/old.bin"] = "gone in 2";
        releases.launcherV2.files["data/pack.bin"] = "pack 2";
        server.publish(launcherOfTheRelease, releases.launcherV2);
        server.publish(updaterOfTheRelease, releases.updaterV2);
        installed = std::make_unique<testing_support::InstalledLauncher>(server, ORV_TEST_SIGNED_UPDATER_STRIPPED,
                                                                      releases.launcherV1, releases.updaterV1);
        if (run("BackgroundPrefetch", installed->machine.program()).exitCode != 0 ||
            run("BackgroundNormal", installed->prefetchedProgram()).exitCode != 1) {
            throw std::runtime_error("the update could not be downloaded:\n" +
                                     installed->machine.log("ORVupdater-BackgroundNormal.log"));
        }
        downloaded = installed->machine.machine.path() / "downloaded";
        fs::copy(folder(), downloaded, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    ~ElevatedLinkUpdate() override
    {
        for (const char* name :
             {"ORV_TEST_KILL_STRATEGY", "ORV_TEST_PAUSE_AT_STEP", "ORV_TEST_PAUSE_FILE", "ORV_TEST_FAIL_WRITE"}) {
            unsetenv(name);
        }
        seedElevated(false);
    }

    fs::path folder() const { return installed->machine.dataFolder; }

    /// Which folder becomes the link: the launcher's own folder (the install folder of both
    /// components and the data folder), or the folder above it.
    struct Level {
        const char* name;
        std::function<fs::path(const fs::path&)> linked;
    };
    const std::vector<Level> levels = {
        {"the install folder", [](const fs::path& install) { return install; }},
        {"the folder above it", [](const fs::path& install) { return install.parent_path(); }},
    };

    /// A run of the strategy as the launcher starts it, by the program given.
    testing_support::ToolResult run(const std::string& strategy, const fs::path& program) const
    {
        std::vector<std::string> arguments = testing_support::launcherOptions(folder(), strategy);
        arguments.push_back(strategy == "Ready" ? "/disableUpdateMessageBox" : "/silent");
        return testing_support::runProgram(program.string(), arguments);
    }

    /// Moves the folder to `real` and leaves a link to `target` in its place, where `target` holds a
    /// copy of everything the folder holds now.
    static void swapForLink(const fs::path& folder, const fs::path& real, const fs::path& target)
    {
        fs::create_directories(target.parent_path());
        fs::copy(folder, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::create_directories(real.parent_path());
        fs::rename(folder, real);
        fs::create_directory_symlink(target, folder);
    }

    /// The launcher's folder as the snapshot holds it; the folder the level links, where it goes
    /// meanwhile, and where its link leads, the last two empty.
    std::tuple<fs::path, fs::path, fs::path> restore(const fs::path& snapshot, const Level& level) const
    {
        fs::remove_all(folder());
        fs::copy(snapshot, folder(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const fs::path linked = level.linked(folder());
        const fs::path real = installed->machine.machine.path() / "real" / linked.filename();
        const fs::path target = installed->machine.machine.path() / "elsewhere" / linked.filename();
        fs::remove_all(real.parent_path());
        fs::remove_all(target.parent_path());
        return {linked, real, target};
    }

    /// The link gone and the folder back where it was.
    static void putBack(const fs::path& folder, const fs::path& real)
    {
        fs::remove(folder);
        fs::rename(real, folder);
    }

    /// The launcher's quit with the update ready while elevated: its Move pauses at the step, the
    /// level is swapped for a link meanwhile (and the launcher's folder where it leads changed, when
    /// asked), and the run goes on to its end.
    struct Swapped {
        fs::path linked;
        fs::path real;
        fs::path target;
        /// What the link leads to, as it was when the run went on.
        std::map<std::string, std::string> before;
    };
    Swapped moveWithALinkSwappedIn(const Level& level, const char* step,
                                   const std::function<void(const fs::path& folderThere)>& changeThere = {}) const
    {
        const auto [linked, real, target] = restore(downloaded, level);
        const fs::path pause = installed->machine.machine.path() / "pause";
        setenv("ORV_TEST_KILL_STRATEGY", "Move", 1);
        setenv("ORV_TEST_PAUSE_AT_STEP", step, 1);
        setenv("ORV_TEST_PAUSE_FILE", pause.c_str(), 1);
        seedElevated(true);
        EXPECT_EQ(run("Ready", installed->prefetchedProgram()).exitCode, 229);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(pause) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(fs::exists(pause)) << installed->machine.log("ORVupdater-Move.log");
        swapForLink(linked, real, target);
        if (changeThere) {
            changeThere(target / folder().lexically_relative(linked));
        }
        Swapped swapped{linked, real, target, tree(target)};
        fs::remove(pause);
        EXPECT_TRUE(installed->waitForUpdaters());
        unsetenv("ORV_TEST_KILL_STRATEGY");
        seedElevated(false);
        return swapped;
    }

    /// Checks what the Move refused after the swap leaves: the tree where the link led as it was
    /// when the run went on and, with the folder put back, a next start with the user's rights that
    /// ends the install whole in the version given. The refused Move's log.
    std::string checkEndedAfterTheSwap(const Swapped& swapped, const char* ending)
    {
        EXPECT_EQ(tree(swapped.target), swapped.before);
        putBack(swapped.linked, swapped.real);
        std::string move = installed->machine.log("ORVupdater-Move.log");
        const std::vector<int> codes = installed->nextStart();
        EXPECT_FALSE(codes.empty());
        EXPECT_EQ(whole(), ending) << ::testing::PrintToString(codes) << "\n"
                                   << installed->machine.log("ORVupdater-Rollback.log");
        return move;
    }

    /// "1" or "2" for the version the install is, whole and recorded as such; "" otherwise.
    std::string whole() const
    {
        for (const auto& [version, launcher] : {std::pair{"1", &releases.launcherV1}, {"2", &releases.launcherV2}}) {
            if (installed->files() != releases.installOf(*launcher)) {
                continue;
            }
            std::string recorded;
            const orv::updater_components::SelfUpdateSettingsFile record(
                (folder() / "config" / "self-update.ini").string());
            record.read([&](QSettings& settings) {
                recorded = orv::updater_components::readMountPoint(settings, launcherOfTheRelease).version;
            });
            return recorded == launcher->version ? version : "";
        }
        return "";
    }

    testing_support::UpdateServer server{ORV_TEST_SIGNING_KEY};
    testing_support::SelfUpdateReleases releases;
    std::unique_ptr<testing_support::InstalledLauncher> installed;
    /// The launcher's folder with the update downloaded, as each swap starts from.
    fs::path downloaded;
};

TEST_F(ElevatedLinkUpdate, AnElevatedRunThroughALinkedInstallFolderWritesNothingAndWaitsForTheUsersRights)
{
    // What the record and the pending deletions name, there for a clean-up to delete: a file of
    // version 1 that version 2 drops, and a kept copy of an earlier update.
    testing_support::writeFile(folder() / "ORVlauncher.exe.old", "kept copy");
    ASSERT_TRUE(orv::updater_components::SelfUpdateSettingsFile((folder() / "config" / "self-update.ini").string())
                    .edit([&](QSettings& settings) {
                        orv::updater_components::writePendingDeletions(
                            settings, launcherOfTheRelease,
                            {{(folder() / "data/old.bin").string(), true}, {(folder() / "ORVlauncher.exe.old").string()}});
                    }));
    const fs::path snapshot = installed->machine.machine.path() / "snapshot";
    fs::copy(folder(), snapshot, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    for (const Level& level : levels) {
        SCOPED_TRACE(level.name);
        const auto [linked, real, target] = restore(snapshot, level);
        swapForLink(linked, real, target);
        const auto before = tree(target);

        seedElevated(true);
        const testing_support::ToolResult elevated = run("Normal", installed->prefetchedProgram());
        EXPECT_EQ(elevated.exitCode, deelevationNeededStatus) << elevated.err;
        EXPECT_NE(elevated.err.find("'" + linked.string() + "' on the way to '"), std::string::npos) << elevated.err;
        EXPECT_NE(elevated.err.find("is a symbolic link or junction, which an elevated update does not follow. "
                                    "Nothing is written; the update waits for a run with the user's own rights."),
                  std::string::npos)
            << elevated.err;
        // Nothing written (not even a log file), moved or deleted where the link leads.
        EXPECT_EQ(tree(target), before);

        // With the user's own rights the link is followed: the update is made there.
        seedElevated(false);
        const testing_support::ToolResult user = run("Normal", installed->prefetchedProgram());
        EXPECT_EQ(user.exitCode, 0) << installed->machine.log("ORVupdater-Normal.log");
        std::map<std::string, std::string> updated = releases.installOf(releases.launcherV2);
        EXPECT_EQ(installed->files(), updated);
        EXPECT_TRUE(fs::is_symlink(linked));
        putBack(linked, real);
    }
}

TEST_F(ElevatedLinkUpdate, ALinkSwappedInWhileAnElevatedMoveRunsIsRefusedAndTheUsersRunEndsItWhole)
{
    // After the run's looks and before the movers' own; in the middle of the move, where the layer
    // refuses what the run tries; and after the commit, where the record and the clean-up are.
    const struct {
        const char* step;
        const char* ending;
    } points[] = {{"marked in progress", "1"}, {"replacement journaled", "1"}, {"old copies deleted", "2"}};
    for (const Level& level : levels) {
        for (const auto& point : points) {
            SCOPED_TRACE(std::string(level.name) + ", at " + point.step);
            // What the refused run left, the next start with the user's rights finishes or undoes.
            const std::string move = checkEndedAfterTheSwap(moveWithALinkSwappedIn(level, point.step), point.ending);
            EXPECT_NE(move.find(refusedMoveLine), std::string::npos) << move;
        }
    }
}

TEST_F(ElevatedLinkUpdate, AnElevatedRunOpensItsLogFileAgainThroughNoLinkSwappedInSinceItsCheck)
{
    // The write of the first line after the swap fails, as on a full disk: the log file is closed,
    // and the next line opens it again by its path, which now leads through the link.
    const std::string failedLine = "Moving files of the component:";
    for (const Level& level : levels) {
        SCOPED_TRACE(level.name);
        setenv("ORV_TEST_FAIL_WRITE", failedLine.c_str(), 1);
        const Swapped swapped = moveWithALinkSwappedIn(level, "marked in progress");
        unsetenv("ORV_TEST_FAIL_WRITE");

        const std::string move = checkEndedAfterTheSwap(swapped, "1");
        // The lines up to the failed write are in the file the run opened before the swap; none
        // after it reached a file.
        const std::size_t failed = move.find(failedLine);
        ASSERT_NE(failed, std::string::npos) << move;
        EXPECT_EQ(move.find('\n', failed), move.size() - 1) << move;
    }
}

TEST_F(ElevatedLinkUpdate, AnElevatedRunMakesNoConfigFolderThroughALinkSwappedInSinceItsCheck)
{
    // Where the link leads, the launcher's folder has no config folder: the record's write after
    // the commit would make it there.
    for (const Level& level : levels) {
        SCOPED_TRACE(level.name);
        const Swapped swapped = moveWithALinkSwappedIn(level, "old copies deleted",
                                                       [](const fs::path& there) { fs::remove_all(there / "config"); });
        const std::string move = checkEndedAfterTheSwap(swapped, "2");
        EXPECT_NE(move.find(refusedMoveLine), std::string::npos) << move;
    }
}

TEST_F(ElevatedLinkUpdate, AnElevatedNextStartLeavesAMoveThroughALinkedDataFolderWholeForTheUsersRun)
{
    // The player moved the launcher's data folder to another drive and left a link. A Move with the
    // user's own rights follows it and is killed before the commit (the next start undoes the
    // update: elevated, the journal stays for the part behind the link) or right after it (the next
    // start finishes it: elevated, what it cannot delete there is listed for a later run).
    const fs::path otherDrive = installed->machine.machine.path() / "other-drive";
    const struct {
        const char* killedAt;
        const char* ending;
    } points[] = {{"moved files flushed", "1"}, {"commit journaled", "2"}};
    for (const auto& point : points) {
        SCOPED_TRACE(std::string("killed at ") + point.killedAt);
        restore(downloaded, levels.front());
        fs::remove_all(otherDrive);
        fs::create_directories(otherDrive);
        fs::rename(folder() / "data", otherDrive / "data");
        fs::create_directory_symlink(otherDrive / "data", folder() / "data");
        setenv("ORV_TEST_KILL_STRATEGY", "Move", 1);
        setenv("ORV_TEST_KILL_AT_STEP", point.killedAt, 1);
        EXPECT_EQ(run("Ready", installed->prefetchedProgram()).exitCode, 229);
        EXPECT_TRUE(installed->waitForUpdaters());
        unsetenv("ORV_TEST_KILL_STRATEGY");
        unsetenv("ORV_TEST_KILL_AT_STEP");
        const std::string journal = tree(folder())["desktop-orv-launcher.move-journal"];
        ASSERT_FALSE(journal.empty());
        const auto data = tree(otherDrive);

        // Elevated, the next start changes nothing behind the link, keeps the journal of the part
        // it could not resolve, and waits for a run with the user's own rights.
        seedElevated(true);
        const std::vector<int> elevated = installed->nextStart();
        seedElevated(false);
        const std::string rollback = installed->machine.log("ORVupdater-Rollback.log");
        EXPECT_NE(rollback.find("No error is displayed: Privilege de-elevation is needed."), std::string::npos)
            << ::testing::PrintToString(elevated) << "\n" << rollback;
        EXPECT_EQ(tree(otherDrive), data);
        if (std::string(point.ending) == "1") {
            EXPECT_EQ(tree(folder())["desktop-orv-launcher.move-journal"], journal);
        } else {
            // The update is recorded; the kept copy and the dropped file behind the link are listed
            // for a later run to delete.
            auto pending = mover_test::pendingDeletions(folder(), launcherOfTheRelease);
            std::sort(pending.begin(), pending.end());
            EXPECT_EQ(pending, (std::vector<std::string>{(folder() / "data/old.bin").string(),
                                                         (folder() / "data/pack.bin.old").string()}));
        }

        // With the user's own rights the link is followed: the update ends whole.
        const std::vector<int> user = installed->nextStart();
        EXPECT_TRUE(fs::is_symlink(folder() / "data"));
        putBack(folder() / "data", otherDrive / "data");
        EXPECT_EQ(whole(), point.ending) << ::testing::PrintToString(user) << "\n"
                                         << installed->machine.log("ORVupdater-Rollback.log");
    }
}

} // namespace
