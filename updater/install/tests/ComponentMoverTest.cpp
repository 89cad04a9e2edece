// updater/install/ComponentMover.h: moving a component's downloaded files into place with a journal,
// committing, undoing and cleaning up after it.

#include "updater/install/ComponentMover.h"

#include "updater/install/tests/ComponentMoverFixture.h"

#include "foundation/ScopedAction.h"
#include "oslayer/files/FileAttributes.h"
#include "oslayer/machine/FlushSeed.h"
#include "oslayer/seeds/DiskSeeds.h"
#include "updater/install/InterruptedMove.h"
#include "updater/install/LinkPolicy.h"
#include "updater/install/SharingRetry.h"
#include "updater/install/UpdateTransaction.h"
#include "updater/install/SelfUpdateSettings.h"
#include "updater/install/UpdateRecording.h"
#include "testing/PowerCutVolume.h"
#include "testing/updater/MoverTestSupport.h"
#include "testing/updater/UpdaterTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

namespace {

using namespace orv::updater_components;
using namespace mover_fixture;
using mover_test::ComponentFixture;
using mover_test::FileVersions;
using mover_test::tree;
namespace fs = std::filesystem;


TEST_F(ComponentMoverTest, MovesVersionTwoOverVersionOneAndRecordsIt)
{
    // The earlier update recorded version 1 and a file that version 2 no longer has, an uninstaller
    // file and a file outside the install folder (neither of which is ever deleted).
    updater_test::write(fixture.install / "obsolete.dll", "old");
    updater_test::write(fixture.install / "unins000.dat", "uninstaller");
    updater_test::write(scratch / "elsewhere.txt", "not ours");
    const auto settings = openSelfUpdateSettings(QString::fromStdString(path("self-update.ini")));
    settings->beginGroup(updateFilesGroup(fixture.component->id));
    settings->beginWriteArray("files");
    int index = 0;
    for (const std::string& old : {installed("ORVlauncher.exe"), installed("obsolete.dll"), installed("unins000.dat"),
                                   path("elsewhere.txt"), installed("data/../../elsewhere.txt")}) {
        settings->setArrayIndex(index++);
        settings->setValue("path", QString::fromStdString(old));
    }
    settings->endArray();
    settings->endGroup();
    settings->sync();

    ComponentMover mover(configuration, fixture.component);
    std::vector<std::uint64_t> progress;
    QObject::connect(&mover, &ComponentMover::bytesUpdated, [&](std::uint64_t bytes) { progress.push_back(bytes); });

    ASSERT_TRUE(mover.collectDownloadedFiles());
    EXPECT_EQ(fixture.component->downloadedFiles.size(), 5u);
    ASSERT_EQ(moveAndFinish(mover), ComponentMoverResult::Success);
    EXPECT_TRUE(recordUpdate(configuration, {{fixture.component->id, fixture.component}}, selfUpdate));

    auto expected = fixture.after();
    expected["unins000.dat"] = "uninstaller";
    EXPECT_EQ(tree(fixture.install), expected);
    EXPECT_FALSE(fs::exists(fixture.download / fixture.component->id));
    EXPECT_EQ(updater_test::content(scratch / "elsewhere.txt"), "not ours");
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{27, 39, 44, 55, 62}));

    std::vector<std::string> recorded;
    for (const FileVersions& file : fixture.files) {
        recorded.push_back(installed(file.path));
    }
    EXPECT_EQ(recordedFiles(fixture.component->id), recorded);
    std::string channel;
    ASSERT_TRUE(selfUpdate.read([&](QSettings& read) { channel = readMountPoint(read, fixture.component->id).channel; }));
    EXPECT_EQ(channel, "master");
    EXPECT_EQ(recordedVersion(fixture.component->id), "2.0.0.0");
    const auto debug = lines(Poco::Message::PRIO_DEBUG);
    EXPECT_TRUE(contains(debug, "Skipping '" + installed("unins000.dat") + "'. Reason: file is blacklisted."));
    EXPECT_TRUE(contains(debug, "Skipping '" + path("elsewhere.txt") +
                                    "'. Reason: file is outside the component's install folder."));
    EXPECT_TRUE(contains(lines(Poco::Message::PRIO_INFORMATION),
                         "Moving files complete for component 'desktop-orv-launcher', total 5 files moved"));
}

