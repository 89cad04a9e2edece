// updater/install/InterruptedMove.h: finishing or undoing a move that a kill interrupted.

#include "updater/install/InterruptedMove.h"

#include "updater/install/ComponentMover.h"
#include "updater/install/LinkPolicy.h"
#include "updater/install/CrashPointObserver.h"
#include "updater/install/SharingRetry.h"
#include "updater/install/UpdateRecording.h"
#include "testing/BuildTree.h"
#include "testing/LinkRefusal.h"
#include "testing/Polling.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryDirectory.h"
#include "testing/ToolRunner.h"
#include "testing/updater/MoverTestSupport.h"
#include "testing/updater/UpdaterTestSupport.h"
#include "updater/install/tests/ComponentMoverFixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

#include <sys/wait.h>

namespace {

using namespace orv::updater_components;
using holvex::updater_shared::launcherComponentId;
using holvex::updater_shared::updaterComponentId;
using mover_test::ComponentFixture;
using mover_test::tree;
namespace fs = std::filesystem;

/// The launcher's and the updater's components, each in a folder of its own, version 1 installed
/// and version 2 downloaded into one download folder; version 2 of the updater adds a file.
class InterruptedMoveTest : public updater_test::UpdaterTest {
protected:
    InterruptedMoveTest()
    {
        fs::rename(updater.download / updaterComponentId, launcher.download / updaterComponentId);
        options.setClientUpdatePath(launcher.install.string());
        options.setRedistUpdatePath(updater.install.string());
        setLinksFollowed(false);
        // A file held throughout is given a short wait, so that the test does not wait the updater's.
        setSharingRetryLimit(std::chrono::milliseconds(200));
    }
    ~InterruptedMoveTest() override
    {
        setMoveStepObserver({});
        setSharingRetryLimit();
        setLinksFollowed(std::nullopt);
    }

    /// Moves both components and ends as a killed Move would: with the commit in the launcher's
    /// journal only when `committed` (the updater's journal took none).
    void moveBothAndDie(bool committed)
    {
        std::vector<std::unique_ptr<ComponentMover>> movers;
        for (ComponentFixture* fixture : {&launcher, &updater}) {
            movers.push_back(std::make_unique<ComponentMover>(configuration, fixture->component));
            ASSERT_TRUE(movers.back()->collectDownloadedFiles());
            ASSERT_EQ(movers.back()->moveComponent(fixture->component->downloadedFiles), ComponentMoverResult::Success);
        }
        if (committed) {
            const auto record = updateRecordOf(
                {{launcherComponentId, launcher.component}, {updaterComponentId, updater.component}}, selfUpdate);
            ASSERT_TRUE(record);
            ASSERT_EQ(movers.front()->commit(*record), AppendOutcome::Written);
        }
    }

    fs::path journalOf(const ComponentFixture& fixture) const
    {
        return fixture.install / (fixture.component->id + ".move-journal");
    }

