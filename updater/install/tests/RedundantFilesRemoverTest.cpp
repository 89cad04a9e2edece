// updater/install/RedundantFilesRemover.h: removing files no longer listed.

#include "updater/install/RedundantFilesRemover.h"

#include "updater/install/LinkPolicy.h"
#include "updater/install/SharingRetry.h"

#include "testing/updater/MoverTestSupport.h"
#include "testing/updater/UpdaterTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace orv::updater_components;
using mover_test::tree;
namespace fs = std::filesystem;

class RedundantFilesRemoverTest : public updater_test::UpdaterTest {
protected:
    // Links are those of an elevated run unless a test says otherwise (whoever runs the tests).
    RedundantFilesRemoverTest()
    {
        fs::create_directories(install);
        setLinksFollowed(false);
    }
    ~RedundantFilesRemoverTest() override
    {
        setLinksFollowed(std::nullopt);
        setSharingRetryLimit();
    }

    /// The current version's files, as the record lists them.
    void recordCurrent(const std::vector<std::string>& files)
    {
        component.files = files;
        kept = files;
    }

    std::string at(const std::string& relative) const { return (install / relative).string(); }

    /// What could not be deleted.
    std::vector<std::string> cleanUp(const std::vector<std::string>& oldFiles, std::vector<std::string> oldLinks = {})
    {
        RedundantFilesRemover remover({component}, oldFiles, std::move(oldLinks), install.string(), kept);
        return remover.cleanUp();
    }

    fs::path install = scratch / "ORV (x86)";
    RemovalScope component{holvex::updater_shared::launcherComponentId, install.string(), true, {}};
    /// What self-update.ini lists now.
    std::vector<std::string> kept;
};

TEST_F(RedundantFilesRemoverTest, DeletesOnlyOldFilesNoLongerListedInsideTheInstallFolder)
{
    for (const char* name : {"kept.dll", "gone.dll", "Gone (2).dll", "unins000.exe", "UNINS12.DAT", "a+b.dll",
                             "[x.dll", "sub/gone.dll", "linked-file.dll", "aXb.dll"}) {
        updater_test::write(install / name, name);
    }
    updater_test::write(scratch / "outside/secret.dll", "secret");
    fs::create_directory_symlink(scratch / "outside", install / "through-link");
    fs::remove(install / "linked-file.dll");
    fs::create_symlink(scratch / "outside/secret.dll", install / "linked-file.dll");
    // The current version's "a.b.dll" stands for itself only, not for "aXb.dll".
    recordCurrent({at("KEPT.dll"), at("a.b.dll")});

    const std::vector<std::string> left =
        cleanUp({at("kept.dll"), at("gone.dll"), at("Gone (2).dll"), at("unins000.exe"), at("UNINS12.DAT"),
                 at("a+b.dll"), at("[x.dll"), at("sub/gone.dll"), at("aXb.dll"), at("missing.dll"), at("sub"),
                 at("through-link/secret.dll"), at("../outside/secret.dll"), (scratch / "outside/secret.dll").string(),
                 at("linked-file.dll")});

    // Paths are compared as text: "+", "[" and "." mean themselves.
    EXPECT_EQ(tree(install), (std::map<std::string, std::string>{
                                 {"UNINS12.DAT", "UNINS12.DAT"},
                                 {"kept.dll", "kept.dll"},
                                 {"linked-file.dll", "->" + (scratch / "outside/secret.dll").string()},
                                 {"through-link", "->" + (scratch / "outside").string()},
                                 {"unins000.exe", "unins000.exe"},
                             }));
    EXPECT_EQ(updater_test::content(scratch / "outside/secret.dll"), "secret");
    const auto debug = lines(Poco::Message::PRIO_DEBUG);
    const auto has = [&](const std::string& line) { return std::find(debug.begin(), debug.end(), line) != debug.end(); };
    EXPECT_TRUE(has("Skipping '" + at("sub") + "'. Reason: file doesn't exist or is a directory."));
    EXPECT_TRUE(has("Skipping '" + at("kept.dll") + "'. Reason: file is blacklisted."));
    EXPECT_TRUE(has("Skipping '" + at("../outside/secret.dll") +
                    "'. Reason: file is outside the component's install folder."));
    // Inside as written, behind a link this run does not follow: left for a run with the user's own
    // rights, which follows it.
    EXPECT_EQ(left, std::vector<std::string>{at("through-link/secret.dll")});
    EXPECT_TRUE(has("Skipping '" + at("linked-file.dll") + "'. Reason: file is a symbolic link."));
}

