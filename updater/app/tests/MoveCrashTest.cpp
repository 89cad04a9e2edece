// A move killed at any point and followed by the next Move or Rollback run leaves the install all
// of one version: the mover runs in a process of its own (orv-mover-probe), which kills itself with
// SIGKILL at a chosen log line.

#include "updater/app/SelfUpdateSettings.h"
#include "updater/app/tests/MoverTestSupport.h"
#include "updater/app/tests/UpdaterTestSupport.h"

#include "testing/ToolRunner.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

namespace {

using mover_test::ComponentFixture;
using mover_test::tree;
namespace fs = std::filesystem;

class MoveCrashTest : public updater_test::UpdaterTest {
protected:
    /// A version 1 install recorded by an earlier update (with a file version 2 drops) and the
    /// version 2 download, described for the probe.
    std::unique_ptr<ComponentFixture> prepare()
    {
        fs::remove_all(scratch / "run");
        auto fixture = std::make_unique<ComponentFixture>(scratch / "run", mover_test::fiveFiles());
        updater_test::write(fixture->install / "obsolete.dll", "obsolete v1");
        const auto settings = orv::updater_components::openSelfUpdateSettings(QString::fromStdString(settingsPath()));
        settings->clear();
        settings->beginGroup(orv::updater_components::updateFilesGroup(fixture->component->id));
        settings->beginWriteArray("files");
        int index = 0;
        for (const auto& [relative, ignored] : versionOne(*fixture)) {
            settings->setArrayIndex(index++);
            settings->setValue("path", QString::fromStdString((fixture->install / relative).string()));
        }
        settings->endArray();
        settings->endGroup();
        settings->sync();

        Poco::JSON::Object description;
        description.set("id", fixture->component->id);
        description.set("installPath", fixture->install.string());
        description.set("downloadFolder", fixture->download.string());
        description.set("settings", settingsPath());
        Poco::JSON::Array files;
        for (const auto& file : fixture->component->files) {
            Poco::JSON::Object entry;
            entry.set("path", file->path);
            entry.set("size", file->size);
            entry.set("sha256", file->sha256);
            entry.set("hash", file->hash);
            files.add(entry);
        }
        description.set("files", files);
        std::ostringstream text;
        description.stringify(text);
        updater_test::write(descriptionPath(), text.str());
        return fixture;
    }

    std::map<std::string, std::string> versionOne(const ComponentFixture& fixture) const
    {
        auto files = fixture.before();
        files["obsolete.dll"] = "obsolete v1";
        return files;
    }

    testing_support::ToolResult run(const std::string& mode, long killAt)
    {
        return testing_support::runProgram(ORV_MOVER_PROBE, {mode, descriptionPath(), std::to_string(killAt)});
    }

    std::string settingsPath() const { return path("self-update.ini"); }
    std::string descriptionPath() const { return path("component.json"); }
};

TEST_F(MoveCrashTest, EveryKilledMoveEndsAllOldOrAllNewAfterTheNextRun)
{
    // An uninterrupted run gives the number of crash points.
    auto fixture = prepare();
    const testing_support::ToolResult whole = run("move", 0);
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    ASSERT_EQ(tree(fixture->install), fixture->after());
    const long points = std::stol(whole.out);
    ASSERT_GT(points, 40);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<long> killPoints(static_cast<std::size_t>(points));
    std::iota(killPoints.begin(), killPoints.end(), 1);
    std::shuffle(killPoints.begin(), killPoints.end(), random);
    killPoints.resize(20);
    std::sort(killPoints.begin(), killPoints.end());

    int interruptedMidMove = 0;
    for (const long killAt : killPoints) {
        const bool rollback = random() % 2 == 0;
        SCOPED_TRACE("killed at log line " + std::to_string(killAt) + ", then " + (rollback ? "Rollback" : "Move"));
        fixture = prepare();
        const testing_support::ToolResult killed = run("move", killAt);
        ASSERT_EQ(killed.exitCode, -1) << "the run was not killed";
        const auto afterKill = tree(fixture->install);
        if (afterKill != versionOne(*fixture) && afterKill != fixture->after()) {
            ++interruptedMidMove;
        }

        const testing_support::ToolResult next = run(rollback ? "rollback" : "move", 0);
        EXPECT_EQ(next.exitCode, 0) << next.err;
        // A run killed after the move was committed may leave the file version 2 dropped: its
        // clean-up belonged to that run, and the file stays until the next update.
        const auto install = tree(fixture->install);
        auto newWithDropped = fixture->after();
        newWithDropped["obsolete.dll"] = "obsolete v1";
        const bool isNew = install == fixture->after() || install == newWithDropped;
        if (rollback) {
            EXPECT_TRUE(install == versionOne(*fixture) || isNew) << ::testing::PrintToString(install);
        } else {
            // The next Move finishes what was interrupted, and records it.
            EXPECT_TRUE(isNew) << ::testing::PrintToString(install);
            const auto settings =
                orv::updater_components::openSelfUpdateSettings(QString::fromStdString(settingsPath()));
            std::vector<std::string> recorded;
            for (const auto& file : fixture->files) {
                recorded.push_back((fixture->install / file.path).string());
            }
            EXPECT_EQ(orv::updater_components::readUpdateFiles(*settings, fixture->component->id), recorded);
        }
    }
    // The points must have hit moves half done, or the loop proves nothing.
    EXPECT_GE(interruptedMidMove, 3);
}

} // namespace