    ComponentFixture launcher{scratch / "launcher", mover_test::fiveFiles(), launcherComponentId};
    ComponentFixture updater{scratch / "updater",
                             {{"ORVupdater.exe", std::string("updater 1"), "updater 2"},
                              {"resources/added.txt", std::nullopt, "added in 2"}},
                             updaterComponentId};
    SelfUpdateSettingsFile selfUpdate{path("self-update.ini")};
    holvex::commandline::CmdlineOptions options{std::vector<std::string>{}};
    UpdaterConfiguration configuration{launcher.download.string(), path("prefetch"), options};
};

TEST_F(InterruptedMoveTest, AComponentThatCannotBeUndoneWholeLeavesTheOthersUndone)
{
    // A program opened the launcher's new file and holds it: that component cannot be undone
    // whole. The updater's, after it, still is, and only the launcher's journal waits.
    moveBothAndDie(false);
    auto held = std::make_unique<mover_test::HeldFile>(launcher.install / "data/resources.pak");

    EXPECT_FALSE(resolveInterruptedMove(configuration, selfUpdate));
    EXPECT_EQ(tree(updater.install), updater.before());
    EXPECT_FALSE(fs::exists(journalOf(updater)));
    EXPECT_TRUE(fs::exists(journalOf(launcher)));

    held.reset();
    EXPECT_TRUE(resolveInterruptedMove(configuration, selfUpdate)) << capture.dump();
    EXPECT_EQ(tree(launcher.install), launcher.before());
    EXPECT_EQ(tree(updater.install), updater.before());
}

// A step inside the install as written but behind a link (a folder of the install moved to another
// drive): a process that refuses links, as an elevated next start does, has the layer refuse it, so
// the component is not whole and its journal waits; nothing changes where the link leads. With the
// user's own rights the link is followed and the step undone.
TEST_F(InterruptedMoveTest, AStepBehindALinkIsRefusedWhereLinksAreNotFollowedAndItsJournalWaits)
{
    const fs::path elsewhere = scratch / "elsewhere";
    updater_test::write(elsewhere / "victim.txt", "update");
    updater_test::write(elsewhere / "victim.txt.old", "before");
    fs::create_directory_symlink(elsewhere, launcher.install / "linked");
    const std::string step = (launcher.install / "linked/victim.txt").string();
    updater_test::write(journalOf(launcher), R"({"phase":"moving","replacedFiles":[")" + step + R"("]})");

    const auto resolveRefusingLinks = [&] {
        testing_support::refuseLinksInThisProcess();
        std::_Exit(resolveInterruptedMove(configuration, selfUpdate) ? 1 : 0);
    };
    EXPECT_EXIT(resolveRefusingLinks(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(tree(elsewhere), (std::map<std::string, std::string>{{"victim.txt", "update"},
                                                                   {"victim.txt.old", "before"}}));
    EXPECT_TRUE(fs::exists(journalOf(launcher)));

    setLinksFollowed(true);
    EXPECT_TRUE(resolveInterruptedMove(configuration, selfUpdate)) << capture.dump();
    EXPECT_EQ(tree(elsewhere), (std::map<std::string, std::string>{{"victim.txt", "before"}}));
    EXPECT_FALSE(fs::exists(journalOf(launcher)));
}

TEST_F(InterruptedMoveTest, AStartKilledAtItsFirstJournalRemovalIsFinishedForEveryComponentByTheNext)
{
    // Only the launcher's journal took the commit. The next start finishes both components and is
    // killed as it removes the first journal; the start after it must still finish both.
    moveBothAndDie(true);
    setMoveStepObserver([](const char* step) {
        if (std::string(step) == "journal removed") {
            throw std::runtime_error("killed");
        }
    });
    EXPECT_THROW(resolveInterruptedMove(configuration, selfUpdate), std::runtime_error);
    setMoveStepObserver({});

    EXPECT_TRUE(resolveInterruptedMove(configuration, selfUpdate)) << capture.dump();
    EXPECT_EQ(tree(launcher.install), launcher.after());
    EXPECT_EQ(tree(updater.install), updater.after());
    EXPECT_TRUE(existingMoveJournals(options).empty());
}

TEST_F(InterruptedMoveTest, AKeptCopyAnEarlierFormCommitCannotDeleteIsLeftForALaterRun)
{
    // A journal of the earlier form: committed, its record already written, the kept copy of the
    // launcher's program still there and held by a program.
    const std::string program = (launcher.install / "ORVlauncher.exe").string();
    fs::rename(program, program + ".old");
    updater_test::write(program, "launcher v2 with more bytes");
    updater_test::write(journalOf(launcher), R"({"phase":"committing","replacedFiles":[")" + program + R"("]})");
    std::vector<std::string> files;
    for (const auto& file : launcher.component->files) {
        files.push_back((launcher.install / file->path).string());
    }
    ASSERT_TRUE(selfUpdate.edit([&](QSettings& settings) { writeUpdateFiles(settings, launcherComponentId, files); }));
    const auto pending = [&] {
        std::vector<PendingDeletion> entries;
        EXPECT_TRUE(selfUpdate.read(
            [&](QSettings& settings) { entries = readPendingDeletions(settings, launcherComponentId); }));
        return entries;
    };
    {
        mover_test::HeldFile scanner(program + ".old");
        EXPECT_TRUE(resolveInterruptedMove(configuration, selfUpdate)) << capture.dump();
        EXPECT_FALSE(fs::exists(journalOf(launcher)));
        EXPECT_TRUE(fs::exists(program + ".old"));
        EXPECT_EQ(pending(), (std::vector<PendingDeletion>{{program + ".old", false}}));
    }
    removePendingDeletions(configuration, selfUpdate);
    EXPECT_FALSE(fs::exists(program + ".old"));
    EXPECT_EQ(pending(), std::vector<PendingDeletion>{});
}

} // namespace

// The same, for a single mover's move left behind at a chosen point.
namespace {

using namespace mover_fixture;
using mover_test::FileVersions;

class InterruptedMoverTest : public ComponentMoverTest {};

/// Adds to version 2 of the component, downloaded, a file that version 1 did not have.
void addDownloadedFile(ComponentFixture& component, const std::string& path, const std::string& content)
{
    updater_test::write(component.download / component.component->id / path, content);
    auto added = std::make_shared<holvex::updater_shared::UpdatableFile>(*component.component->files[0]);
    added->path = path;
    added->sha256 = mover_test::digest(content, QCryptographicHash::Sha256);
    added->hash = mover_test::digest(content, QCryptographicHash::Md5);
    component.component->files.push_back(added);
}

TEST_F(InterruptedMoverTest, AMoveLeftUnfinishedIsUndoneUntilCommittedAndFinishedAfter)
{
    for (const bool committed : {false, true}) {
        SCOPED_TRACE(committed ? "committed" : "not committed");
        fs::remove_all(scratch / "run");
        ComponentFixture current(scratch / "run", mover_test::fiveFiles());
        // One file more than version 1 had, which an undo must take away again.
        addDownloadedFile(current, "added.dll", "added in 2");
        const mover_test::RunConfiguration run(current, path("prefetch"));
        {
            ComponentMover mover(run.configuration, current.component);
            ASSERT_TRUE(mover.collectDownloadedFiles());
            ASSERT_EQ(mover.moveComponent(current.component->downloadedFiles), ComponentMoverResult::Success);
            if (committed) {
                mover.commit(updateRecordOf({{current.component->id, current.component}}, selfUpdate).value());
            }
            // The run ends here, as a killed one would.
        }
        EXPECT_FALSE(existingMoveJournals(run.options).empty());

        EXPECT_TRUE(resolveInterruptedMove(run.configuration, selfUpdate));
        auto after = current.after();
        after["added.dll"] = "added in 2";
        EXPECT_EQ(tree(current.install), committed ? after : current.before());
        EXPECT_TRUE(existingMoveJournals(run.options).empty());
        EXPECT_EQ(recordedVersion(current.component->id), committed ? "2.0.0.0" : "");
    }
}

TEST_F(InterruptedMoverTest, ADamagedJournalStopsTheMoveAndTouchesNothing)
{
    // A record whose checksum fails, followed by a whole one: damage, not a torn end.
    const std::string bad = "2 00000000 {}\n16 0a1b2c3d {\"added\":\"/x\"}\n";
    for (const std::string& text :
         {std::string("{\"phase\":\"moving\",\"replacedFiles\":[\"/x\""),
          std::string("{\"phase\":\"later\",\"replacedFiles\":[]}"),
          std::string("{\"phase\":\"moving\",\"replacedFiles\":[7]}"), bad}) {
        SCOPED_TRACE(text);
        updater_test::write(journal(), text);
        EXPECT_FALSE(resolveInterruptedMove(configuration, selfUpdate));
        ComponentMover mover(configuration, fixture.component);
        EXPECT_EQ(mover.moveComponent(fixture.component->files), ComponentMoverResult::MoveFailed);
        auto expected = fixture.before();
        expected["desktop-orv-launcher.move-journal"] = text;
        EXPECT_EQ(tree(fixture.install), expected);
        const auto errors = lines(Poco::Message::PRIO_ERROR);
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
            return line.rfind("The move journal '" + journal().string() + "' is damaged.", 0) == 0;
        })) << capture.dump();
    }
}

