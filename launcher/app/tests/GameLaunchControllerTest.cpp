// launcher/app/launch/GameLaunchController.h: launching a game, delayed launches and the launch turn.

#include "launcher/app/launch/GameLaunchController.h"

#include "foundation/files/Path.h"
#include "launcher/app/launch/EmergencyLaunch.h"
#include "launcher/games/GameLaunching.h"
#include "launcher/games/GameMetaTypes.h"
#include "platform/GlobalMutex.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"
#include "testing/Recording.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TemporaryMachineRoot.h"

#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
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

    /// Runs the events until the launch's outcome has come, one more signal of the two (at most
    /// 30 s).
    static bool waitForOutcome(const QSignalSpy& succeeded, const QSignalSpy& failed)
    {
        const int before = succeeded.count() + failed.count();
        return QTest::qWaitFor([&] { return succeeded.count() + failed.count() > before; }, 30000);
    }

    std::vector<std::string> linesAt(Poco::Message::Priority priority) const
    {
        return testing_support::linesAt(capture, priority);
    }

    // The launch turn's mutex and the launch record belong to this machine.
    testing_support::TemporaryMachineRoot machine;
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
    ASSERT_TRUE(waitForOutcome(succeeded, failed));

    EXPECT_EQ(recordedArguments(),
              (std::vector<std::string>{"-window", "two words", "-runningOnSteamDeck", "-modded", "-Modded"}));
    ASSERT_EQ(succeeded.count(), 1);
    EXPECT_EQ(succeeded.at(0).at(0).value<EditionName>(), EditionName("default"));
    EXPECT_EQ(failed.count(), 0);

    launcher.setModsEnabled(false);
    EXPECT_FALSE(launcher.modsEnabled());
    launcher.onLaunchGame(EditionName("default"));
    ASSERT_TRUE(waitForOutcome(succeeded, failed));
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
    ASSERT_TRUE(waitForOutcome(succeeded, failed));
    EXPECT_EQ(failed.count(), 3);
    EXPECT_EQ(succeeded.count(), 0);
    EXPECT_EQ(linesAt(Poco::Message::PRIO_ERROR), (std::vector<std::string>{"Failed to launch game!"}));

    // No game directory at all: the path's own error, caught, and one failure.
    GameLaunchController nowhere("", {}, {{EditionName("default"), "bin/game.exe"}});
    QSignalSpy nowhereSucceeded(&nowhere, &GameLaunchController::launchSucceeded);
    QSignalSpy nowhereFailed(&nowhere, &GameLaunchController::launchFailed);
    capture.clear();
    nowhere.onLaunchGame(EditionName("default"));
    ASSERT_TRUE(waitForOutcome(nowhereSucceeded, nowhereFailed));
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
    ASSERT_TRUE(waitForOutcome(succeeded, failed));
    EXPECT_EQ(recordedArguments(), (std::vector<std::string>{"-a"}));
    launcher.onPerformDelayedLaunch();
    ASSERT_TRUE(waitForOutcome(succeeded, failed));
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

// Another launcher holds the launch turn: the request returns at once, a second request while the
// first waits starts nothing of its own, and the game starts once the turn is let go, with its
// outcome reported on the controller's thread.
TEST_F(GameLaunchControllerTest, WhileAnotherHoldsTheTurnARequestReturnsAtOnceAndTheGameStartsOnceWhenItIsLetGo)
{
    auto launcher = controller({"-a"});
    QSignalSpy succeeded(&launcher, &GameLaunchController::launchSucceeded);
    QSignalSpy failed(&launcher, &GameLaunchController::launchFailed);
    std::vector<QThread*> signalThreads;
    QObject::connect(&launcher, &GameLaunchController::launchSucceeded, &launcher,
                     [&signalThreads] { signalThreads.push_back(QThread::currentThread()); }, Qt::DirectConnection);
    auto held = std::make_unique<holvex::single_instance::GlobalMutexTurn>(orv::game_handling::launchTurnMutexName,
                                                                           std::chrono::milliseconds(0));
    ASSERT_EQ(held->outcome(), holvex::single_instance::GlobalMutexTurn::Outcome::Held);

    const auto before = std::chrono::steady_clock::now();
    launcher.onLaunchGame(EditionName("default"));
    launcher.onLaunchGame(EditionName("default"));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return capture.contains("Another launch of a game is under way; waiting for it to end."); }));
    EXPECT_TRUE(capture.contains(
        "A launch of the game is under way; the request for edition 'default' is answered by it."));
    QTest::qWait(300);
    EXPECT_EQ(succeeded.count() + failed.count(), 0);
    EXPECT_FALSE(fs::exists(record)) << "started while another held the turn";

    held.reset();
    ASSERT_TRUE(waitForOutcome(succeeded, failed));
    EXPECT_EQ(recordedArguments(), (std::vector<std::string>{"-a"}));
    EXPECT_EQ(succeeded.count(), 1);
    EXPECT_EQ(failed.count(), 0);
    EXPECT_EQ(signalThreads, (std::vector<QThread*>{launcher.thread()}));
    QTest::qWait(200);
    EXPECT_EQ(succeeded.count(), 1) << "the second request had no outcome of its own";
    const auto information = linesAt(Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(std::count(information.begin(), information.end(), "Requested to launch the game."), 1) << capture.dump();
    EXPECT_FALSE(capture.contains("did not end within")) << capture.dump();
}