TEST_F(ComponentMoverTest, BadDigestOnTheThirdFileRestoresTheFirstTwo)
{
    fixture.component->files[2]->sha256 = std::string(64, 'a');
    ComponentMover mover(configuration, fixture.component);
    ASSERT_TRUE(mover.collectDownloadedFiles());

    EXPECT_EQ(moveAndFinish(mover), ComponentMoverResult::VerificationFailed);
    EXPECT_EQ(tree(fixture.install), fixture.before());
    // The copy that failed is gone so that the next run downloads it again; the later ones stay.
    EXPECT_EQ(tree(fixture.download / fixture.component->id),
              (std::map<std::string, std::string>{{"launcher-language.json", "{\"v\":2}"},
                                                  {"libcrypto-3.dll", fixture.files[3].after}}));
    const std::string third = (fixture.download / fixture.component->id / "Qt5Core.dll").string();
    EXPECT_TRUE(contains(lines(Poco::Message::PRIO_ERROR), "File '" + third + "' failed verification."));
    const auto information = lines(Poco::Message::PRIO_INFORMATION);
    EXPECT_TRUE(contains(information, "Restoring from before update: '" + installed("ORVlauncher.exe.old") + "'."));
    EXPECT_TRUE(contains(information, "Restoring from before update: '" + installed("data/resources.pak.old") + "'."));
    EXPECT_TRUE(contains(information, "Finished undoing update of component: 'desktop-orv-launcher'."));
    EXPECT_TRUE(contains(lines(Poco::Message::PRIO_WARNING),
                         "Updater failed moving files for component 'desktop-orv-launcher'."));
}

TEST_F(ComponentMoverTest, FailuresOfOneFileUndoTheMoveWithTheirReason)
{
    struct Case {
        const char* name;
        std::function<void(ComponentFixture&)> arrange;
        ComponentMoverResult result;
        std::string errorStart;
    };
    const std::string source = (fixture.download / fixture.component->id / "Qt5Core.dll").string();
    const std::string target = installed("Qt5Core.dll");
    const std::vector<Case> cases{
        {"downloaded copy vanished", [&](ComponentFixture&) { fs::remove(source); }, ComponentMoverResult::MoveFailed,
         "Could not move file '" + source + "' to '" + target + "'. The downloaded file is no regular file."},
        {"downloaded copy is a link",
         [&](ComponentFixture&) {
             fs::remove(source);
             fs::create_symlink(scratch / "secret", source);
             updater_test::write(scratch / "secret", "qt v2");
         },
         ComponentMoverResult::MoveFailed,
         "Could not move file '" + source + "' to '" + target + "'. The downloaded file is no regular file."},
        {"path leaves the folder", [&](ComponentFixture& f) { f.component->files[2]->path = "../Qt5Core.dll"; },
         ComponentMoverResult::MoveFailed, "Could not move file '"},
        {"component with links",
         [&](ComponentFixture& f) {
             auto link = std::make_shared<holvex::updater_shared::UpdatableSymlink>();
             link->path = "launcher-language.json";
             link->target = "ORVlauncher.exe";
             f.component->symlinks.push_back(link);
         },
         ComponentMoverResult::SymlinkFailed, "Not implemented, holvex::file_system::CreateSymlink"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(scratch);
        capture.clear();
        ComponentFixture current(scratch, mover_test::fiveFiles());
        c.arrange(current);
        ComponentMover mover(configuration, current.component);
        EXPECT_EQ(mover.moveComponent(current.component->files), c.result);
        EXPECT_EQ(tree(current.install), current.before());
        EXPECT_TRUE(mover.undo());
        const auto errors = lines(Poco::Message::PRIO_ERROR);
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                                [&](const std::string& line) { return line.rfind(c.errorStart, 0) == 0; }))
            << capture.dump();
    }
}