TEST_F(RedundantFilesRemoverTest, ListsSpeltAnotherWayNeverDeleteWhatIsKeptNorTheUpdater)
{
    // The lists come from self-update.ini, which anyone may have written: the new record names its
    // files through "./", "//", ".." and other letter case, the old one names the updater itself.
    for (const char* name : {"data/kept.dll", "new.dll", "ORVupdater.exe", "unins000.dat", "gone.dll"}) {
        updater_test::write(install / name, name);
    }
    recordCurrent({at("./Data//KEPT.dll"), at("sub/../new.dll")});

    cleanUp({at("data/kept.dll"), at("new.dll"), at("ORVupdater.exe"), at("./unins000.dat"), at("gone.dll")});

    EXPECT_EQ(tree(install), (std::map<std::string, std::string>{{"ORVupdater.exe", "ORVupdater.exe"},
                                                                 {"data/kept.dll", "data/kept.dll"},
                                                                 {"new.dll", "new.dll"},
                                                                 {"unins000.dat", "unins000.dat"}}));
    const auto debug = lines(Poco::Message::PRIO_DEBUG);
    EXPECT_NE(std::find(debug.begin(), debug.end(),
                        "Skipping '" + at("ORVupdater.exe") + "'. Reason: file is the updater's own."),
              debug.end());
}

TEST_F(RedundantFilesRemoverTest, AFolderNamedWithABackslashSpellsNoKeptFileAsAnother)
{
    // On this host a backslash is a character of a name, so "a\b/.." is the install folder itself; a
    // reading of it as two segments would take the path below for another file than the one deleted.
    for (const char* name : {"new.dll", "ORVupdater.exe", "sub/gone.dll"}) {
        updater_test::write(install / name, name);
    }
    fs::create_directories(install / "a\\b");
    fs::create_directories(install / "sub/c\\d");
    recordCurrent({at("new.dll")});

    cleanUp({at("a\\b/../new.dll"), at("a\\b/../ORVupdater.exe"), at("sub/c\\d/../gone.dll")});

    EXPECT_EQ(tree(install), (std::map<std::string, std::string>{{"ORVupdater.exe", "ORVupdater.exe"},
                                                                 {"new.dll", "new.dll"}}));
}

TEST_F(RedundantFilesRemoverTest, AnInstallFolderSpeltInAnotherCaseHoldsTheFilesTheLayerFindsInIt)
{
    // The command line may spell the install folder in another case than the lists do; the layer
    // finds one folder either way, so a file below it is inside, and the folder it empties goes.
    for (const char* name : {"kept.dll", "sub/gone.dll", "gone.dll"}) {
        updater_test::write(install / name, name);
    }
    component.installPath = (scratch / "orv (X86)").string();
    recordCurrent({at("kept.dll")});

    EXPECT_TRUE(cleanUp({at("sub/gone.dll"), at("gone.dll")}).empty());

    EXPECT_EQ(tree(install), (std::map<std::string, std::string>{{"kept.dll", "kept.dll"}}));
    EXPECT_FALSE(fs::exists(install / "sub"));
}

TEST_F(RedundantFilesRemoverTest, AnOldFileListedInAnotherCaseThanOnDiskIsDeleted)
{
    // A release that spelt a folder in another case had its file put in the folder that stood (the
    // layer finds names without case): the record's spelling names that file, which goes.
    for (const char* name : {"kept.dll", "data/gone.dll", "data/Gone.DAT"}) {
        updater_test::write(install / name, name);
    }
    recordCurrent({at("kept.dll")});

    EXPECT_TRUE(cleanUp({at("Data/gone.dll"), at("data/GONE.dat")}).empty());

    EXPECT_EQ(tree(install), (std::map<std::string, std::string>{{"kept.dll", "kept.dll"}}));
}