// The launcher quits while a launch waits for the turn: the wait ends at once, and nothing starts or
// is reported, also once the turn is let go; the controller going away does the same.
TEST_F(GameLaunchControllerTest, AbandoningALaunchThatWaitsForTheTurnStartsAndReportsNothing)
{
    auto held = std::make_unique<holvex::single_instance::GlobalMutexTurn>(orv::game_handling::launchTurnMutexName,
                                                                           std::chrono::milliseconds(0));
    ASSERT_EQ(held->outcome(), holvex::single_instance::GlobalMutexTurn::Outcome::Held);
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "the controller destroyed" : "the launch abandoned");
        capture.clear();
        auto launcher = std::make_unique<GameLaunchController>(gameDirectory.string(), QStringList{},
                                                               orv::configuration::Editions{{EditionName("default"), "bin/game.exe"}});
        QSignalSpy succeeded(launcher.get(), &GameLaunchController::launchSucceeded);
        QSignalSpy failed(launcher.get(), &GameLaunchController::launchFailed);
        launcher->onLaunchGame(EditionName("default"));
        ASSERT_TRUE(testing_support::waitUntil(
            [&] { return capture.contains("Another launch of a game is under way; waiting for it to end."); }));

        const auto before = std::chrono::steady_clock::now();
        if (destroyed) {
            launcher.reset();
        } else {
            launcher->abandonLaunch();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
        EXPECT_TRUE(capture.contains("The launch of the game was given up while it waited for its turn."));
        if (!destroyed) {
            launcher->onLaunchGame(EditionName("default"));
            EXPECT_TRUE(capture.contains("The launcher is quitting; edition 'default' is not launched."));
            QTest::qWait(300);
            EXPECT_EQ(succeeded.count() + failed.count(), 0);
        }
    }
    held.reset();
    QTest::qWait(300);
    EXPECT_FALSE(fs::exists(record)) << "a game started after its launch was given up";
    EXPECT_FALSE(capture.contains("The game was launched under PID")) << capture.dump();
}

// The launcher quits while its launch starts the game, and crashes in the rest of its quit: the
// emergency launch starts nothing, as the launcher has started the game, though no outcome was
// reported and the launch record (a folder where it belongs) does not hold the game.
TEST_F(GameLaunchControllerTest, ACrashAfterTheLauncherStartedTheGameStartsItNoSecondTimeThoughTheOutcomeWasNotReported)
{
    const fs::path launchRecord = orv::game_handling::launchRecordPath();
    fs::remove_all(launchRecord);
    fs::create_directories(launchRecord / "inside");
    const testing_support::ScopedVariable runs{"ORV_RECORDER_DELAY_MS", "5000"};
    orv::launcher::emergencyLaunchHolder().launched = false;
    orv::launcher::installEmergencyLaunch([this] {
        orv::game_handling::launchGame(holvex::file_system::Path(gameDirectory.string()),
                                       holvex::file_system::Path("bin/game.exe"), {"-emergency"});
    });
    auto launcher = controller({});
    QSignalSpy succeeded(&launcher, &GameLaunchController::launchSucceeded);

    launcher.onLaunchGame(EditionName("default"));
    const auto recording = testing_support::waitForRecording(record);
    ASSERT_TRUE(recording) << "the game did not start";
    launcher.abandonLaunch();
    EXPECT_TRUE(orv::launcher::runEmergencyLaunch());
    orv::launcher::removeEmergencyLaunch();
    orv::launcher::emergencyLaunchHolder().launched = false;

    ::kill(static_cast<pid_t>(recording->pid), SIGKILL);
    EXPECT_EQ(capture.count("The game was launched under PID"), 1u) << capture.dump();
    EXPECT_TRUE(capture.contains("The game has already been started by this launcher, it is not started again."))
        << capture.dump();
    EXPECT_EQ(succeeded.count(), 0);
    fs::remove_all(launchRecord);
}

} // namespace