TEST_F(ComponentMoverTest, AFailedMoveRemovesTheFilesItAdded)
{
    ComponentFixture fresh(scratch / "fresh", {{"new.dll", std::nullopt, "new"}, {"a.dll", std::string("a1"), "a2"}});
    fresh.component->files[1]->sha256 = "0";
    UpdaterConfiguration freshConfiguration(fresh.download.string(), path("prefetch"), options);
    ComponentMover mover(freshConfiguration, fresh.component);
    ASSERT_TRUE(mover.collectDownloadedFiles());
    ASSERT_EQ(mover.moveComponent(fresh.component->downloadedFiles), ComponentMoverResult::VerificationFailed);
    EXPECT_EQ(tree(fresh.install), (std::map<std::string, std::string>{{"a.dll", "a1"}}));
}

TEST_F(ComponentMoverTest, AFolderWhereAFileGoesIsLeftAloneAndTheMoveUndone)
{
    fs::remove(fixture.install / "Qt5Core.dll");
    updater_test::write(fixture.install / "Qt5Core.dll" / "notes.txt", "the user's");
    ComponentMover mover(configuration, fixture.component);
    ASSERT_TRUE(mover.collectDownloadedFiles());

    EXPECT_EQ(mover.moveComponent(fixture.component->downloadedFiles), ComponentMoverResult::MoveFailed);
    auto expected = fixture.before();
    expected.erase("Qt5Core.dll");
    expected["Qt5Core.dll/notes.txt"] = "the user's";
    EXPECT_EQ(tree(fixture.install), expected);
    const std::string source = (fixture.download / fixture.component->id / "Qt5Core.dll").string();
    EXPECT_TRUE(contains(lines(Poco::Message::PRIO_ERROR),
                         "Could not move file '" + source + "' to '" + installed("Qt5Core.dll") +
                             "'. Something other than a file stands in its place; it is left alone."));
}

TEST_F(ComponentMoverTest, APathThroughALinkInTheInstallIsFollowedWithTheUsersRightsAndRefusedElevated)
{
    // The install's "data" folder was moved to another drive, a junction left in its place. With
    // the user's own rights the move (and an undo of it) goes through; an elevated run would write
    // with rights the user has not, and refuses before anything is journaled.
    for (const bool followed : {true, false}) {
        SCOPED_TRACE(followed ? "the user's rights" : "elevated");
        fs::remove_all(scratch / "run");
        capture.clear();
        ComponentFixture current(scratch / "run", mover_test::fiveFiles());
        const fs::path elsewhere = scratch / "run" / "elsewhere";
        updater_test::write(elsewhere / "resources.pak", "resources v1");
        fs::remove_all(current.install / "data");
        fs::create_directory_symlink(elsewhere, current.install / "data");
        setLinksFollowed(followed);
        UpdaterConfiguration runConfiguration(current.download.string(), path("prefetch"), options);
        ComponentMover mover(runConfiguration, current.component);
        ASSERT_TRUE(mover.collectDownloadedFiles());
        EXPECT_EQ(mover.refusedLink(current.component->downloadedFiles),
                  followed ? std::string() : (current.install / "data").string());

        const ComponentMoverResult result = mover.moveComponent(current.component->downloadedFiles);
        const auto withLink = [&](std::map<std::string, std::string> files) {
            files.erase("data/resources.pak");
            files["data"] = "->" + elsewhere.string();
            return files;
        };
        if (!followed) {
            EXPECT_EQ(result, ComponentMoverResult::MoveFailed);
            EXPECT_EQ(tree(current.install), withLink(current.before()));
            EXPECT_EQ(tree(elsewhere), (std::map<std::string, std::string>{{"resources.pak", "resources v1"}}));
            EXPECT_FALSE(fs::exists(current.install / "desktop-orv-launcher.move-journal"));
            const auto errors = lines(Poco::Message::PRIO_ERROR);
            EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
                return line.find("'" + (current.install / "data").string() +
                                 "' on its way is a symbolic link or junction") != std::string::npos;
            })) << capture.dump();
            continue;
        }
        ASSERT_EQ(result, ComponentMoverResult::Success) << capture.dump();
        auto moved = withLink(current.after());
        moved["desktop-orv-launcher.move-journal"] = updater_test::content(current.install / "desktop-orv-launcher.move-journal");
        moved["ORVlauncher.exe.old"] = "launcher v1";
        for (const char* kept : {"Qt5Core.dll.old", "libcrypto-3.dll.old", "launcher-language.json.old"}) {
            moved[kept] = current.before().at(std::string(kept).substr(0, std::string(kept).size() - 4));
        }
        EXPECT_EQ(tree(current.install), moved);
        EXPECT_EQ(tree(elsewhere), (std::map<std::string, std::string>{{"resources.pak", "resources v2"},
                                                                       {"resources.pak.old", "resources v1"}}));
        // Undone through the link as well, as the next start undoes an interrupted move.
        EXPECT_TRUE(mover.undo());
        EXPECT_EQ(tree(current.install), withLink(current.before()));
        EXPECT_EQ(tree(elsewhere), (std::map<std::string, std::string>{{"resources.pak", "resources v1"}}));
    }
}