TEST_F(RedundantFilesRemoverTest, AFileInALinkedFolderGoesWithTheUsersRightsAndOneHeldIsAnswered)
{
    // The user moved "data" to another drive and left a junction: with the user's own rights the
    // old file there goes like any other. A file a program holds beyond the wait is answered.
    setLinksFollowed(true);
    setSharingRetryLimit(std::chrono::milliseconds(300));
    updater_test::write(scratch / "other-drive/data/gone.dll", "gone");
    updater_test::write(scratch / "other-drive/data/kept.dll", "kept");
    updater_test::write(scratch / "other-drive/plugins/gone.dll", "gone");
    fs::create_directory_symlink(scratch / "other-drive/data", install / "data");
    fs::create_directory_symlink(scratch / "other-drive/plugins", install / "plugins");
    updater_test::write(install / "held.dll", "held");
    updater_test::write(scratch / "outside.dll", "not ours");
    recordCurrent({at("data/kept.dll")});
    mover_test::HeldFile held(install / "held.dll");

    EXPECT_EQ(cleanUp({at("data/gone.dll"), at("data/kept.dll"), at("plugins/gone.dll"), at("held.dll"),
                       at("../outside.dll")}),
              std::vector<std::string>{at("held.dll")});
    // The linked folder that the deletion emptied is the user's, and stays with its link.
    EXPECT_EQ(tree(scratch / "other-drive"), (std::map<std::string, std::string>{{"data/kept.dll", "kept"}}));
    EXPECT_TRUE(fs::is_directory(scratch / "other-drive/plugins"));
    EXPECT_TRUE(fs::is_symlink(install / "plugins"));
    EXPECT_TRUE(fs::exists(install / "held.dll"));
    EXPECT_TRUE(fs::exists(scratch / "outside.dll"));
}

TEST_F(RedundantFilesRemoverTest, DeletesNothingWithoutChangesOrOldLists)
{
    updater_test::write(install / "gone.dll", "x");
    recordCurrent({at("new.dll")});
    component.changed = false;
    cleanUp({at("gone.dll")});
    component.changed = true;
    cleanUp({});
    EXPECT_TRUE(fs::exists(install / "gone.dll"));
    EXPECT_EQ(lines(Poco::Message::PRIO_INFORMATION),
              (std::vector<std::string>{"Cleaning up redundant files...",
                                        "No changes to components, aborting RedundantFilesRemover.",
                                        "Cleaning up redundant files...",
                                        "No old files or symlinks to remove, aborting RedundantFilesRemover."}));
}

} // namespace

namespace {

TEST_F(RedundantFilesRemoverTest, FoldersThatTheDeletionsEmptiedGoButNoOtherFolder)
{
    updater_test::write(install / "old/deep/gone.dll", "x");
    updater_test::write(install / "mixed/gone.dll", "x");
    updater_test::write(install / "mixed/kept.txt", "the player's");
    fs::create_directories(install / "empty-before");
    fs::create_directories(install / "old-sibling");
    recordCurrent({at("new.dll")});

    cleanUp({at("old/deep/gone.dll"), at("mixed/gone.dll")});

    EXPECT_FALSE(fs::exists(install / "old"));
    EXPECT_EQ(tree(install), (std::map<std::string, std::string>{{"mixed/kept.txt", "the player's"}}));
    EXPECT_TRUE(fs::is_directory(install / "empty-before"));
    EXPECT_TRUE(fs::is_directory(install / "old-sibling"));
    EXPECT_TRUE(fs::is_directory(install));
}

} // namespace

namespace {

TEST_F(RedundantFilesRemoverTest, AListOfFilesToKeepThatMissesWhatTheComponentsHaveDeletesNothing)
{
    // What a record that could not be read, or was read short, would give.
    const std::vector<std::string> old{at("shared.dll"), at("gone.dll")};
    for (const char* name : {"shared.dll", "gone.dll", "new.dll"}) {
        updater_test::write(install / name, name);
    }
    struct Case {
        const char* name;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"nothing to keep", {}},
        {"one of the component's files missing", {at("new.dll")}},
    };
    for (const Case& shortList : cases) {
        SCOPED_TRACE(shortList.name);
        component.files = {at("shared.dll"), at("new.dll")};
        kept = shortList.kept;
        cleanUp(old);
        EXPECT_EQ(tree(install).size(), 3u);
    }
    const auto errors = lines(Poco::Message::PRIO_ERROR);
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "There are no files to keep; no file is deleted.",
                          "The files to keep do not name '" + at("shared.dll") +
                              "' of the component 'desktop-orv-launcher'; no file is deleted.",
                      }));
    // The whole list: only the file the new version dropped goes.
    kept = component.files;
    cleanUp(old);
    EXPECT_EQ(tree(install), (std::map<std::string, std::string>{{"new.dll", "new.dll"}, {"shared.dll", "shared.dll"}}));
}

} // namespace
