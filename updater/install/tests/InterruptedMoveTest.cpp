// updater/install/InterruptedMove.h: finishing or undoing a move that a kill interrupted.

#include "updater/install/InterruptedMove.h"

#include "updater/install/ComponentMover.h"
#include "updater/install/LinkPolicy.h"
#include "updater/install/MoveSteps.h"
#include "updater/install/SharingRetry.h"
#include "updater/install/UpdateRecording.h"
#include "testing/LinkRefusal.h"
#include "testing/updater/MoverTestSupport.h"
#include "testing/updater/UpdaterTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <stdexcept>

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