TEST_F(ComponentMoverTest, ADownloadedFileReachedThroughALinkIsNotTaken)
{
    // A folder of the download leads elsewhere, to a file whose bytes are what the manifest signs:
    // it is still not the updater's to move.
    const fs::path elsewhere = scratch / "elsewhere";
    const fs::path downloaded = fixture.download / fixture.component->id / "data";
    fs::create_directories(elsewhere);
    fs::rename(downloaded / "resources.pak", elsewhere / "resources.pak");
    fs::remove_all(downloaded);
    fs::create_directory_symlink(elsewhere, downloaded);
    ComponentMover mover(configuration, fixture.component);
    fixture.component->downloadedFiles = fixture.component->files;

    EXPECT_EQ(mover.moveComponent(fixture.component->downloadedFiles), ComponentMoverResult::MoveFailed);
    EXPECT_EQ(tree(fixture.install), fixture.before());
    EXPECT_EQ(tree(elsewhere), (std::map<std::string, std::string>{{"resources.pak", "resources v2"}}));
    EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(ComponentMoverTest, AnOldCopyOfSomeoneElseStaysThroughTheMoveItsCommitAndItsUndo)
{
    // The kept copy takes the next free name, and never the name of a file of the component:
    // deleting the copy after the commit would delete that file.
    struct Case {
        const char* name;
        std::vector<FileVersions> files;
        std::string othersCopy;
        std::string replaced;
        std::string keptAs;
    };
    const Case cases[] = {
        {"the next free name", mover_test::fiveFiles(), "ORVlauncher.exe.old", "ORVlauncher.exe",
         "ORVlauncher.exe.1.old"},
        {"a name that version 2 adds",
         {{"a.dll", std::string("a v1"), "a v2"}, {"a.dll.1.old", std::nullopt, "added in 2"}}, "a.dll.old", "a.dll",
         "a.dll.2.old"},
    };
    for (const Case& c : cases) {
        for (const bool committed : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (committed ? ", committed" : ", undone"));
            fs::remove_all(scratch / "run");
            ComponentFixture current(scratch / "run", c.files);
            updater_test::write(current.install / c.othersCopy, "the player's own copy");
            const mover_test::RunConfiguration run(current, path("prefetch"));
            ComponentMover mover(run.configuration, current.component);
            ASSERT_TRUE(mover.collectDownloadedFiles());
            ASSERT_EQ(mover.moveComponent(current.component->downloadedFiles), ComponentMoverResult::Success);
            EXPECT_EQ(mover.replacedFiles().front(),
                      (Replacement{(current.install / c.replaced).string(), (current.install / c.keptAs).string()}));
            if (committed) {
                EXPECT_EQ(mover.commit({}), AppendOutcome::Written);
                EXPECT_TRUE(deleteOldFiles(mover));
                EXPECT_TRUE(mover.removeJournal());
            } else {
                EXPECT_TRUE(mover.undo());
            }
            auto expected = committed ? current.after() : current.before();
            expected[c.othersCopy] = "the player's own copy";
            EXPECT_EQ(tree(current.install), expected);
        }
    }
}

