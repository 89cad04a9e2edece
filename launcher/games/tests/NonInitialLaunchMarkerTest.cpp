// launcher/games/NonInitialLaunchMarker.h: the marker file of a launch that is not the first.

#include "launcher/games/NonInitialLaunchMarker.h"

#include "foundation/windows/KnownFolders.h"
#include "installation/LauncherFolders.h"

#include "testing/FileContents.h"
#include "testing/launcher/GamesTestSupport.h"

#include <QDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

using holvex::fundamentals::EpicPlatform;
using holvex::fundamentals::SteamPlatform;
using orv::game_handling::NonInitialLaunchMarker;

class NonInitialLaunchMarkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(configFolder);
        std::filesystem::remove_all(markerFile);
    }

    const std::string configFolder = orv::launcher::configDirectory().toStdString();
    const std::string markerFile = configFolder + "/non-initial-launch.json";
};

TEST_F(NonInitialLaunchMarkerTest, TheConfigFolderIsThatOfTheLauncherUnderLocalApplicationData)
{
    const QString localAppData = QDir::cleanPath(QString::fromStdString(holvex::file_system::localAppDataFolder()));
    EXPECT_EQ(orv::launcher::configDirectory(), localAppData + "/Programs/Falkrin Orv/ORVlauncher/config");

    // Built without touching the disk.
    const NonInitialLaunchMarker marker;
    EXPECT_EQ(marker.filePath(), markerFile);
    EXPECT_FALSE(std::filesystem::exists(markerFile));
    EXPECT_FALSE(marker.gameId().hasValue());
    EXPECT_FALSE(marker.platform().hasValue());
}

TEST_F(NonInitialLaunchMarkerTest, AWriteReplacesTheFileWithThePairAndTheFileOutlivesTheRecord)
{
    {
        NonInitialLaunchMarker marker;
        marker.write(orv::environment::tarnelGameId, SteamPlatform);
        marker.write(orv::environment::morlithGameId, EpicPlatform);
        EXPECT_EQ(marker.gameId(), holvex::fundamentals::Optional<QString>(QString("morlith")));
        EXPECT_EQ(marker.platform(), std::string("epic"));
    }
    EXPECT_EQ(testing_support::readFile(markerFile), std::string("{\n     \"gameId\": \"morlith\",\n     \"platform\": \"epic\"\n}"));
}

TEST_F(NonInitialLaunchMarkerTest, AGameIdOutsideAsciiIsWrittenEscaped)
{
    NonInitialLaunchMarker marker;
    marker.write(orv::environment::OrvGameId(QString::fromUtf8("t\xC3\xA4rnel")), SteamPlatform);
    EXPECT_EQ(testing_support::readFile(markerFile), std::string("{\n     \"gameId\": \"t\\u00E4rnel\",\n     \"platform\": \"steam\"\n}"));
}

TEST_F(NonInitialLaunchMarkerTest, RemoveDeletesTheFileAndForgetsThePairAndNeverThrows)
{
    NonInitialLaunchMarker marker;
    marker.write(orv::environment::tarnelEmberholdGameId, SteamPlatform);
    ASSERT_TRUE(std::filesystem::exists(markerFile));

    // A fresh record removes what another one wrote, as after a failed store launch.
    NonInitialLaunchMarker fresh;
    fresh.remove();
    EXPECT_FALSE(std::filesystem::exists(markerFile));
    EXPECT_NO_THROW(fresh.remove());

    marker.remove();
    EXPECT_FALSE(marker.gameId().hasValue());
    EXPECT_FALSE(marker.platform().hasValue());
}

TEST_F(NonInitialLaunchMarkerTest, AFileThatCannotBeWrittenThrowsAfterRecordingThePair)
{
    std::filesystem::remove_all(configFolder);
    NonInitialLaunchMarker marker;
    try {
        marker.write(orv::environment::tarnelGameId, SteamPlatform);
        FAIL() << "the write succeeded without a config folder";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "Failed to serialize JSON file '" + markerFile + "'.");
    }
    EXPECT_EQ(marker.gameId(), holvex::fundamentals::Optional<QString>(QString("tarnel")));
    EXPECT_EQ(marker.platform(), std::string("steam"));
}

TEST_F(NonInitialLaunchMarkerTest, TheOldFileGoesFirstEvenWhenItIsAFolderOrALink)
{
    // A link is replaced, never followed: its target keeps its content.
    const std::string target = configFolder + "/target.json";
    std::ofstream(target) << "keep";
    std::filesystem::create_symlink(target, markerFile);
    NonInitialLaunchMarker marker;
    marker.write(orv::environment::tarnelGameId, SteamPlatform);
    EXPECT_FALSE(std::filesystem::is_symlink(markerFile));
    EXPECT_EQ(testing_support::readFile(target), std::string("keep"));

    std::filesystem::remove(markerFile);
    std::filesystem::create_directories(markerFile + "/inner");
    marker.write(orv::environment::morlithGameId, SteamPlatform);
    EXPECT_TRUE(std::filesystem::is_regular_file(markerFile));
}

} // namespace
