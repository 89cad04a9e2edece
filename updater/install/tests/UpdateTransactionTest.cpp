// updater/install/UpdateTransaction.h: committing the moved components together, and what a
// committed update leaves for a later run to delete.

#include "updater/install/UpdateTransaction.h"

#include "updater/install/tests/ComponentMoverFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace orv::updater_components;
using namespace mover_fixture;
using mover_test::ComponentFixture;
using mover_test::FileVersions;
using mover_test::tree;
namespace fs = std::filesystem;

class UpdateTransactionTest : public ComponentMoverTest {};

TEST_F(UpdateTransactionTest, WhatACommittedUpdateCannotDeleteIsListedAndALaterRunDeletesIt)
{
    // Version 1 had "obsolete.dll", which version 2 drops; a program holds it, and the kept copy
    // of the program, through the commit. The update stands and is recorded; both are listed as
    // pending deletions, which a later run carries out once they are let go.
    setSharingRetryLimit(std::chrono::milliseconds(300));
    updater_test::write(fixture.install / "obsolete.dll", "old");
    ASSERT_TRUE(selfUpdate.edit([&](QSettings& settings) {
        settings.beginWriteArray(updateFilesGroup(fixture.component->id) + "/files");
        int index = 0;
        for (const FileVersions& file : fixture.files) {
            settings.setArrayIndex(index++);
            settings.setValue("path", QString::fromStdString(installed(file.path)));
        }
        settings.setArrayIndex(index);
        settings.setValue("path", QString::fromStdString(installed("obsolete.dll")));
        settings.endArray();
        settings.setValue(mountPointGroup(fixture.component->id) + "/version", "1.0.0.0");
    }));
    auto mover = std::make_unique<ComponentMover>(configuration, fixture.component);
    ASSERT_TRUE(mover->collectDownloadedFiles());
    const auto record = updateRecordOf({{fixture.component->id, fixture.component}}, selfUpdate);
    ASSERT_TRUE(record);
    ASSERT_EQ(mover->moveComponent(fixture.component->downloadedFiles), ComponentMoverResult::Success);
    UpdateTransaction transaction(configuration, selfUpdate, *record);
    transaction.add(std::move(mover));
    std::vector<PendingDeletion> pending;
    {
        mover_test::HeldFile obsolete(fixture.install / "obsolete.dll");
        mover_test::HeldFile oldCopy(fixture.install / "ORVlauncher.exe.old");
        EXPECT_TRUE(transaction.commit()) << capture.dump();
        ASSERT_TRUE(selfUpdate.read([&](QSettings& settings) { pending = readPendingDeletions(settings, fixture.component->id); }));
        EXPECT_EQ(recordedVersion(fixture.component->id), "2.0.0.0");
        EXPECT_FALSE(fs::exists(journal()));
        // Held at the next run too: they stay listed.
        removePendingDeletions(configuration, selfUpdate);
        auto expected = fixture.after();
        expected["obsolete.dll"] = "old";
        expected["ORVlauncher.exe.old"] = "launcher v1";
        EXPECT_EQ(tree(fixture.install), expected);
    }
    // The file the release dropped is listed as such; the kept copy is known by its name.
    EXPECT_EQ(pending, (std::vector<PendingDeletion>{{installed("ORVlauncher.exe.old"), false},
                                                     {installed("obsolete.dll"), true}}));
    const auto warnings = lines(Poco::Message::PRIO_WARNING);
    EXPECT_TRUE(contains(warnings, "Could not delete '" + installed("ORVlauncher.exe.old") + "' after successful update."));

    // A listed path that a later version installs again is never deleted.
    ASSERT_TRUE(
        addPendingDeletions(selfUpdate, {{fixture.component->id, {installed("Qt5Core.dll")}}}, LeftFile::Dropped));
    removePendingDeletions(configuration, selfUpdate);
    EXPECT_EQ(tree(fixture.install), fixture.after());
    ASSERT_TRUE(selfUpdate.read([&](QSettings& settings) { pending = readPendingDeletions(settings, fixture.component->id); }));
    EXPECT_EQ(pending, std::vector<PendingDeletion>{});
}

} // namespace