TEST_F(ComponentMoverTest, CleaningUpPassesAKeptCopyThatIsGoneAndLeavesWhatOthersPutAtItsNameUntouched)
{
    ComponentMover mover(configuration, fixture.component);
    ASSERT_TRUE(mover.collectDownloadedFiles());
    ASSERT_EQ(mover.moveComponent(fixture.component->downloadedFiles), ComponentMoverResult::Success);
    ASSERT_EQ(mover.commit({}), AppendOutcome::Written);
    // Between the commit and the clean-up: one kept copy deleted by someone, another replaced by a
    // read-only folder of theirs.
    const fs::path gone = fixture.install / "data/resources.pak.old";
    const fs::path folder = fixture.install / "ORVlauncher.exe.old";
    fs::remove(gone);
    fs::remove(folder);
    updater_test::write(folder / "notes.txt", "the player's notes");
    ASSERT_TRUE(oslayer::setFileAttributes(folder.string(),
                                           oslayer::FILE_ATTRIBUTE_DIRECTORY | oslayer::FILE_ATTRIBUTE_READONLY));

    std::vector<std::string> left;
    EXPECT_TRUE(mover.deleteOldFiles(left));
    EXPECT_EQ(left, std::vector<std::string>{folder.string()});
    EXPECT_TRUE(mover.removeJournal());
    auto expected = fixture.after();
    expected["ORVlauncher.exe.old/notes.txt"] = "the player's notes";
    EXPECT_EQ(tree(fixture.install), expected);
    EXPECT_NE(oslayer::getFileAttributes(folder.string()) & oslayer::FILE_ATTRIBUTE_READONLY, 0u);
    const auto warnings = lines(Poco::Message::PRIO_WARNING);
    EXPECT_TRUE(contains(warnings, "Could not delete '" + folder.string() + "' after successful update."));
    EXPECT_FALSE(contains(warnings, "Could not delete '" + gone.string() + "' after successful update."));
}

TEST_F(ComponentMoverTest, AnUndoRemovesTheFoldersTheMoveCreatedButNotWhatOthersPutThere)
{
    for (const bool othersFile : {false, true}) {
        SCOPED_TRACE(othersFile ? "with a file of someone else" : "empty");
        fs::remove_all(scratch / "run");
        ComponentFixture current(scratch / "run", {{"plugins/audio/new.dll", std::nullopt, "new"},
                                                   {"a.dll", std::string("a1"), "a2"}});
        current.component->files[1]->sha256 = "0";
        UpdaterConfiguration runConfiguration(current.download.string(), path("prefetch"), options);
        ComponentMover mover(runConfiguration, current.component);
        ASSERT_TRUE(mover.collectDownloadedFiles());
        if (othersFile) {
            // Created by the move, then used by someone else before the undo.
            QObject::connect(&mover, &ComponentMover::bytesUpdated, [&](std::uint64_t) {
                if (fs::exists(current.install / "plugins")) {
                    updater_test::write(current.install / "plugins/notes.txt", "someone's");
                }
            });
        }
        ASSERT_EQ(mover.moveComponent(current.component->downloadedFiles), ComponentMoverResult::VerificationFailed);
        EXPECT_EQ(mover.createdFolders(), std::vector<std::string>{});
        auto expected = std::map<std::string, std::string>{{"a.dll", "a1"}};
        if (othersFile) {
            expected["plugins/notes.txt"] = "someone's";
        }
        EXPECT_EQ(tree(current.install), expected);
        EXPECT_EQ(fs::exists(current.install / "plugins"), othersFile);
        EXPECT_FALSE(fs::exists(current.install / "plugins/audio"));
    }
}