TEST_F(InterruptedMoverTest, AJournalNeverLeadsOutsideTheInstallFolder)
{
    // A journal naming files elsewhere (through "..", also after a folder whose name holds a
    // backslash, or an absolute path) with ".old" copies beside them: undoing it must touch none of
    // them.
    updater_test::write(scratch / "victim.txt", "victim");
    updater_test::write(scratch / "victim.txt.old", "planted");
    fs::create_directories(fixture.install / "a\\b");
    const std::string text = "{\"phase\":\"moving\",\"replacedFiles\":[\"" + installed("../victim.txt") + "\",\"" +
                             installed("a\\\\b/../../victim.txt") + "\",\"" + path("victim.txt") + "\"]}";
    updater_test::write(journal(), text);

    EXPECT_TRUE(resolveInterruptedMove(configuration, selfUpdate));
    EXPECT_EQ(updater_test::content(scratch / "victim.txt"), "victim");
    EXPECT_EQ(updater_test::content(scratch / "victim.txt.old"), "planted");
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_TRUE(contains(lines(Poco::Message::PRIO_WARNING),
                         "Ignoring '" + installed("../victim.txt") +
                             "' of the move journal: it is outside the install folder."));
}

TEST_F(InterruptedMoverTest, ACommitRecordNamingAnotherFolderIsRefusedAndTouchesNothing)
{
    // A hostile journal in the install folder, committed, whose record names a folder elsewhere: the
    // finish would delete the "old" files there and record whatever version it says.
    const fs::path elsewhere = scratch / "elsewhere";
    updater_test::write(elsewhere / "victim.dll", "victim");
    struct Case {
        const char* name;
        std::string installPath;
        std::string previousFile;
    };
    updater_test::write(fixture.install.string() + "2/victim.dll", "victim");
    const Case cases[] = {
        {"another install folder", elsewhere.string(), (elsewhere / "victim.dll").string()},
        {"a file outside the folder", fixture.install.string(), installed("../elsewhere/victim.dll")},
        {"another component's folder", fixture.install.string() + "/../elsewhere", (elsewhere / "victim.dll").string()},
        // Each of the next two passes every check but one.
        {"another install folder, with paths in this one", elsewhere.string(), installed("Qt5Core.dll")},
        {"a file in a folder whose name begins like the install's", fixture.install.string(),
         fixture.install.string() + "2/victim.dll"},
    };
    for (const Case& hostile : cases) {
        SCOPED_TRACE(hostile.name);
        fs::remove(journal());
        RecordedComponent component;
        component.id = fixture.component->id;
        component.installPath = hostile.installPath;
        component.version = "9.9.9.9";
        component.channel = "master";
        component.previousFiles = {hostile.previousFile};
        component.changed = true;
        ASSERT_EQ(MoveJournal(fixture.install.string(), fixture.component->id).appendCommit({component}),
                  AppendOutcome::Written);

        EXPECT_FALSE(resolveInterruptedMove(configuration, selfUpdate));
        EXPECT_EQ(updater_test::content(elsewhere / "victim.dll"), "victim");
        EXPECT_EQ(updater_test::content(fixture.install.string() + "2/victim.dll"), "victim");
        EXPECT_EQ(recordedVersion(fixture.component->id), "");
        EXPECT_TRUE(fs::exists(journal()));
        EXPECT_EQ(tree(fixture.install).size(), fixture.before().size() + 1) << "the install and its journal";
    }
}

