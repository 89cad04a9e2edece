#include "launcher/app/GameLaunchController.h"

#include "launcher/games/GameMetaTypes.h"
#include "testing/LogCapture.h"
#include "testing/Recording.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryDirectory.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using orv::configuration::EditionName;
using orv::launcher_application::GameLaunchController;

/// A game directory whose editions are copies of the recorder, each writing its recording where
/// ORV_RECORDER_OUTPUT says.
class GameLaunchControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        orv::game_handling::registerGameMetaTypes();
        fs::create_directories(gameDirectory / "bin");
        fs::copy_file(testing_support::recorderPath(), gameDirectory / "bin" / "game.exe");
    }

    GameLaunchController controller(const QStringList& handedOn)
    {
        return GameLaunchController(gameDirectory.string(), handedOn,
                                    {{EditionName("default"), "bin/game.exe"}, {EditionName("broken"), "bin/gone.exe"}});
    }

    /// The game's arguments (without the program) of the next recording.
    std::vector<std::string> recordedArguments()
    {
        const auto recording = testing_support::waitForRecording(record);
        fs::remove(record);
        if (!recording) {
            ADD_FAILURE() << "the game did not start";
            return {};
        }
        EXPECT_EQ(recording->workingDirectory, fs::canonical(gameDirectory).string());
        // A game that still runs is not started again: the next launch waits until this one ended.
        EXPECT_TRUE(testing_support::waitForEndOf(recording->pid)) << "the game never ended";
        return std::vector<std::string>(recording->arguments.begin() + 1, recording->arguments.end());
    }

    std::vector<std::string> linesAt(Poco::Message::Priority priority) const
    {
        return testing_support::linesAt(capture, priority);
    }

    testing_support::TemporaryDirectory temporary;
    fs::path gameDirectory = fs::path(temporary.path()) / "Nexvale Prime";
    fs::path record = fs::path(temporary.path()) / "record";
    testing_support::ScopedVariable output{"ORV_RECORDER_OUTPUT", record.c_str()};
    testing_support::LogCapture capture;
};

TEST_F(GameLaunchControllerTest, TheGameGetsTheHandedOnArgumentsAndTheModsArgumentOnce)
{
    auto launcher = controller({"-window", "two words", "-modded"});
    QSignalSpy succeeded(&launcher, &GameLaunchController::launchSucceeded);
    QSignalSpy failed(&launcher, &GameLaunchController::launchFailed);

    // Switching mods off removes the "-modded" of the command line too.
    EXPECT_FALSE(launcher.modsEnabled());
    launcher.setModsEnabled(false);
    launcher.addArgument("-runningOnSteamDeck");
    launcher.addArgument("-runningOnSteamDeck");
    launcher.setModsEnabled(true);
    launcher.setModsEnabled(true);
    launcher.addArgument("-Modded");
    EXPECT_TRUE(launcher.modsEnabled());
    launcher.onLaunchGame(EditionName("default"));

    EXPECT_EQ(recordedArguments(),
              (std::vector<std::string>{"-window", "two words", "-runningOnSteamDeck", "-modded", "-Modded"}));
    ASSERT_EQ(succeeded.count(), 1);
    EXPECT_EQ(succeeded.at(0).at(0).value<EditionName>(), EditionName("default"));
    EXPECT_EQ(failed.count(), 0);

    launcher.setModsEnabled(false);
    EXPECT_FALSE(launcher.modsEnabled());
    launcher.onLaunchGame(EditionName("default"));
    EXPECT_EQ(recordedArguments(), (std::vector<std::string>{"-window", "two words", "-runningOnSteamDeck", "-Modded"}));
    EXPECT_EQ(succeeded.count(), 2);
    EXPECT_EQ(failed.count(), 0);
}

TEST_F(GameLaunchControllerTest, AnUnknownEditionOrAGameThatCannotStartFailsOnce)
{
    auto launcher = controller({});
    QSignalSpy succeeded(&launcher, &GameLaunchController::launchSucceeded);
    QSignalSpy failed(&launcher, &GameLaunchController::launchFailed);

    launcher.onLaunchGame(EditionName("Default"));
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(succeeded.count(), 0);
    const auto errors = linesAt(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(errors.size(), 1u) << capture.dump();
    // One line: the error's message, without its stack.
    EXPECT_EQ(errors[0],
              "Failed to launch the initial game edition 'Default'. The game configuration has no edition 'Default'.");
    EXPECT_FALSE(capture.contains("Requested to launch the game.")) << "nothing was started";

    // An edition named by the page with a line break stays on its line.
    capture.clear();
    launcher.onLaunchGame(EditionName("x\r\n[Fatal] forged"));
    const auto forged = linesAt(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(forged.size(), 1u);
    EXPECT_EQ(forged[0], "Failed to launch the initial game edition 'x\\r\\n[Fatal] forged'. The game configuration has "
                         "no edition 'x\\r\\n[Fatal] forged'.");

    // The executable is missing: the game layer's own error line, then one failure.
    capture.clear();
    launcher.onLaunchGame(EditionName("broken"));
    EXPECT_EQ(failed.count(), 3);
    EXPECT_EQ(succeeded.count(), 0);
    EXPECT_EQ(linesAt(Poco::Message::PRIO_ERROR), (std::vector<std::string>{"Failed to launch game!"}));

    // No game directory at all: the path's own error, caught, and one failure.
    GameLaunchController nowhere("", {}, {{EditionName("default"), "bin/game.exe"}});
    QSignalSpy nowhereFailed(&nowhere, &GameLaunchController::launchFailed);
    capture.clear();
    nowhere.onLaunchGame(EditionName("default"));
    EXPECT_EQ(nowhereFailed.count(), 1);
    ASSERT_EQ(linesAt(Poco::Message::PRIO_ERROR).size(), 1u) << capture.dump();
    EXPECT_EQ(linesAt(Poco::Message::PRIO_ERROR)[0].rfind("Failed to launch the initial game edition 'default'. ", 0),
              0u);
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(GameLaunchControllerTest, ADelayedLaunchStartsTheRememberedEditionEachTimeUntilItIsForgotten)
{
    auto launcher = controller({"-a"});
    QSignalSpy succeeded(&launcher, &GameLaunchController::launchSucceeded);
    QSignalSpy failed(&launcher, &GameLaunchController::launchFailed);

    launcher.onPerformDelayedLaunch();
    EXPECT_EQ(linesAt(Poco::Message::PRIO_ERROR),
              (std::vector<std::string>{"Requested delayed launch, but no game is set."}));

    launcher.enableDelayedLaunch(EditionName("broken"));
    launcher.enableDelayedLaunch(EditionName("default"));
    launcher.onPerformDelayedLaunch();
    EXPECT_EQ(recordedArguments(), (std::vector<std::string>{"-a"}));
    launcher.onPerformDelayedLaunch();
    EXPECT_EQ(recordedArguments(), (std::vector<std::string>{"-a"}));
    EXPECT_EQ(succeeded.count(), 2);

    capture.clear();
    launcher.disableDelayedLaunch();
    launcher.onPerformDelayedLaunch();
    EXPECT_EQ(linesAt(Poco::Message::PRIO_ERROR),
              (std::vector<std::string>{"Requested delayed launch, but no game is set."}));
    EXPECT_EQ(succeeded.count(), 2);
    EXPECT_EQ(failed.count(), 0);
    EXPECT_EQ(linesAt(Poco::Message::PRIO_DEBUG), (std::vector<std::string>{"Delayed launch disabled."}));
}

} // namespace
