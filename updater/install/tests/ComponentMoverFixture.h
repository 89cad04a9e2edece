#pragma once
// The component mover's test fixture, shared by the tests of the mover, of the interrupted move and of
// the update transaction: the five-file launcher component (version 1 installed and recorded,
// version 2 downloaded), its self-update.ini and the configuration of a run.

#include "updater/install/ComponentMover.h"
#include "updater/install/LinkPolicy.h"
#include "updater/install/SelfUpdateSettings.h"
#include "updater/install/SharingRetry.h"
#include "updater/install/UpdateRecording.h"
#include "testing/updater/MoverTestSupport.h"
#include "testing/updater/UpdaterTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace mover_fixture {

using namespace orv::updater_components;
using mover_test::ComponentFixture;
namespace fs = std::filesystem;

inline bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

/// Deletes the mover's kept copies; whether every one went.
inline bool deleteOldFiles(ComponentMover& mover)
{
    std::vector<std::string> left;
    return mover.deleteOldFiles(left) && left.empty();
}

class ComponentMoverTest : public updater_test::UpdaterTest {
protected:
    // Links are those of an elevated run unless a test says otherwise (whoever runs the tests).
    ComponentMoverTest()
    {
        options.setClientUpdatePath(fixture.install.string());
        setLinksFollowed(false);
    }
    ~ComponentMoverTest() override
    {
        setLinksFollowed(std::nullopt);
        setSharingRetryLimit();
    }

    /// Moves the downloaded files and commits or undoes as the component manager does; the move's
    /// result.
    ComponentMoverResult moveAndFinish(ComponentMover& mover)
    {
        const ComponentMoverResult result = mover.moveComponent(fixture.component->downloadedFiles);
        if (result == ComponentMoverResult::Success) {
            mover.commit({});
            EXPECT_TRUE(deleteOldFiles(mover));
            EXPECT_TRUE(mover.removeJournal());
        } else {
            EXPECT_TRUE(mover.undo());
        }
        return result;
    }

    fs::path journal() const { return fixture.install / "desktop-orv-launcher.move-journal"; }

    std::string installed(const std::string& relative) const { return (fixture.install / relative).string(); }

    /// What self-update.ini says of the component now, read from the disk.
    std::vector<std::string> recordedFiles(const std::string& id) const
    {
        std::vector<std::string> files;
        EXPECT_TRUE(selfUpdate.read([&](QSettings& settings) { files = readUpdateFiles(settings, id); }));
        return files;
    }
    std::string recordedVersion(const std::string& id) const
    {
        std::string version;
        EXPECT_TRUE(selfUpdate.read([&](QSettings& settings) { version = readMountPoint(settings, id).version; }));
        return version;
    }

    ComponentFixture fixture{scratch, mover_test::fiveFiles()};
    SelfUpdateSettingsFile selfUpdate{path("self-update.ini")};
    holvex::commandline::CmdlineOptions options{std::vector<std::string>{}};
    UpdaterConfiguration configuration{fixture.download.string(), path("prefetch"), options};
};

} // namespace mover_fixture