TEST_F(InterruptedMoverTest, AKeptCopyThatStillCarriesTheReadOnlyAttributeIsUndone)
{
    // What an earlier version of the move left: the read-only program kept under a second name that
    // carries the attribute too, its replacement refused, the journal saying so.
    const fs::path program = fixture.install / "ORVlauncher.exe";
    ASSERT_TRUE(oslayer::setFileAttributes(program.string(), oslayer::FILE_ATTRIBUTE_READONLY));
    fs::create_hard_link(program, fixture.install / "ORVlauncher.exe.old");
    MoveJournal(fixture.install.string(), fixture.component->id)
        .appendReplaced({program.string(), program.string() + ".old"});

    EXPECT_TRUE(resolveInterruptedMove(configuration, selfUpdate)) << capture.dump();
    EXPECT_EQ(tree(fixture.install), fixture.before());
    EXPECT_EQ(oslayer::getFileAttributes(program.string()), oslayer::FILE_ATTRIBUTE_READONLY);
}

TEST_F(InterruptedMoverTest, AnUndoRestoresEveryFileItCanAndTheNextStartFinishesIt)
{
    // The third file fails its check; meanwhile a program has opened the second file's new
    // version and keeps it. The undo restores every other file, keeps its journal for what is
    // left, and the next start, once the file is let go, finishes it.
    setSharingRetryLimit(std::chrono::milliseconds(300));
    fixture.component->files[2]->sha256 = std::string(64, 'a');
    std::unique_ptr<mover_test::HeldFile> held;
    {
        ComponentMover mover(configuration, fixture.component);
        ASSERT_TRUE(mover.collectDownloadedFiles());
        QObject::connect(&mover, &ComponentMover::bytesUpdated, [&](std::uint64_t) {
            if (!held && fs::exists(fixture.install / "data/resources.pak.old")) {
                held = std::make_unique<mover_test::HeldFile>(fixture.install / "data/resources.pak");
            }
        });
        EXPECT_EQ(mover.moveComponent(fixture.component->downloadedFiles), ComponentMoverResult::VerificationFailed);
        ASSERT_TRUE(held);
        EXPECT_FALSE(mover.undo());
    }
    auto halfWay = fixture.before();
    halfWay["data/resources.pak"] = "resources v2";
    halfWay["data/resources.pak.old"] = "resources v1";
    halfWay["desktop-orv-launcher.move-journal"] = updater_test::content(journal());
    EXPECT_EQ(tree(fixture.install), halfWay);
    EXPECT_TRUE(contains(lines(Poco::Message::PRIO_INFORMATION),
                         "Restoring from before update: '" + installed("ORVlauncher.exe.old") + "'."));

    // Still held at the next start: nothing more can be done, and it says so.
    EXPECT_FALSE(resolveInterruptedMove(configuration, selfUpdate));
    EXPECT_EQ(tree(fixture.install), halfWay);
    held.reset();
    EXPECT_TRUE(resolveInterruptedMove(configuration, selfUpdate)) << capture.dump();
    EXPECT_EQ(tree(fixture.install), fixture.before());
}