TEST_F(ComponentMoverTest, AnInstalledFileIsKeptAsideOnlyOnceItsReplacementIsJournaled)
{
    // After the first file the volume is full: the second file's replacement, whose record needs
    // more room than the journal's first page has left, is never announced, so nothing of it may
    // have happened either.
    testing_support::PowerCutVolume::Options volumeOptions;
    volumeOptions.kind = testing_support::PowerCutVolume::Kind::Tmpfs;
    volumeOptions.sizeBytes = 1024u * 1024;
    testing_support::PowerCutVolume volume(volumeOptions);
    std::string deep;
    for (int level = 0; level < 8; ++level) {
        deep += std::string(250, static_cast<char>('a' + level)) + "/";
    }
    deep += std::string(250, 'z');
    ComponentFixture full(volume.path() / "run", {{"ORVlauncher.exe", std::string("launcher v1"), "launcher v2"},
                                                  {deep, std::string("deep v1"), "deep v2"}});
    const mover_test::RunConfiguration run(full, path("prefetch"));
    ComponentMover mover(run.configuration, full.component);
    ASSERT_TRUE(mover.collectDownloadedFiles());
    bool filled = false;
    QObject::connect(&mover, &ComponentMover::bytesUpdated, [&](std::uint64_t) {
        if (!filled) {
            volume.fillLeaving(0);
            filled = true;
        }
    });

    EXPECT_EQ(mover.moveComponent(full.component->downloadedFiles), ComponentMoverResult::MoveFailed);
    ASSERT_TRUE(filled);
    EXPECT_EQ(tree(full.install), full.before());
    const auto errors = lines(Poco::Message::PRIO_ERROR);
    const std::string journalPath = (full.install / "desktop-orv-launcher.move-journal").string();
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
        return line.find("The move journal '" + journalPath + "' cannot be written.") != std::string::npos;
    })) << capture.dump();
}

TEST_F(ComponentMoverTest, AReadOnlyInstalledFileIsReplacedAndAnUndoMakesItReadOnlyAgain)
{
    // What Windows users and tools do to installed files: the read-only attribute on the program.
    const auto readOnly = [](const fs::path& file) {
        const std::uint32_t attributes = oslayer::getFileAttributes(file.string());
        return attributes != oslayer::INVALID_FILE_ATTRIBUTES && (attributes & oslayer::FILE_ATTRIBUTE_READONLY) != 0;
    };
    enum class Ending { Committed, Undone, KilledThenUndone, KilledAfterCommit };
    for (const Ending ending : {Ending::Committed, Ending::Undone, Ending::KilledThenUndone, Ending::KilledAfterCommit}) {
        SCOPED_TRACE(static_cast<int>(ending));
        fs::remove_all(scratch / "run");
        ComponentFixture current(scratch / "run", mover_test::fiveFiles());
        const fs::path program = current.install / "ORVlauncher.exe";
        ASSERT_TRUE(oslayer::setFileAttributes(program.string(),
                                               oslayer::FILE_ATTRIBUTE_READONLY | oslayer::FILE_ATTRIBUTE_HIDDEN));
        if (ending == Ending::Undone) {
            // A later file fails its check: the program was replaced by then.
            current.component->files[3]->sha256 = std::string(64, '0');
        }
        const mover_test::RunConfiguration run(current, path("prefetch"));
        {
            ComponentMover mover(run.configuration, current.component);
            ASSERT_TRUE(mover.collectDownloadedFiles());
            const ComponentMoverResult result = mover.moveComponent(current.component->downloadedFiles);
            if (ending == Ending::Undone) {
                EXPECT_EQ(result, ComponentMoverResult::VerificationFailed);
            } else {
                ASSERT_EQ(result, ComponentMoverResult::Success) << capture.dump();
                EXPECT_TRUE(mover.replacedFiles().front().readOnly);
            }
            if (ending == Ending::Committed) {
                EXPECT_EQ(mover.commit({}), AppendOutcome::Written);
                EXPECT_TRUE(deleteOldFiles(mover));
                EXPECT_TRUE(mover.removeJournal());
            } else if (ending == Ending::KilledAfterCommit) {
                EXPECT_EQ(mover.commit(*updateRecordOf({{current.component->id, current.component}}, selfUpdate)),
                          AppendOutcome::Written);
            }
            // A killed run ends here; the next one resolves what its journal says.
        }
        if (ending == Ending::KilledThenUndone || ending == Ending::KilledAfterCommit) {
            EXPECT_TRUE(resolveInterruptedMove(run.configuration, selfUpdate));
        }
        const bool updated = ending == Ending::Committed || ending == Ending::KilledAfterCommit;
        EXPECT_EQ(tree(current.install), updated ? current.after() : current.before()) << capture.dump();
        EXPECT_EQ(readOnly(program), !updated);
        EXPECT_EQ(oslayer::getFileAttributes(program.string()) & oslayer::FILE_ATTRIBUTE_HIDDEN,
                  updated ? 0u : oslayer::FILE_ATTRIBUTE_HIDDEN);
    }
}

