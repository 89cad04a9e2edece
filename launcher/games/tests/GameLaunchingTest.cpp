#include "launcher/games/GameLaunching.h"

#include "testing/launcher/GamesTestSupport.h"
#include "testing/Recording.h"
#include "testing/ScopedVariable.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using holvex::file_system::Path;
using orv::game_handling::detectGameVersion;
using orv::game_handling::launchGame;

TEST(LaunchGame, StartsTheExecutableFromTheGameFolderWithTheArgumentsAsGivenAndReportsItsProcessId)
{
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    // A game folder with a blank in its name, the game one folder below it.
    const std::filesystem::path gameFolder = std::filesystem::path(temporary.path().toStdString()) / "Nexvale Prime";
    std::filesystem::create_directories(gameFolder / "bin");
    std::filesystem::copy_file(testing_support::recorderPath(), gameFolder / "bin" / "game.exe");
    const std::filesystem::path record = std::filesystem::path(temporary.path().toStdString()) / "record";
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
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const std::string gameFolder = temporary.path().toStdString();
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