/// Runs the child test (of this program, disabled so that only this runs it) once for each look at
/// the file in turn, with the file-fault library failing that look; ORV_TEST_LOOK_FAULT_AT counts
/// the looks from the step the child chooses. The child's extra variable is set when given. Ends
/// once the child says "No look failed.".
void eachLookFails(const std::string& childTest, const char* file, const char* variable = nullptr)
{
    const testing_support::TemporaryDirectory children{"orv-failed-looks"};
    for (int at = 1; at <= 40; ++at) {
        SCOPED_TRACE(std::string(file) + ", look " + std::to_string(at));
        pid_t child = -1;
        {
            const testing_support::ScopedVariable preload("LD_PRELOAD", ORV_FILE_FAULT_LIBRARY);
            const testing_support::ScopedVariable call("ORV_TEST_FAULT_CALL", "stat");
            const testing_support::ScopedVariable name("ORV_TEST_FAULT_FILE", file);
            const testing_support::ScopedVariable count("ORV_TEST_FAULT_COUNT_FILE", children.file("looks").c_str());
            const testing_support::ScopedVariable look("ORV_TEST_LOOK_FAULT_AT", std::to_string(at).c_str());
            const testing_support::ScopedVariable extra(variable != nullptr ? variable : "ORV_TEST_LOOK_UNUSED", "1");
            child = testing_support::spawnRedirected(
                "/proc/self/exe", {"--gtest_filter=InterruptedMoverTest." + childTest, "--gtest_also_run_disabled_tests"},
                "/dev/null", children.file("out"), children.file("err"));
        }
        ASSERT_GT(child, 0);
        int status = 0;
        const bool ended = testing_support::waitUntil([&] { return ::waitpid(child, &status, WNOHANG) != 0; },
                                                      std::chrono::seconds(60));
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        const std::string out =
            updater_test::content(children.file("out")) + updater_test::content(children.file("err"));
        ASSERT_TRUE(ended) << out;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        ASSERT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
        if (out.find("No look failed.") != std::string::npos) {
            return;
        }
        fs::remove(children.file("looks"));
    }
    ADD_FAILURE() << "more than 40 looks at " << file;
}

/// The looks the child has made at the faulted file so far.
long looksSoFar()
{
    long count = 0;
    std::ifstream(std::getenv("ORV_TEST_FAULT_COUNT_FILE")) >> count;
    return count;
}