TEST_F(ComponentMoverTest, AFileHeldForAMomentIsWaitedForAndOneHeldLongerStopsTheMoveBeforeItChanges)
{
    // Another program holds a file without sharing its deletion: the installed program (a running
    // game), or a downloaded copy (a scanner). A hold of a moment is waited for; one that outlasts
    // the wait stops the move before that file changes, and the undo leaves version 1 whole.
    struct Case {
        const char* name;
        std::string held; ///< relative to the run's folder
        std::chrono::milliseconds releasedAfter; ///< zero: held throughout
        ComponentMoverResult result;
        std::string waited; ///< what the wait names
    };
    const std::string run = (scratch / "run").string();
    const Case cases[] = {
        {"the installed file, for a moment", "install/data/resources.pak", std::chrono::milliseconds(300),
         ComponentMoverResult::Success, "'" + run + "/install/data/resources.pak'"},
        {"the downloaded copy, for a moment", "download/desktop-orv-launcher/Qt5Core.dll",
         std::chrono::milliseconds(300), ComponentMoverResult::Success,
         "'" + run + "/download/desktop-orv-launcher/Qt5Core.dll' or '" + run + "/install/Qt5Core.dll'"},
        {"the installed file, throughout", "install/data/resources.pak", std::chrono::milliseconds(0),
         ComponentMoverResult::MoveFailed, "'" + run + "/install/data/resources.pak'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(scratch / "run");
        capture.clear();
        ComponentFixture current(scratch / "run", mover_test::fiveFiles());
        UpdaterConfiguration runConfiguration(current.download.string(), path("prefetch"), options);
        ComponentMover mover(runConfiguration, current.component);
        ASSERT_TRUE(mover.collectDownloadedFiles());
        // A lasting hold is given a shorter wait, so that the test does not wait the updater's.
        setSharingRetryLimit(c.releasedAfter.count() == 0 ? std::chrono::milliseconds(300) : sharingRetryLimit);
        mover_test::HeldFile held(scratch / "run" / c.held);
        std::thread releaser;
        if (c.releasedAfter.count() != 0) {
            releaser = std::thread([&] {
                std::this_thread::sleep_for(c.releasedAfter);
                held.release();
            });
        }
        const ComponentMoverResult result = mover.moveComponent(current.component->downloadedFiles);
        if (releaser.joinable()) {
            releaser.join();
        }
        held.release();
        EXPECT_EQ(result, c.result) << capture.dump();
        if (result == ComponentMoverResult::Success) {
            EXPECT_EQ(mover.commit({}), AppendOutcome::Written);
            EXPECT_TRUE(deleteOldFiles(mover));
            EXPECT_TRUE(mover.removeJournal());
        }
        EXPECT_EQ(tree(current.install), result == ComponentMoverResult::Success ? current.after() : current.before());
        const auto information = lines(Poco::Message::PRIO_INFORMATION);
        EXPECT_TRUE(contains(information, c.waited + " is in use by another program; trying again for a few seconds."))
            << capture.dump();
    }
}

TEST_F(ComponentMoverTest, CollectingStopsAtAFileThatStillNeedsDownloading)
{
    fs::remove(fixture.download / fixture.component->id / "Qt5Core.dll");
    ComponentMover mover(configuration, fixture.component);
    EXPECT_FALSE(mover.collectDownloadedFiles());
    EXPECT_TRUE(contains(lines(Poco::Message::PRIO_ERROR),
                         "ComponentMover found that file 'Qt5Core.dll' for component 'desktop-orv-launcher' needs to "
                         "be downloaded. Aborting."));
}

} // namespace

