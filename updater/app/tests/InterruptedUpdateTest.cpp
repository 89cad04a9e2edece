// The real updater program killed with SIGKILL while it installs an update of both components (at
// every step of the move and its commit, and at random points of moves and of the rollbacks that
// follow them), or with the power of its disk cut at the points where what is on the disk changes
// meaning, each time followed by the next start that the launcher really runs: the ending is always
// the whole of version 1 or the whole of version 2, byte for byte, recorded as such, with nothing of
// the move left behind.

#include "oslayer/files/FileAttributes.h"
#include "testing/FileContents.h"
#include "updater/install/SelfUpdateSettings.h"
#include "updater/install/UpdateStateFile.h"
#include "testing/updater/MoverTestSupport.h"
#include "testing/PowerCutVolume.h"
#include "testing/ScopedVariable.h"
#include "testing/ToolRunner.h"
#include "testing/UpdaterMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>

namespace {

namespace fs = std::filesystem;
using testing_support::ComponentRelease;

constexpr const char* launcherComponent = "desktop-orv-launcher";
constexpr const char* updaterComponent = "desktop-orv-updater";

class InterruptedUpdate : public ::testing::Test {
protected:
    InterruptedUpdate() : InterruptedUpdate(0) {}

    /// With `packs` more files that both versions of the launcher hold alike (a longer record).
    explicit InterruptedUpdate(int packs)
    {
        const std::string program = testing_support::readFile(ORV_TEST_SIGNED_UPDATER_STRIPPED);
        const std::string trustStore = testing_support::readFile(server.server().trustStorePath());
        // Version 2 changes, keeps, adds and drops files of the launcher, and changes and adds files
        // of the updater beside a program that stays the same.
        launcherV1 = {"1.0.0.0",
                      {{"ORVlauncher.exe", "launcher 1"}, {"data/pack.bin", "pack 1"}, {"data/old.bin", "gone in 2"}}};
        launcherV2 = {"2.0.0.0",
                      {{"ORVlauncher.exe", "launcher 2, a longer build"},
                       {"data/pack.bin", "pack 1"},
                       {"data/new.bin", "new in 2"},
                       {"data/more/deep.bin", "deep in 2"}}};
        for (int pack = 0; pack < packs; ++pack) {
            const std::string name = "data/packs/pack-" + std::to_string(pack) + ".bin";
            launcherV1.files[name] = launcherV2.files[name] = "pack " + std::to_string(pack);
        }
        updaterV1 = {"1.0.0.0",
                     {{"ORVupdater.exe", program},
                      {"resources/certificates.pem", trustStore},
                      {"resources/notes.txt", "notes 1"}}};
        updaterV2 = {"2.0.0.0",
                     {{"ORVupdater.exe", program},
                      {"resources/certificates.pem", trustStore},
                      {"resources/notes.txt", "notes 2"},
                      {"resources/extra.txt", "extra 2"}}};
        server.publish(launcherComponent, launcherV2);
        server.publish(updaterComponent, updaterV2);
        installed = std::make_unique<testing_support::InstalledLauncher>(server, ORV_TEST_SIGNED_UPDATER_STRIPPED,
                                                                      launcherV1, updaterV1);

        // The launcher's background runs have downloaded the update, which waits for its quit.
        const std::vector<int> codes = runs({"BackgroundPrefetch", "BackgroundNormal"});
        if (codes != std::vector<int>{0, 1}) {
            throw std::runtime_error("the update could not be downloaded: " + ::testing::PrintToString(codes) + "\n" +
                                     installed->machine.log("ORVupdater-BackgroundNormal.log"));
        }
        snapshot = installed->machine.machine.path() / "downloaded";
        fs::copy(folder(), snapshot, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        configNames = namesIn(folder() / "config");
    }

    ~InterruptedUpdate() override { killAt("", 0); }

    fs::path folder() const { return installed->machine.dataFolder; }

    /// The install as the snapshot holds it: version 1 with version 2 downloaded.
    void restore() const
    {
        fs::remove_all(folder());
        fs::copy(snapshot, folder(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    /// Arms the kill for the runs that follow: the N-th log line of the strategy's run.
    static void killAt(const std::string& strategy, long line)
    {
        if (strategy.empty()) {
            unsetenv("ORV_TEST_KILL_STRATEGY");
            unsetenv("ORV_TEST_KILL_AT_LINE");
            unsetenv("ORV_TEST_LINE_FILE");
            return;
        }
        setenv("ORV_TEST_KILL_STRATEGY", strategy.c_str(), 1);
        setenv("ORV_TEST_KILL_AT_LINE", std::to_string(line).c_str(), 1);
    }

    /// The launcher's runs of the strategies, one after the other, by the program it uses for each.
    std::vector<int> runs(const std::vector<std::string>& strategies)
    {
        std::vector<int> codes;
        for (const std::string& strategy : strategies) {
            const bool installedProgram = strategy == "BackgroundPrefetch";
            std::vector<std::string> arguments = testing_support::launcherOptions(folder(), strategy);
            arguments.push_back(strategy == "Ready" ? "/disableUpdateMessageBox" : "/silent");
            codes.push_back(installed->machine.run(
                arguments, installedProgram ? installed->machine.program() : installed->prefetchedProgram()));
        }
        EXPECT_TRUE(installed->waitForUpdaters());
        return codes;
    }

    /// The quit of the launcher with the update ready: Ready, and the Move it starts.
    void quitWithUpdateReady()
    {
        const std::vector<int> codes = runs({"Ready"});
        EXPECT_EQ(codes, std::vector<int>{229}) << installed->machine.log("ORVupdater-Ready.log");
    }

    /// The log lines of an uninterrupted run of the strategy, in the order of its crash points.
    std::vector<std::string> linesOf(const std::string& strategy, const std::function<void()>& action)
    {
        const fs::path file = installed->machine.machine.path() / "lines.txt";
        fs::remove(file);
        killAt(strategy, 0);
        setenv("ORV_TEST_LINE_FILE", file.c_str(), 1);
        action();
        killAt("", 0);
        return testing_support::readLines(file);
    }

    static std::set<std::string> namesIn(const fs::path& folder)
    {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            names.insert(entry.path().lexically_relative(folder).generic_string());
        }
        return names;
    }

    std::map<std::string, std::string> expectedFiles(const ComponentRelease& launcher,
                                                     const ComponentRelease& updater) const
    {
        std::map<std::string, std::string> files = launcher.files;
        files.insert(updater.files.begin(), updater.files.end());
        return files;
    }

    std::vector<std::string> recordedPaths(const ComponentRelease& release) const
    {
        std::vector<std::string> paths;
        for (const auto& [path, content] : release.files) {
            paths.push_back((folder() / path).string());
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    /// Whether the layer holds the file of the install read-only (the attribute Windows users and
    /// tools set).
    bool readOnly(const std::string& relative) const
    {
        const std::uint32_t attributes = oslayer::getFileAttributes((folder() / relative).string());
        return attributes != oslayer::INVALID_FILE_ATTRIBUTES && (attributes & oslayer::FILE_ATTRIBUTE_READONLY) != 0;
    }

    void makeReadOnly(const std::string& relative) const
    {
        ASSERT_TRUE(oslayer::setFileAttributes((folder() / relative).string(), oslayer::FILE_ATTRIBUTE_READONLY));
    }

    /// Checks that the install is whole: "1" or "2" for the version it is, "" after a failure.
    std::string checkWhole()
    {
        const auto files = installed->files();
        const bool one = files == expectedFiles(launcherV1, updaterV1);
        const bool two = files == expectedFiles(launcherV2, updaterV2);
        EXPECT_TRUE(one || two) << ::testing::PrintToString(namesIn(folder()));
        const ComponentRelease& launcher = two ? launcherV2 : launcherV1;
        const ComponentRelease& updater = two ? updaterV2 : updaterV1;

        const orv::updater_components::SelfUpdateSettingsFile record((folder() / "config" / "self-update.ini").string());
        EXPECT_TRUE(record.read([&](QSettings& settings) {
            for (const auto& [id, release] :
                 {std::pair{launcherComponent, &launcher}, std::pair{updaterComponent, &updater}}) {
                EXPECT_EQ(orv::updater_components::readMountPoint(settings, id).version, release->version) << id;
                auto recorded = orv::updater_components::readUpdateFiles(settings, id);
                std::sort(recorded.begin(), recorded.end());
                EXPECT_EQ(recorded, recordedPaths(*release)) << id;
            }
        }));
        // No temporary, lock or journal of a killed run stays in the folders the programs share.
        EXPECT_EQ(namesIn(folder() / "config"), configNames);
        const holvex::updater_metadata::UpdateStateFile state(installed->machine.downloadFolder().string());
        EXPECT_FALSE(state.exists());
        EXPECT_FALSE(fs::exists(state.inProgressMarkerPath()));
        return one ? "1" : two ? "2" : "";
    }

    testing_support::UpdateServer server{ORV_TEST_SIGNING_KEY};
    ComponentRelease launcherV1;
    ComponentRelease launcherV2;
    ComponentRelease updaterV1;
    ComponentRelease updaterV2;
    std::unique_ptr<testing_support::InstalledLauncher> installed;
    fs::path snapshot;
    std::set<std::string> configNames;
};

TEST_F(InterruptedUpdate, AMoveKilledAtAnyStepOfTheMoveOrTheCommitEndsWholeOnTheNextStart)
{
    // The program that version 2 replaces is read-only: an ending in version 1 has it so again.
    makeReadOnly("ORVlauncher.exe");
    const std::vector<std::string> lines = linesOf("Move", [&] { quitWithUpdateReady(); });
    ASSERT_EQ(checkWhole(), "2");
    const auto firstMove = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Moving files of the component:") != std::string::npos;
    });
    ASSERT_NE(firstMove, lines.end()) << ::testing::PrintToString(lines);
    const long first = static_cast<long>(firstMove - lines.begin()) + 1;
    const long last = static_cast<long>(lines.size());
    // The move of both components, their commit, the record and the clean-up lie between.
    ASSERT_GT(last - first, 40);

    std::map<std::string, int> endings;
    for (long line = first; line <= last; ++line) {
        SCOPED_TRACE("Move killed at line " + std::to_string(line) + ": " + lines[static_cast<std::size_t>(line - 1)]);
        restore();
        makeReadOnly("ORVlauncher.exe");
        killAt("Move", line);
        quitWithUpdateReady();
        killAt("", 0);
        const std::vector<int> codes = installed->nextStart();
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes[0], 0) << "BackgroundPrefetch\n" << installed->machine.log("ORVupdater-BackgroundPrefetch.log");
        const std::string ending = checkWhole();
        EXPECT_EQ(readOnly("ORVlauncher.exe"), ending == "1");
        ++endings[ending];
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    // Early kills are undone and late ones finished: both endings must have occurred.
    EXPECT_GT(endings["1"], 0);
    EXPECT_GT(endings["2"], 0);
}

TEST_F(InterruptedUpdate, MovesAndRollbacksKilledAtRandomPointsEndWholeOnTheNextStart)
{
    const std::vector<std::string> moveLines = linesOf("Move", [&] { quitWithUpdateReady(); });
    restore();
    // A rollback of a move killed half way, for the number of its lines.
    killAt("Move", static_cast<long>(moveLines.size()) / 2);
    quitWithUpdateReady();
    const std::vector<std::string> rollbackLines = linesOf("Rollback", [&] { installed->nextStart(); });
    ASSERT_EQ(checkWhole(), "1");
    ASSERT_GT(rollbackLines.size(), 10u);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto pick = [&](std::size_t count) {
        return std::uniform_int_distribution<long>(1, static_cast<long>(count))(random);
    };
    for (int point = 0; point < 50; ++point) {
        const long moveLine = pick(moveLines.size());
        // One point in three kills the rollback that follows a killed move as well.
        const bool killRollback = point % 3 == 2;
        const long rollbackLine = pick(rollbackLines.size());
        SCOPED_TRACE("Move killed at line " + std::to_string(moveLine) +
                     (killRollback ? ", Rollback at line " + std::to_string(rollbackLine) : std::string()));
        restore();
        killAt("Move", moveLine);
        quitWithUpdateReady();
        if (killRollback) {
            killAt("Rollback", rollbackLine);
            installed->nextStart();
        }
        killAt("", 0);
        const std::vector<int> codes = installed->nextStart();
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes[0], 0) << "BackgroundPrefetch\n" << installed->machine.log("ORVupdater-BackgroundPrefetch.log");
        checkWhole();
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
}

} // namespace

namespace {

TEST_F(InterruptedUpdate, AFolderInANewFilesPlaceFailsTheMoveAndRollbackNeedsNoServer)
{
    restore();
    testing_support::writeFile(folder() / "data/new.bin/notes.txt", "the player's notes");
    auto expected = expectedFiles(launcherV1, updaterV1);
    expected["data/new.bin/notes.txt"] = "the player's notes";

    quitWithUpdateReady();
    const std::string move = installed->machine.log("ORVupdater-Move.log");
    EXPECT_NE(move.find("Something other than a file stands in its place; it is left alone."), std::string::npos)
        << move;
    EXPECT_NE(move.find("The updater exited (Move) with return code -21"), std::string::npos) << move;
    EXPECT_EQ(installed->files(), expected);

    // The next start: the failed move waits to be rolled back, and the server is gone by the quit.
    EXPECT_EQ(runs({"BackgroundPrefetch", "BackgroundNormal"}), (std::vector<int>{0, 1}));
    server.failManifests(500);
    fs::remove(installed->machine.logs() / "ORVupdater-DisplayError.log");
    quitWithUpdateReady();
    const std::string rollback = installed->machine.log("ORVupdater-Rollback.log");
    EXPECT_NE(rollback.find("Updater strategy resolved 'Rollback'"), std::string::npos) << rollback;
    EXPECT_EQ(rollback.find("Displaying error"), std::string::npos) << rollback;
    EXPECT_FALSE(fs::exists(installed->machine.logs() / "ORVupdater-DisplayError.log"));
    EXPECT_EQ(installed->files(), expected);
    const holvex::updater_metadata::UpdateStateFile state(installed->machine.downloadFolder().string());
    EXPECT_FALSE(state.exists());
    EXPECT_FALSE(fs::exists(state.inProgressMarkerPath()));
}

TEST_F(InterruptedUpdate, ReadOnlyFilesAreUpdatedAndAFailedMoveMakesThemReadOnlyAgain)
{
    // A move that fails once the launcher's program was replaced (a folder stands where a new file
    // goes): undone, with the attribute back.
    restore();
    makeReadOnly("ORVlauncher.exe");
    makeReadOnly("resources/notes.txt");
    testing_support::writeFile(folder() / "data/new.bin/notes.txt", "the player's notes");
    auto expected = expectedFiles(launcherV1, updaterV1);
    expected["data/new.bin/notes.txt"] = "the player's notes";
    quitWithUpdateReady();
    const std::string failed = installed->machine.log("ORVupdater-Move.log");
    EXPECT_NE(failed.find("Restoring from before update: '" + (folder() / "ORVlauncher.exe.old").string()),
              std::string::npos)
        << failed;
    EXPECT_NE(failed.find("The updater exited (Move) with return code -21"), std::string::npos) << failed;
    EXPECT_EQ(installed->files(), expected);
    EXPECT_TRUE(readOnly("ORVlauncher.exe"));
    EXPECT_TRUE(readOnly("resources/notes.txt"));

    // The same install without the folder: both read-only files take version 2.
    restore();
    makeReadOnly("ORVlauncher.exe");
    makeReadOnly("resources/notes.txt");
    quitWithUpdateReady();
    const std::string moved = installed->machine.log("ORVupdater-Move.log");
    EXPECT_NE(moved.find("The updater exited (Move) with return code 0"), std::string::npos) << moved;
    EXPECT_EQ(checkWhole(), "2");
}

TEST_F(InterruptedUpdate, ACommitWhoseWriteFailedIsNeverUndoneOverAndTheNextStartEndsWhole)
{
    // The commit's bytes reach the journal, yet its write through to the disk fails; the undo that
    // follows stops after its first restore (the program dies there).
    restore();
    setenv("ORV_TEST_FAIL_WRITE", "{\"commit\":", 1);
    setenv("ORV_TEST_KILL_AT_STEP", "old copy restored", 1);
    killAt("Move", 0);
    quitWithUpdateReady();
    unsetenv("ORV_TEST_FAIL_WRITE");
    unsetenv("ORV_TEST_KILL_AT_STEP");
    killAt("", 0);
    const std::string move = installed->machine.log("ORVupdater-Move.log");
    EXPECT_NE(move.find("The move journal '" + (folder() / launcherComponent).string() +
                        ".move-journal' cannot be written."),
              std::string::npos)
        << move;
    // The undo stopped half way: the launcher's program is back, the updater's notes are not.
    EXPECT_EQ(testing_support::readFile(folder() / "ORVlauncher.exe"), launcherV1.files["ORVlauncher.exe"]);
    EXPECT_EQ(testing_support::readFile(folder() / "resources/notes.txt"), updaterV2.files["resources/notes.txt"]);

    const std::vector<int> codes = installed->nextStart();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes[0], 0) << installed->machine.log("ORVupdater-BackgroundPrefetch.log");
    EXPECT_EQ(checkWhole(), "1") << installed->machine.log("ORVupdater-Rollback.log");
}

TEST_F(InterruptedUpdate, EveryChangeOfAStepIsOnTheDiskBeforeTheJournalDescribingItGoes)
{
    // Without ordered metadata, a name changed in a folder is on the disk only once that folder
    // is flushed. Each run that removes a move journal is recorded: every change it made in the
    // install before must have been flushed by then.
    const fs::path install = fs::canonical(folder());
    // The changes not yet flushed when a journal was removed or, with `atEnd`, when the record
    // ended (the run was killed right after the step that counts on them).
    const auto unflushedAtJournalRemoval = [&](const fs::path& recorded, bool atEnd = false) {
        std::map<std::string, std::string> pending; // folder -> the change not yet flushed there
        std::vector<std::string> unflushed;
        int removals = 0;
        for (const std::string& line : testing_support::readLines(recorded)) {
            std::vector<std::string> fields;
            for (std::size_t start = 0; start <= line.size();) {
                const std::size_t tab = std::min(line.find('\t', start), line.size());
                fields.push_back(line.substr(start, tab - start));
                start = tab + 1;
            }
            if (fields[0] == "flush") {
                pending.erase(fields[1]);
                continue;
            }
            if (fields[0] == "sync") {
                pending.clear();
                continue;
            }
            const bool journal = fields[1].size() > 13 && fields[1].compare(fields[1].size() - 13, 13, ".move-journal") == 0;
            if (fields[0] == "unlink" && journal) {
                ++removals;
                for (const auto& [changedFolder, change] : pending) {
                    unflushed.push_back(change);
                }
                pending.clear();
                continue;
            }
            if (fields[0] == "rmdir") {
                // Gone with the folder: what changed in it counts no more, its removal does.
                pending.erase(fields[1]);
            }
            for (std::size_t index = 1; index < fields.size(); ++index) {
                const fs::path path = fields[index];
                const fs::path relative = path.lexically_relative(install);
                const std::string top = relative.empty() ? ".." : relative.begin()->string();
                if (journal || top == ".." || top == "logs" || top == "config" || top == "download" ||
                    top == "prefetch" || top == "locks") {
                    continue;
                }
                pending[path.parent_path().string()] = line;
            }
        }
        if (atEnd) {
            for (const auto& [changedFolder, change] : pending) {
                unflushed.push_back(change);
            }
        } else if (removals == 0) {
            unflushed.push_back("no move journal was removed");
        }
        return unflushed;
    };
    const fs::path recorded = installed->machine.machine.path() / "disk-order.txt";
    // Records the run of the strategy that the action starts.
    const auto record = [&](const std::string& strategy, const std::function<void()>& action, bool atEnd = false) {
        fs::remove(recorded);
        killAt(strategy, 0);
        setenv("ORV_TEST_DISK_ORDER_FILE", recorded.c_str(), 1);
        action();
        unsetenv("ORV_TEST_DISK_ORDER_FILE");
        killAt("", 0);
        return unflushedAtJournalRemoval(recorded, atEnd);
    };
    const auto moveKilledAt = [&](const char* step) {
        setenv("ORV_TEST_KILL_AT_STEP", step, 1);
        killAt("Move", 0);
        quitWithUpdateReady();
        unsetenv("ORV_TEST_KILL_AT_STEP");
        killAt("", 0);
    };

    {
        SCOPED_TRACE("a move, its commit, its record and its clean-up");
        restore();
        EXPECT_EQ(record("Move", [&] { quitWithUpdateReady(); }), std::vector<std::string>{});
        EXPECT_EQ(checkWhole(), "2");
    }
    {
        // The commit claims the moved files: their names are on the disk before it is written.
        SCOPED_TRACE("a move killed once its commit is written");
        restore();
        setenv("ORV_TEST_KILL_AT_STEP", "commit journaled", 1);
        EXPECT_EQ(record("Move", [&] { quitWithUpdateReady(); }, true), std::vector<std::string>{});
        unsetenv("ORV_TEST_KILL_AT_STEP");
    }
    {
        SCOPED_TRACE("a failed move undone at once");
        restore();
        testing_support::writeFile(folder() / "data/new.bin/notes.txt", "the player's notes");
        EXPECT_EQ(record("Move", [&] { quitWithUpdateReady(); }), std::vector<std::string>{});
        fs::remove_all(folder() / "data/new.bin");
    }
    {
        SCOPED_TRACE("an interrupted move finished by the next start");
        restore();
        moveKilledAt("commit journaled");
        EXPECT_EQ(record("Rollback", [&] { installed->nextStart(); }), std::vector<std::string>{});
        EXPECT_EQ(checkWhole(), "2");
    }
    {
        SCOPED_TRACE("an interrupted move undone by the next start");
        restore();
        moveKilledAt("moved files flushed");
        EXPECT_EQ(record("Rollback", [&] { installed->nextStart(); }), std::vector<std::string>{});
        EXPECT_EQ(checkWhole(), "1");
    }
}

TEST_F(InterruptedUpdate, APrefetchedUpdaterWhoseSha256DiffersIsNeverPublished)
{
    restore();
    const auto published = mover_test::tree(installed->machine.prefetchFolder());
    ComponentRelease updaterV3 = updaterV2;
    updaterV3.version = "3.0.0.0";
    updaterV3.files["ORVupdater.exe"] += std::string("\n# another build");
    // The MD5 digest matches the file; the signed SHA-256 value is another build's.
    server.publish(updaterComponent, updaterV3,
                   {{"ORVupdater.exe", testing_support::hexDigest("a third build", QCryptographicHash::Sha256)}});

    EXPECT_EQ(runs({"BackgroundPrefetch"}), std::vector<int>{236}); // -20
    EXPECT_EQ(mover_test::tree(installed->machine.prefetchFolder()), published);
    EXPECT_NE(installed->machine.log("ORVupdater-BackgroundPrefetch.log")
                  .find("of the prefetched copy does not match its SHA-256 value."),
              std::string::npos);
}

} // namespace

namespace {

/// Another program's hold over the files of the install during the Move that the quit starts
/// (test-build/NameHolder.h): each setting as the holder reads it, none when empty.
class HoldInTheMove {
public:
    HoldInTheMove(const fs::path& folder, const char* holdFor, const char* suffix = nullptr,
                  const char* fromStep = nullptr, const char* share = nullptr, const char* newOnly = nullptr)
        : names_("ORV_TEST_HOLD_NAMES", folder.c_str()), holdFor_("ORV_TEST_HOLD_MS", holdFor),
          suffix_("ORV_TEST_HOLD_SUFFIX", suffix), fromStep_("ORV_TEST_HOLD_FROM_STEP", fromStep),
          share_("ORV_TEST_HOLD_SHARE", share), newOnly_("ORV_TEST_HOLD_NEW_ONLY", newOnly),
          strategy_("ORV_TEST_KILL_STRATEGY", "Move")
    {
    }

private:
    testing_support::ScopedVariable names_;
    testing_support::ScopedVariable holdFor_;
    testing_support::ScopedVariable suffix_;
    testing_support::ScopedVariable fromStep_;
    testing_support::ScopedVariable share_;
    testing_support::ScopedVariable newOnly_;
    testing_support::ScopedVariable strategy_;
};

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}


TEST_F(InterruptedUpdate, AFileHeldThroughTwoRunsLeavesVersionOneWholeAndVersionTwoComesOnceItIsLetGo)
{
    // The player's game keeps the launcher's program open without sharing its deletion through the
    // quit and the next start.
    restore();
    const fs::path program = folder() / "ORVlauncher.exe";
    {
        mover_test::HeldFile game(program);
        quitWithUpdateReady();
        const std::string move = installed->machine.log("ORVupdater-Move.log");
        EXPECT_TRUE(has(move, "'" + program.string() + "' is in use by another program")) << move;
        EXPECT_TRUE(has(move, "The updater exited (Move) with return code -21")) << move;
        EXPECT_EQ(installed->files(), expectedFiles(launcherV1, updaterV1));

        // Nothing is left to undo: the next start ends whole, without a failed rollback.
        EXPECT_EQ(installed->nextStart(), (std::vector<int>{0, 1, 229}));
        const std::string rollback = installed->machine.log("ORVupdater-Rollback.log");
        EXPECT_TRUE(has(rollback, "Updater strategy resolved 'Rollback'")) << rollback;
        EXPECT_FALSE(has(rollback, "Displaying error")) << rollback;
        EXPECT_EQ(checkWhole(), "1");
    }
    EXPECT_EQ(installed->nextStart(), (std::vector<int>{0, 1, 229}));
    EXPECT_EQ(checkWhole(), "2") << installed->machine.log("ORVupdater-Move.log");
}

TEST_F(InterruptedUpdate, AScannerHoldingEachNewNameForThreeSecondsLeavesTheUpdateWholeAndRecorded)
{
    restore();
    {
        const HoldInTheMove scanner(folder(), "3000", nullptr, nullptr, nullptr, "1");
        quitWithUpdateReady();
    }
    const std::string move = installed->machine.log("ORVupdater-Move.log");
    // It held the kept copy and the journal, and the move waited for them.
    EXPECT_TRUE(has(move, "The test holds '" + (folder() / "ORVlauncher.exe.old").string() + "'.")) << move;
    EXPECT_TRUE(has(move, "The test holds '" + (folder() / launcherComponent).string() + ".move-journal'.")) << move;
    EXPECT_TRUE(has(move, "is in use by another program; trying again for a few seconds.")) << move;
    EXPECT_TRUE(has(move, "The updater exited (Move) with return code 0")) << move;
    EXPECT_EQ(checkWhole(), "2");
}

TEST_F(InterruptedUpdate, WhatTheUpdateCannotDeleteEndsItDoneAndTheNextStartDeletesIt)
{
    // A program holds, through the Move, the kept copy of the launcher's program (from when the
    // copy is made), or a file that version 2 drops (from before the quit).
    struct Case {
        const char* name;
        std::string left;
        std::string content; ///< what is left there: version 1's file
        std::function<void()> quitWhileHeld;
        std::string warning;
    };
    const std::string oldCopy = (folder() / "ORVlauncher.exe.old").string();
    const std::string dropped = (folder() / "data/old.bin").string();
    const Case cases[] = {
        {"the kept copy", oldCopy, launcherV1.files["ORVlauncher.exe"],
         [&] {
             const HoldInTheMove scanner(folder(), nullptr, "/ORVlauncher.exe.old");
             quitWithUpdateReady();
         },
         "Could not delete '" + oldCopy + "' after successful update."},
        {"a dropped file", dropped, launcherV1.files["data/old.bin"],
         [&] {
             mover_test::HeldFile editor(dropped);
             quitWithUpdateReady();
         },
         "Could not delete file: '" + dropped + "'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restore();
        c.quitWhileHeld();
        const std::string move = installed->machine.log("ORVupdater-Move.log");
        EXPECT_TRUE(has(move, c.warning)) << move;
        EXPECT_TRUE(has(move, "The updater exited (Move) with return code 0")) << move;
        EXPECT_FALSE(fs::exists(installed->machine.logs() / "ORVupdater-DisplayError.log"));
        EXPECT_EQ(testing_support::readFile(c.left), c.content);
        EXPECT_EQ(mover_test::pendingDeletions(folder(), launcherComponent), std::vector<std::string>{c.left});

        // The launcher's next start: nothing to update, and the file goes.
        EXPECT_EQ(installed->nextStart(), (std::vector<int>{0, 0}));
        EXPECT_EQ(checkWhole(), "2");
        EXPECT_EQ(mover_test::pendingDeletions(folder(), launcherComponent), std::vector<std::string>{});
    }
}

TEST_F(InterruptedUpdate, AReleaseOfBothComponentsEndsWholeWhenTheSecondJournalTakesNeitherTheCommitNorItsRemoval)
{
    // From the commit on, a program holds the updater component's journal without sharing writing
    // or deletion: its commit cannot be written nor the journal removed. The launcher's journal
    // carries the commit for both components and must outlive it.
    restore();
    const fs::path updaterJournal = folder() / (std::string(updaterComponent) + ".move-journal");
    {
        const HoldInTheMove holder(folder(), nullptr, "/desktop-orv-updater.move-journal", "moved files flushed", "1");
        quitWithUpdateReady();
    }
    const std::string move = installed->machine.log("ORVupdater-Move.log");
    EXPECT_TRUE(has(move, "The move journal '" + updaterJournal.string() + "' cannot be written.")) << move;
    EXPECT_TRUE(fs::exists(updaterJournal));
    EXPECT_TRUE(fs::exists(folder() / (std::string(launcherComponent) + ".move-journal")));

    // The next start finishes the update for both components from the launcher's commit.
    EXPECT_EQ(installed->nextStart(), (std::vector<int>{0, 1, 229}));
    EXPECT_EQ(checkWhole(), "2") << installed->machine.log("ORVupdater-Rollback.log");
    // And the updater keeps updating itself.
    EXPECT_EQ(installed->nextStart(), (std::vector<int>{0, 0}));
}

TEST_F(InterruptedUpdate, ALinkedFolderIsFollowedWithTheUsersRightsAndAnElevatedRunWaitsWithoutAnError)
{
    // The player moved the launcher's "data" folder to another drive and left a junction.
    const fs::path otherDrive = installed->machine.machine.path() / "other-drive";
    const auto linkData = [&] {
        restore();
        fs::remove_all(otherDrive);
        fs::create_directories(otherDrive);
        fs::rename(folder() / "data", otherDrive / "data");
        fs::create_directory_symlink(otherDrive / "data", folder() / "data");
    };
    // The files of the release in the install (the link itself not followed) and on the other drive.
    const auto split = [](const ComponentRelease& launcher, const ComponentRelease& updater) {
        std::map<std::string, std::string> install = launcher.files;
        install.insert(updater.files.begin(), updater.files.end());
        std::map<std::string, std::string> data;
        for (auto file = install.begin(); file != install.end();) {
            if (file->first.rfind("data/", 0) == 0) {
                data[file->first.substr(5)] = file->second;
                file = install.erase(file);
            } else {
                ++file;
            }
        }
        return std::pair{install, data};
    };
    {
        SCOPED_TRACE("elevated");
        linkData();
        ASSERT_EQ(testing_support::runTool({"processes", "elevated", "yes"}).exitCode, 0);
        fs::remove(installed->machine.logs() / "ORVupdater-DisplayError.log");
        quitWithUpdateReady();
        ASSERT_EQ(testing_support::runTool({"processes", "elevated", "no"}).exitCode, 0);
        const std::string move = installed->machine.log("ORVupdater-Move.log");
        EXPECT_TRUE(has(move, "'" + (folder() / "data").string() +
                                  "' in the install is a symbolic link or junction, which an elevated update does not "
                                  "follow"))
            << move;
        EXPECT_TRUE(has(move, "The updater exited (Move) with return code -31, Privilege de-elevation is needed."))
            << move;
        EXPECT_FALSE(fs::exists(installed->machine.logs() / "ORVupdater-DisplayError.log"));
        const auto [install, data] = split(launcherV1, updaterV1);
        EXPECT_EQ(installed->files(), install);
        EXPECT_EQ(mover_test::tree(otherDrive / "data"), data);
    }
    {
        SCOPED_TRACE("the user's rights");
        linkData();
        quitWithUpdateReady();
        const std::string move = installed->machine.log("ORVupdater-Move.log");
        EXPECT_TRUE(has(move, "The updater exited (Move) with return code 0")) << move;
        const auto [install, data] = split(launcherV2, updaterV2);
        EXPECT_EQ(installed->files(), install);
        EXPECT_EQ(mover_test::tree(otherDrive / "data"), data);
        EXPECT_TRUE(fs::is_symlink(folder() / "data"));
    }
}

} // namespace

namespace {

/// The same install, its data folder (the launcher with both components, its settings, downloads
/// and prefetched copy) on a volume whose power the test cuts: every write not on the disk by then
/// is lost, as when a machine's power goes off.
class PowerCutUpdate : public InterruptedUpdate {
protected:
    PowerCutUpdate()
    {
        // Version 1 installed, nothing downloaded yet: each ending starts from here, so that the
        // downloads themselves are written to the volume as they are in use.
        installedOnly = installed->machine.machine.path() / "installed";
        fs::create_directories(installedOnly);
        for (const auto& entry : fs::directory_iterator(snapshot)) {
            const std::string name = entry.path().filename().string();
            if (name != "download" && name != "prefetch" && name != "logs" && name != "locks") {
                fs::copy(entry.path(), installedOnly / name,
                         fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            }
        }
        fs::remove_all(folder());
        testing_support::PowerCutVolume::Options options;
        options.sizeBytes = 64u * 1024 * 1024;
        options.mountAt = folder();
        volume = std::make_unique<testing_support::PowerCutVolume>(options);
    }

    ~PowerCutUpdate() override { unsetenv("ORV_TEST_CUT_POWER"); }

    /// Version 1 on the volume, on its disk; then the launcher's background runs download version 2
    /// as they would.
    void installAndDownload()
    {
        for (const auto& entry : fs::directory_iterator(folder())) {
            if (entry.path().filename() != "lost+found") {
                fs::remove_all(entry.path());
            }
        }
        fs::copy(installedOnly, folder(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        volume->sync();
        ASSERT_EQ(runs({"BackgroundPrefetch", "BackgroundNormal"}), (std::vector<int>{0, 1}))
            << installed->machine.log("ORVupdater-BackgroundNormal.log");
    }

    /// After the cut: the machine starts again (the volume remounted as its next boot finds it)
    /// and the launcher's next start runs the updater.
    std::string nextStartAfterTheCut()
    {
        EXPECT_TRUE(installed->waitForUpdaters());
        volume->remount();
        const std::vector<int> codes = installed->nextStart();
        EXPECT_FALSE(codes.empty());
        if (!codes.empty()) {
            EXPECT_EQ(codes[0], 0) << "BackgroundPrefetch\n" << installed->machine.log("ORVupdater-BackgroundPrefetch.log");
        }
        // Files that a fresh boot finds on the disk, not what a cache may still hold.
        EXPECT_TRUE(installed->waitForUpdaters());
        volume->sync();
        volume->remount();
        return checkWhole();
    }

    fs::path installedOnly;
    std::unique_ptr<testing_support::PowerCutVolume> volume;
};

TEST_F(PowerCutUpdate, APowerCutAtAnyPointOfTheUpdateEndsWholeOnTheNextStart)
{
    // Each point, and what the next start must find: the update is committed from its first commit
    // record on, so from there on only version 2 may come back.
    struct Point {
        const char* name;
        const char* step; ///< of the Move; none: right after the download's run ended
    };
    const Point points[] = {
        {"after the downloads", nullptr},
        {"after the commit record", "commit journaled"},
        {"after the old copies were deleted", "old copies deleted"},
        {"after the record", "update recorded"},
    };
    for (const Point& point : points) {
        SCOPED_TRACE(point.name);
        installAndDownload();
        if (point.step == nullptr) {
            volume->cutPower();
        } else {
            setenv("ORV_TEST_CUT_POWER", folder().c_str(), 1);
            setenv("ORV_TEST_KILL_AT_STEP", point.step, 1);
            killAt("Move", 0);
            runs({"Ready"});
            unsetenv("ORV_TEST_KILL_AT_STEP");
            unsetenv("ORV_TEST_CUT_POWER");
            killAt("", 0);
        }
        EXPECT_EQ(nextStartAfterTheCut(), "2");
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
}

} // namespace

namespace {

/// An update whose record (about 6 KiB) is longer than a page of memory or a block of a disk.
class LongRecordUpdate : public InterruptedUpdate {
protected:
    LongRecordUpdate() : InterruptedUpdate(40) {}

    /// The installed files but the move's journals.
    std::map<std::string, std::string> installedFiles() const
    {
        auto files = installed->files();
        for (const char* id : {launcherComponent, updaterComponent}) {
            files.erase(std::string(id) + ".move-journal");
        }
        return files;
    }

    /// The files of an install in which the new version is in place and nothing was deleted: the
    /// launcher's files that version 2 dropped are still there.
    std::map<std::string, std::string> movedButNotCleanedUp() const
    {
        std::map<std::string, std::string> files = expectedFiles(launcherV2, updaterV2);
        files.insert(launcherV1.files.begin(), launcherV1.files.end());
        return files;
    }

    /// The config folder on a small volume of the kind with `bytesFree` free at the Move, as a full
    /// disk leaves it; what the Move ended with ("-21" or "0"), each ending checked: a failure leaves
    /// the old record byte for byte, the journals and every file, and the next start, with room
    /// again, records the update; a success has recorded it whole.
    std::string moveOnAFullVolume(testing_support::PowerCutVolume::Kind kind, std::uint64_t bytesFree)
    {
        restore();
        const fs::path config = folder() / "config";
        const fs::path staged = installed->machine.machine.path() / "config-staged";
        fs::remove_all(staged);
        fs::rename(config, staged);
        testing_support::PowerCutVolume::Options options;
        options.kind = kind;
        options.sizeBytes = kind == testing_support::PowerCutVolume::Kind::Tmpfs ? 1024u * 1024 : 4u * 1024 * 1024;
        options.mountAt = config;
        testing_support::PowerCutVolume volume(options);
        fs::remove_all(config / "lost+found");
        fs::copy(staged, config, fs::copy_options::recursive);
        volume.fillLeaving(bytesFree);
        const std::string recordBefore = testing_support::readFile(config / "self-update.ini");

        quitWithUpdateReady();
        const std::string move = installed->machine.log("ORVupdater-Move.log");
        std::string ending;
        if (move.find("The updater exited (Move) with return code -21") != std::string::npos) {
            ending = "-21";
            EXPECT_EQ(testing_support::readFile(config / "self-update.ini"), recordBefore);
            EXPECT_EQ(installedFiles(), movedButNotCleanedUp());
            EXPECT_TRUE(fs::exists(folder() / (std::string(launcherComponent) + ".move-journal")));
            volume.removeFiller();
            const std::vector<int> codes = installed->nextStart();
            EXPECT_FALSE(codes.empty() || codes[0] != 0)
                << installed->machine.log("ORVupdater-BackgroundPrefetch.log");
        } else {
            EXPECT_NE(move.find("The updater exited (Move) with return code 0"), std::string::npos) << move;
            ending = "0";
        }
        fs::remove(config / "filler");
        EXPECT_EQ(checkWhole(), "2");
        EXPECT_TRUE(installed->waitForUpdaters());
        fs::remove(config / "lost+found");
        return ending;
    }

    /// Every free size from none to 16 KiB in steps of 1 KiB.
    void everyFreeSize(testing_support::PowerCutVolume::Kind kind)
    {
        std::vector<std::string> endings;
        for (std::uint64_t bytesFree = 0; bytesFree <= 16u * 1024; bytesFree += 1024) {
            SCOPED_TRACE(std::to_string(bytesFree) + " bytes free");
            endings.push_back(moveOnAFullVolume(kind, bytesFree));
            if (::testing::Test::HasFailure()) {
                break;
            }
        }
        // No room fails, enough room records: the sizes cross from the one to the other.
        EXPECT_EQ(endings.front(), "-21") << ::testing::PrintToString(endings);
        EXPECT_EQ(endings.back(), "0") << ::testing::PrintToString(endings);
    }
};

TEST_F(LongRecordUpdate, AFullTmpfsAtTheRecordFailsTheMoveWholeAtEverySizeAndTheNextStartRecordsTheUpdate)
{
    everyFreeSize(testing_support::PowerCutVolume::Kind::Tmpfs);
}

TEST_F(LongRecordUpdate, AFullExt4VolumeAtTheRecordFailsTheMoveWholeAtEverySizeAndTheNextStartRecordsTheUpdate)
{
    // 4 MiB of ext4 has blocks of 1 KiB.
    everyFreeSize(testing_support::PowerCutVolume::Kind::Ext4);
}

TEST_F(LongRecordUpdate, AReadErrorAtAnyReadOfTheRecordDeletesNothingAndTheNextStartInstallsTheUpdate)
{
    // Each open and each read of self-update.ini by the Move, in turn, fails with EIO.
    const fs::path count = installed->machine.machine.path() / "accesses.txt";
    testing_support::ScopedVariable preload("LD_PRELOAD", ORV_FILE_FAULT_LIBRARY);
    testing_support::ScopedVariable file("ORV_TEST_FAULT_FILE", "self-update.ini");
    testing_support::ScopedVariable argument("ORV_TEST_FAULT_ARGUMENT", "/updateStrategy=Move");
    testing_support::ScopedVariable countFile("ORV_TEST_FAULT_COUNT_FILE", count.c_str());
    long accesses = 0;
    {
        testing_support::ScopedVariable failAt("ORV_TEST_FAULT_AT", "0");
        restore();
        quitWithUpdateReady();
        ASSERT_EQ(checkWhole(), "2");
        accesses = std::stol(testing_support::readFile(count));
    }
    long failures = 0;
    for (long at = 1; at <= accesses; ++at) {
        SCOPED_TRACE("access " + std::to_string(at) + " of " + std::to_string(accesses) + " fails");
        restore();
        {
            testing_support::ScopedVariable failAt("ORV_TEST_FAULT_AT", std::to_string(at).c_str());
            quitWithUpdateReady();
        }
        const std::string move = installed->machine.log("ORVupdater-Move.log");
        if (move.find("The updater exited (Move) with return code 0") != std::string::npos) {
            // An access the run did not need to read through (the layer's share check of the file
            // it replaces): the update is whole and recorded.
            EXPECT_EQ(checkWhole(), "2");
            continue;
        }
        ++failures;
        const auto files = installedFiles();
        EXPECT_TRUE(files == expectedFiles(launcherV1, updaterV1) || files == movedButNotCleanedUp())
            << ::testing::PrintToString(namesIn(folder()));
        {
            testing_support::ScopedVariable failAt("ORV_TEST_FAULT_AT", nullptr);
            const std::vector<int> codes = installed->nextStart();
            EXPECT_FALSE(codes.empty() || codes[0] != 0) << installed->machine.log("ORVupdater-BackgroundPrefetch.log");
        }
        EXPECT_EQ(checkWhole(), "2");
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    // Every read of the record's bytes fails the run: where the move is set up (one read for both
    // components, which the run keeps while the file stays as it was), and the read and read-back of
    // the record, of an open and two reads each.
    EXPECT_GE(failures, 9) << accesses << " accesses";
}

} // namespace
