#include "launcher/games/GameLaunching.h"

#include "testing/launcher/GamesTestSupport.h"
#include "testing/Polling.h"
#include "testing/Recording.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryDirectory.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using holvex::file_system::Path;
using holvex::fundamentals::Optional;
using orv::game_handling::detectGameVersion;
using orv::game_handling::launchGame;

TEST(LaunchGame, StartsTheExecutableFromTheGameFolderWithTheArgumentsAsGivenAndReportsItsProcessId)
{
    testing_support::TemporaryDirectory temporary;
    // A game folder with a blank in its name, the game one folder below it.
    const std::filesystem::path gameFolder = std::filesystem::path(temporary.path()) / "Nexvale Prime";
    std::filesystem::create_directories(gameFolder / "bin");
    std::filesystem::copy_file(testing_support::recorderPath(), gameFolder / "bin" / "game.exe");
    const std::filesystem::path record = std::filesystem::path(temporary.path()) / "record";
    const testing_support::ScopedVariable output("ORV_RECORDER_OUTPUT", record.c_str());
    testing_support::LogCapture capture;

    const auto processId = launchGame(Path(gameFolder.string()), Path("bin/game.exe"), {"-a", "two words"});

    ASSERT_TRUE(processId.hasValue());
    const auto recording = testing_support::waitForRecording(record);
    ASSERT_TRUE(recording.has_value());
    EXPECT_EQ(recording->arguments,
              (std::vector<std::string>{(gameFolder / "bin" / "game.exe").string(), "-a", "two words"}));
    EXPECT_EQ(recording->workingDirectory, std::filesystem::canonical(gameFolder).string());
    EXPECT_EQ(static_cast<qint64>(recording->pid), processId.value());
    EXPECT_EQ(recording->environment.at("ORV_RECORDER_OUTPUT"), record.string()) << "the launcher's environment";
    EXPECT_EQ(games_test_support::linesWith(capture, {"launch"}),
              (std::vector<std::string>{"I: Requested to launch the game.",
                                        "I: The game was launched under PID " + std::to_string(processId.value())
                                            + "."}));
}

TEST(LaunchGame, AStartThatFailsGivesNoProcessIdAndTheErrorLine)
{
    testing_support::TemporaryDirectory temporary;
    const std::string gameFolder = temporary.path();
    std::filesystem::copy_file(testing_support::recorderPath(), gameFolder + "/game.exe");

    struct Case {
        const char* name;
        std::string folder;
        std::string executable;
    };
    for (const Case& start : {Case{"missing executable", gameFolder, "missing.exe"},
                              Case{"missing game folder", gameFolder + "/gone", "game.exe"}}) {
        testing_support::LogCapture capture;
        holvex::fundamentals::Optional<qint64> processId;
        EXPECT_NO_THROW(processId = launchGame(Path(start.folder), Path(start.executable), {}));
        EXPECT_FALSE(processId.hasValue()) << start.name;
        EXPECT_EQ(games_test_support::linesWith(capture, {"launch"}),
                  (std::vector<std::string>{"I: Requested to launch the game.", "E: Failed to launch game!"}))
            << start.name;
    }
}