// Run by the test below in a child with the file-fault library preloaded (looks at the file it
// names fail): a move left unfinished (committed when ORV_TEST_LOOK_COMMITTED is set), then
// resolved while the look that ORV_TEST_LOOK_FAULT_AT counts from the resolve's start fails.
// Whatever that look was for, the resolve either leaves the install whole without its journal or
// says it did not, keeping the journal for the next start.
TEST_F(InterruptedMoverTest, DISABLED_ResolvedWhileALookFails)
{
    const bool committed = std::getenv("ORV_TEST_LOOK_COMMITTED") != nullptr;
    // A file more than version 1 had, in a folder of its own, which an undo must take away again.
    addDownloadedFile(fixture, "added/added.dll", "added in 2");
    {
        ComponentMover mover(configuration, fixture.component);
        ASSERT_TRUE(mover.collectDownloadedFiles());
        ASSERT_EQ(mover.moveComponent(fixture.component->downloadedFiles), ComponentMoverResult::Success);
        if (committed) {
            ASSERT_EQ(mover.commit(updateRecordOf({{fixture.component->id, fixture.component}}, selfUpdate).value()),
                      AppendOutcome::Written);
        }
        // The run ends here, as a killed one would.
    }
    const long failing = looksSoFar() + std::atol(std::getenv("ORV_TEST_LOOK_FAULT_AT"));
    const bool resolved = [&] {
        testing_support::ScopedVariable failAt("ORV_TEST_FAULT_AT", std::to_string(failing).c_str());
        return resolveInterruptedMove(configuration, selfUpdate);
    }();
    if (looksSoFar() < failing) {
        std::cout << "No look failed.\n";
    }
    if (!resolved) {
        ASSERT_TRUE(fs::exists(journal())) << capture.dump();
        EXPECT_TRUE(resolveInterruptedMove(configuration, selfUpdate)) << capture.dump();
    }
    if (committed) {
        // A kept copy the finish could not delete is listed for a later run, which deletes it.
        removePendingDeletions(configuration, selfUpdate);
    }
    auto after = fixture.after();
    after["added/added.dll"] = "added in 2";
    EXPECT_EQ(tree(fixture.install), committed ? after : fixture.before()) << capture.dump();
    EXPECT_EQ(fs::exists(fixture.install / "added"), committed) << "the folder the move created\n" << capture.dump();
    EXPECT_EQ(recordedVersion(fixture.component->id), committed ? "2.0.0.0" : "");
}

TEST_F(InterruptedMoverTest, ALookThatFailsIsNeverTakenForNothingThereByAnUndoOrAFinish)
{
    // Each look, in turn, at the journal, a kept copy, an added file and a created folder fails
    // with an input/output error, in an undo and in a finish.
    for (const char* file : {"desktop-orv-launcher.move-journal", "ORVlauncher.exe.old", "added.dll", "added"}) {
        for (const char* committed : {static_cast<const char*>(nullptr), "ORV_TEST_LOOK_COMMITTED"}) {
            SCOPED_TRACE(committed != nullptr ? "finish" : "undo");
            eachLookFails("DISABLED_ResolvedWhileALookFails", file, committed);
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

// Run by the test below in a child with the file-fault library preloaded: a kept copy listed for
// deletion by a later run, deleted by one while the look that ORV_TEST_LOOK_FAULT_AT counts from
// there fails. The copy is either gone or still listed, and the next run deletes it.
TEST_F(InterruptedMoverTest, DISABLED_PendingDeletionRemovedWhileALookFails)
{
    std::vector<std::string> files;
    for (const auto& file : fixture.component->files) {
        files.push_back(installed(file->path));
    }
    ASSERT_TRUE(selfUpdate.edit([&](QSettings& settings) { writeUpdateFiles(settings, fixture.component->id, files); }));
    const std::string kept = installed("ORVlauncher.exe.old");
    updater_test::write(kept, "launcher v1");
    ASSERT_TRUE(addPendingDeletions(selfUpdate, {{fixture.component->id, {kept}}}, LeftFile::KeptCopy));
    const long failing = looksSoFar() + std::atol(std::getenv("ORV_TEST_LOOK_FAULT_AT"));
    {
        testing_support::ScopedVariable failAt("ORV_TEST_FAULT_AT", std::to_string(failing).c_str());
        removePendingDeletions(configuration, selfUpdate);
    }
    if (looksSoFar() < failing) {
        std::cout << "No look failed.\n";
    }
    const auto pending = [&] {
        std::vector<PendingDeletion> entries;
        EXPECT_TRUE(selfUpdate.read(
            [&](QSettings& settings) { entries = readPendingDeletions(settings, fixture.component->id); }));
        return entries;
    };
    if (fs::exists(kept)) {
        EXPECT_EQ(pending(), (std::vector<PendingDeletion>{{kept, false}})) << capture.dump();
        removePendingDeletions(configuration, selfUpdate);
    }
    EXPECT_FALSE(fs::exists(kept)) << capture.dump();
    EXPECT_EQ(pending(), std::vector<PendingDeletion>{});
}

TEST_F(InterruptedMoverTest, ALookThatFailsNeverTakesAFileListedForDeletionOffTheList)
{
    eachLookFails("DISABLED_PendingDeletionRemovedWhileALookFails", "ORVlauncher.exe.old");
}

} // namespace
