// A link at the install folder itself, at a folder above it or at the download folder: refused by
// an elevated run's move and clean-up before they change anything (what the clean-up would delete
// is left for a later run), followed with the user's own rights.

#include "updater/install/ComponentMover.h"
#include "updater/install/LinkPolicy.h"
#include "updater/install/RedundantFilesRemover.h"

#include "testing/updater/MoverTestSupport.h"
#include "testing/updater/UpdaterTestSupport.h"
#include "updater/shared/UpdaterConfiguration.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace orv::updater_components;
using mover_test::ComponentFixture;
using mover_test::tree;
namespace fs = std::filesystem;

class ElevatedLinksTest : public updater_test::UpdaterTest {
protected:
    ~ElevatedLinksTest() override { setLinksFollowed(std::nullopt); }

    /// Replaces the folder by a link to a copy of it elsewhere (where the link leads, whose tree
    /// the test compares); answers that copy.
    fs::path linkAway(const fs::path& folder) const
    {
        const fs::path target = scratch / "elsewhere" / folder.filename();
        fs::create_directories(target.parent_path());
        fs::rename(folder, target);
        fs::create_directory_symlink(target, folder);
        return target;
    }

    struct Row {
        const char* name;
        /// The folder that becomes a link, of the component's root, install and download folders.
        std::function<fs::path(const ComponentFixture&, const fs::path&)> linked;
    };
    const std::vector<Row> rows = {
        {"the install folder", [](const ComponentFixture& c, const fs::path&) { return c.install; }},
        {"a folder above it", [](const ComponentFixture&, const fs::path& root) { return root; }},
        {"the download folder", [](const ComponentFixture& c, const fs::path&) { return c.download; }},
    };
};

TEST_F(ElevatedLinksTest, AMoveRefusesALinkAtOrAboveTheInstallAndDownloadFoldersBeforeItChangesAnything)
{
    for (const Row& row : rows) {
        for (const bool followed : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (followed ? ", the user's rights" : ", elevated"));
            const fs::path root = scratch / "run" / "root";
            fs::remove_all(scratch / "run");
            fs::remove_all(scratch / "elsewhere");
            ComponentFixture current(root, mover_test::fiveFiles());
            const fs::path link = row.linked(current, root);
            const fs::path target = linkAway(link);
            const auto before = tree(target);
            setLinksFollowed(followed);
            const mover_test::RunConfiguration run(current, path("prefetch"));
            ComponentMover mover(run.configuration, current.component);
            ASSERT_TRUE(mover.collectDownloadedFiles());

            EXPECT_EQ(mover.refusedLink(current.component->downloadedFiles), followed ? "" : link.string());
            const ComponentMoverResult result = mover.moveComponent(current.component->downloadedFiles);
            if (followed) {
                EXPECT_EQ(result, ComponentMoverResult::Success) << capture.dump();
                EXPECT_TRUE(mover.undo());
                continue;
            }
            EXPECT_EQ(result, ComponentMoverResult::MoveFailed);
            // Not a name of the tree the link leads to changed, the journal's included.
            EXPECT_EQ(tree(target), before);
        }
    }
}

// A folder on the way to many files is looked at once in one look for links: never in place of a
// folder of the same name elsewhere, nor in a later look, after a link was put there.
TEST_F(ElevatedLinksTest, EachLookFindsALinkOnTheWayToAnyFileWhateverItLookedAtBefore)
{
    const fs::path root = scratch / "run" / "root";
    ComponentFixture current(root, {{"data/a.bin", std::string("a v1"), "a v2"},
                                    {"data/sub/b.bin", std::string("b v1"), "b v2"},
                                    {"data/sub/c.bin", std::string("c v1"), "c v2"}});
    setLinksFollowed(false);
    const mover_test::RunConfiguration run(current, path("prefetch"));
    const ComponentMover mover(run.configuration, current.component);
    const auto& files = current.component->files;
    EXPECT_EQ(mover.refusedLink(files), "");

    const fs::path installed = current.install / "data" / "sub";
    linkAway(installed);
    EXPECT_EQ(mover.refusedLink(files), installed.string());
    fs::remove(installed);
    fs::rename(scratch / "elsewhere" / "sub", installed);
    EXPECT_EQ(mover.refusedLink(files), "");

    const fs::path downloaded = current.download / current.component->id / "data";
    linkAway(downloaded);
    EXPECT_EQ(mover.refusedLink(files), downloaded.string());
}

// Elevated, a file to delete behind the link is left for a run with the user's own rights (which
// deletes it), never passed over and forgotten.
TEST_F(ElevatedLinksTest, TheCleanUpLeavesAFileBehindALinkAtOrAboveTheInstallFolderForTheUsersRun)
{
    for (const Row& row : {rows[0], rows[1]}) {
        for (const bool followed : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (followed ? ", the user's rights" : ", elevated"));
            const fs::path root = scratch / "run" / "root";
            fs::remove_all(scratch / "run");
            fs::remove_all(scratch / "elsewhere");
            ComponentFixture current(root, {{"kept.dll", std::string("kept"), "kept"}});
            updater_test::write(current.install / "gone.dll", "gone");
            const fs::path target = linkAway(row.linked(current, root));
            setLinksFollowed(followed);
            const std::string gone = (current.install / "gone.dll").string();
            const std::string kept = (current.install / "kept.dll").string();

            EXPECT_EQ(liesInsideFolder(gone, current.install.string()), followed);
            RedundantFilesRemover remover({{current.component->id, current.install.string(), true, {kept}}}, {gone},
                                          {}, current.install.string(), {kept});
            EXPECT_EQ(remover.cleanUp(), followed ? std::vector<std::string>{} : std::vector<std::string>{gone});
            EXPECT_TRUE(remover.passedOver().empty());
            EXPECT_EQ(fs::exists(current.install / "gone.dll"), !followed);
        }
    }
}

} // namespace