// Which running copies of the game hold a launch back: only one started since this run began
// (its own launch, or another launcher's of the same burst), and only while it runs. A copy that ran
// before (the game that started the launcher) never does.
TEST(LaunchGame, OnlyACopyStartedSinceTheRunBeganHoldsTheLaunchBackAndOnlyWhileItRuns)
{
    testing_support::TemporaryDirectory temporary;
    const std::filesystem::path folder(temporary.path());
    std::filesystem::create_directories(folder / "game");
    const std::filesystem::path game = folder / "game" / "game.exe";
    std::filesystem::copy_file(testing_support::recorderPath(), game);
    // Every copy runs on, as a game does.
    const testing_support::ScopedVariable delay("ORV_RECORDER_DELAY_MS", "600000");
    std::vector<qint64> copies;
    const auto startedElsewhere = [&](const std::string& name) {
        const testing_support::ScopedVariable output("ORV_RECORDER_OUTPUT", (folder / name).c_str());
        qint64 processId = 0;
        EXPECT_TRUE(QProcess::startDetached(QString::fromStdString(game.string()), {}, {}, &processId));
        copies.push_back(processId);
        EXPECT_TRUE(testing_support::waitForRecording(folder / name)) << name << " never ran";
        return processId;
    };
    const auto launch = [&](const std::string& name) {
        const testing_support::ScopedVariable output("ORV_RECORDER_OUTPUT", (folder / name).c_str());
        const auto processId = launchGame(Path((folder / "game").string()), Path("game.exe"), {"-modded"});
        if (processId) {
            copies.push_back(*processId);
        }
        return processId;
    };
    const auto end = [](qint64 processId) {
        ::kill(static_cast<pid_t>(processId), SIGKILL);
        EXPECT_TRUE(testing_support::waitUntil([processId] {
            return !std::filesystem::exists("/proc/" + std::to_string(processId) + "/exe");
        }));
    };

    const qint64 before = startedElsewhere("before");
    orv::game_handling::noteProcessesAtStart();
    testing_support::LogCapture capture;

    const auto own = launch("own");
    ASSERT_TRUE(own.hasValue());
    EXPECT_NE(*own, before);
    EXPECT_EQ(testing_support::expectRecording(folder / "own").arguments,
              (std::vector<std::string>{game.string(), "-modded"}));

    // A second request while the run's own copy runs: that copy is the answer, nothing starts.
    EXPECT_EQ(launch("again"), own);
    EXPECT_FALSE(std::filesystem::exists(folder / "again"));

    // Once it ended, a copy another launcher started since holds the launch back the same way.
    end(*own);
    const qint64 other = startedElsewhere("other");
    EXPECT_EQ(launch("third"), Optional<qint64>(other));
    EXPECT_FALSE(std::filesystem::exists(folder / "third"));

    // With only the copy from before left, the game starts.
    end(other);
    const auto fourth = launch("fourth");
    ASSERT_TRUE(fourth.hasValue());
    EXPECT_TRUE(testing_support::waitForRecording(folder / "fourth"));
    EXPECT_EQ(games_test_support::linesWith(capture, {"already running"}),
              (std::vector<std::string>{
                  "I: The game is already running under PID " + std::to_string(*own) + ", it is not started again.",
                  "I: The game is already running under PID " + std::to_string(other) + ", it is not started again."}));
    for (const qint64 copy : copies) {
        ::kill(static_cast<pid_t>(copy), SIGKILL);
    }
}

const std::string fixtures = ORV_PE_FIXTURE_DIR;

TEST(DetectGameVersion, ReadsTheProductVersionTextOfTheFirstGameUnchanged)
{
    testing_support::LogCapture capture;

    // The resource's fixed numbers are 2,1,0,0: the text is what counts, not widened or parsed.
    EXPECT_EQ(detectGameVersion(orv::environment::nexvalePrimeGameId, Path(fixtures + "/game.exe")),
              std::string("2.1 Beta (build 77)"));
    EXPECT_EQ(detectGameVersion(orv::environment::nexvalePrimeGameId, Path(fixtures + "/versioned.exe")),
              std::string("1.2.3.4"));
    EXPECT_EQ(games_test_support::linesWith(capture, {"version"}),
              (std::vector<std::string>{"D: Detected nexvalePrime version 2.1 Beta (build 77).",
                                        "D: Detected nexvalePrime version 1.2.3.4."}));
}

TEST(DetectGameVersion, OtherGamesAreNotSupportedEvenWithAVersionedFile)
{
    for (const auto& game : {orv::environment::tarnelGameId, orv::environment::tarnelEmberholdGameId,
                             orv::environment::morlithGameId}) {
        testing_support::LogCapture capture;
        EXPECT_FALSE(detectGameVersion(game, Path(fixtures + "/game.exe")).hasValue());
        EXPECT_EQ(games_test_support::linesWith(capture, {"ersion"}),
                  (std::vector<std::string>{"D: Version detection is not supported for '" + game.toStdString()
                                            + "', returning null."}));
    }
}

TEST(DetectGameVersion, AnUnreadableVersionGivesTheErrorLineAndNothing)
{
    struct Case {
        std::string file;
        std::string reason;
    };
    const std::string missing = fixtures + "/missing.exe";
    for (const Case& broken : {Case{fixtures + "/plain.exe", "Failed to get file version information size, error 1812."},
                               Case{fixtures + "/unversioned.exe", "Failed to get file version information size, error 1813."},
                               Case{missing, "Failed performing an operation upon the file '" + missing + "'."}}) {
        testing_support::LogCapture capture;
        holvex::fundamentals::Optional<std::string> version;
        EXPECT_NO_THROW(version = detectGameVersion(orv::environment::nexvalePrimeGameId, Path(broken.file)));
        EXPECT_FALSE(version.hasValue()) << broken.file;
        const auto errors = testing_support::linesAt(capture, Poco::Message::PRIO_ERROR);
        ASSERT_FALSE(errors.empty()) << broken.file;
        EXPECT_EQ(errors.back().rfind("Failed to read nexvalePrime version: ", 0), 0u) << errors.back();
        EXPECT_NE(errors.back().find(broken.reason), std::string::npos) << errors.back();
    }
}

} // namespace