namespace {

/// A component of `count` files in a few folders, version 1 installed and recorded with files that
/// version 2 drops, version 2 downloaded; the time its move, commit, record and clean-up take.
std::chrono::duration<double> timeOfALargeMove(const fs::path& root, int count)
{
    std::vector<FileVersions> versions;
    for (int index = 0; index < count; ++index) {
        const std::string name = "folder" + std::to_string(index % 50) + "/file" + std::to_string(index) + ".dat";
        versions.push_back({name, "v1 " + std::to_string(index), "v2 " + std::to_string(index)});
    }
    ComponentFixture fixture(root, versions);
    holvex::commandline::CmdlineOptions options{std::vector<std::string>{}};
    options.setClientUpdatePath(fixture.install.string());
    UpdaterConfiguration configuration(fixture.download.string(), (root / "prefetch").string(), options);
    const auto settings = openSelfUpdateSettings(QString::fromStdString((root / "self-update.ini").string()));
    settings->beginGroup(updateFilesGroup(fixture.component->id));
    settings->beginWriteArray("files");
    for (int index = 0; index < count; ++index) {
        // Every tenth file of version 1 is gone in version 2.
        const std::string name = index % 10 == 0 ? "dropped" + std::to_string(index) + ".dat" : versions[index].path;
        if (index % 10 == 0) {
            updater_test::write(fixture.install / name, "dropped");
        }
        settings->setArrayIndex(index);
        settings->setValue("path", QString::fromStdString((fixture.install / name).string()));
    }
    settings->endArray();
    settings->endGroup();
    settings->sync();

    ComponentMover mover(configuration, fixture.component);
    fixture.component->downloadedFiles = fixture.component->files;
    // The process's processor time, not the clock's: the updater's own work per file, which other
    // programs sharing the machine and its disk do not stretch.
    const std::clock_t started = std::clock();
    EXPECT_EQ(mover.moveComponent(fixture.component->downloadedFiles), ComponentMoverResult::Success);
    const SelfUpdateSettingsFile selfUpdate((root / "self-update.ini").string());
    const UpdateRecord record = updateRecordOf({{fixture.component->id, fixture.component}}, selfUpdate).value();
    mover.commit(record);
    EXPECT_TRUE(deleteOldFiles(mover));
    EXPECT_TRUE(writeUpdateRecord(configuration, record, selfUpdate));
    EXPECT_TRUE(mover.removeJournal());
    const std::chrono::duration<double> took(static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC);
    EXPECT_EQ(tree(fixture.install), fixture.after());
    return took;
}

} // namespace

TEST_F(ComponentMoverTest, ALargeComponentMovesAndCleansUpInTimeLinearInItsFiles)
{
    // The disk's own time per synced record is the same for every file; what is timed here is the
    // updater's work per file (the benchmark measures it with the syncs).
    oslayer::seedFlushesReturnAtOnce(true);
    const holvex::fundamentals::ScopedAction syncAgain("flush again", [] { oslayer::seedFlushesReturnAtOnce(false); });
    // The small move runs before and after the large one and the slower counts: a machine whose
    // load changes while the large one runs slows both sides alike.
    const auto smallBefore = timeOfALargeMove(scratch / "small", 2500);
    const auto large = timeOfALargeMove(scratch / "large", 10000);
    const auto small = std::max(smallBefore, timeOfALargeMove(scratch / "small-again", 2500));
    // Four times the files: about four times the time when each file costs the same, sixteen when
    // each file is compared with every other. The bound leaves room for a loaded machine.
    EXPECT_LT(large.count(), 10 * small.count()) << small.count() << " s for 2,500 files, " << large.count()
                                                 << " s for 10,000";
    EXPECT_LT(large.count(), 120.0);
}
