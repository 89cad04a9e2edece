// ORVlauncher.exe and the launch record (the games the user's launchers started, each known by its
// process's id, creation time and user): a copy of the game that this or another launcher run
// started holds Play back while it runs; a copy that reused a recorded id, or another account's
// copy, never does, also where the launcher may open other accounts' processes.

#include "launcher/app/tests/end-to-end/LauncherMachine.h"
#include "launcher/app/tests/end-to-end/PageServing.h"

#include "launcher/games/GameLaunching.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "testing/launcher/GamesTestSupport.h"
#include "testing/Polling.h"
#include "testing/ScopedVariable.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace launcher_program_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// A machine whose game is a program of its own that runs on, as a game does (a script would run
/// as its interpreter, which is not the game's program); the games it started are killed at its end.
class GameMachine {
public:
    GameMachine()
    {
        fs::copy_file(ORV_RECORDER, game, fs::copy_options::overwrite_existing);
    }

    ~GameMachine()
    {
        for (const std::string name : {"launched.txt", "earlier.txt"}) {
            if (const auto recording = testing_support::readRecording(machine.machine.path() / name)) {
                ::kill(static_cast<pid_t>(recording->pid), SIGKILL);
            }
        }
    }

    /// Starts a copy of the game as no launcher does; its id, once it runs.
    pid_t startCopy()
    {
        const pid_t copy = machine.startProgram(game, {}, environment("earlier.txt"));
        EXPECT_TRUE(testing_support::waitForRecording(machine.machine.path() / "earlier.txt")) << "the copy never ran";
        return copy;
    }

    /// The environment under which the game runs on and notes its start in the named file.
    std::map<std::string, std::string> environment(const std::string& recording) const
    {
        return {{"ORV_RECORDER_DELAY_MS", "600000"},
                {"ORV_RECORDER_OUTPUT", (machine.machine.path() / recording).string()},
                {"ORV_LAUNCHER_TIME_SCALE", "30"}};
    }

    /// The launch record of this machine (the path the program finds is fixed at its first use in
    /// a process, and each case has a machine of its own).
    fs::path record() const
    {
        return machine.dataFolder / "locks" / fs::path(orv::game_handling::launchRecordPath()).filename();
    }

    /// The record's line for a running copy of the game, as a launcher writes it.
    std::string entry(pid_t processId,
                      const std::function<void(holvex::process_launching::ProcessIdentity&)>& change = {}) const
    {
        return games_test_support::launchRecordLine(processId, game, change);
    }

    LauncherMachine machine;
    const fs::path game = machine.gameFolder / "bin" / "game.sh";
};

TEST(LaunchRecord, OnlyACopyThatAnotherLauncherRunStartedHoldsTheHeadlessLaunchBack)
{
    struct Case {
        const char* name;
        /// Prepares the machine for the running copy; answers the record's text.
        std::function<std::string(GameMachine& games, pid_t copy)> prepare;
        bool heldBack;
    };
    const std::vector<Case> cases{
        {"a copy another launcher run started", [](GameMachine& games, pid_t copy) { return games.entry(copy); }, true},
        {"a copy started outside that reused a recorded id",
         [](GameMachine& games, pid_t copy) {
             return games.entry(copy, [](auto& earlier) { earlier.creationTime -= 10000000; });
         },
         false},
        {"another account's copy, where the launcher may open it",
         [](GameMachine& games, pid_t copy) {
             const std::string text = games.entry(copy);
             oslayer::seedCurrentProcessElevated(true);
             oslayer::seedProcessUser(static_cast<oslayer::ProcessId>(copy), "S-1-5-21-1520546742-2836411387-3170957216-4242");
             return text;
         },
         false},
    };
    for (const Case& current : cases) {
        SCOPED_TRACE(current.name);
        GameMachine games;
        const pid_t copy = games.startCopy();
        const std::string record = current.prepare(games, copy);
        writeFile(games.record(), record);

        const LauncherExit exit = games.machine.run(
            {"--launcher-headless", "--launcher-game-directory", games.machine.gameFolder.string()},
            games.environment("launched.txt"));

        EXPECT_TRUE(exit.exited) << games.machine.output();
        EXPECT_EQ(exit.exitCode, 0) << games.machine.output();
        const std::string log = games.machine.log();
        const std::string heldBack =
            "The game is already running under PID " + std::to_string(copy) + ", it is not started again.";
        if (current.heldBack) {
            EXPECT_EQ(occurrences(log, heldBack), 1U) << log;
            EXPECT_FALSE(fs::exists(games.machine.machine.path() / "launched.txt"));
            EXPECT_EQ(readFile(games.record()), record);
        } else {
            EXPECT_EQ(occurrences(log, "it is not started again"), 0U) << log;
            const auto launched = testing_support::waitForRecording(games.machine.machine.path() / "launched.txt");
            if (!launched) {
                ADD_FAILURE() << "the game did not start\n" << log;
                continue;
            }
            EXPECT_NE(launched->pid, static_cast<unsigned long>(copy));
            // The copy's entry is dropped; the game started now is recorded.
            EXPECT_EQ(readFile(games.record()), games.entry(static_cast<pid_t>(launched->pid)))
                << log;
        }
    }
}

TEST(LaunchRecord, AGameThatThisLauncherRunStartedHoldsItsNextPlayBack)
{
    GameMachine games;
    // Play, and once more two seconds later, when the first launch has long been done.
    games.machine.installFrontendPage(R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
function start() {
  if (!window.log || !window.application || !window.game) { setTimeout(start, 20); return; }
  window.application.frontendLoadFinished();
  setTimeout(function () { window.game.launchInitialGame("standard"); }, 1000);
  setTimeout(function () { window.log.info("again"); window.game.launchInitialGame("standard"); }, 3000);
}
start();
</script></head><body>play twice</body></html>)");
    auto environment = games.environment("launched.txt");
    environment.erase("ORV_LAUNCHER_TIME_SCALE"); // the quit after the launch comes after the second Play
    const pid_t launcher = games.machine.start({"--launcher-game-directory", games.machine.gameFolder.string()},
                                               environment);
    ASSERT_TRUE(games.machine.waitForLog("[JS] again", 120s)) << games.machine.log() << games.machine.output();
    const auto launched = testing_support::waitForRecording(games.machine.machine.path() / "launched.txt");
    ASSERT_TRUE(launched.has_value()) << games.machine.log();
    ASSERT_TRUE(games.machine.waitForLog("it is not started again", 30s)) << games.machine.log();
    stop(games.machine, launcher);

    const std::string log = games.machine.log();
    EXPECT_EQ(occurrences(log, "The game was launched under PID " + std::to_string(launched->pid) + "."), 1U) << log;
    EXPECT_EQ(occurrences(log, "The game is already running under PID " + std::to_string(launched->pid)
                                   + ", it is not started again."),
              1U)
        << log;
}

TEST(LaunchRecord, AnOlderLaunchersEntryIsKeptWhicheverAccessToTheRecordFails)
{
    // Each open and each read of the record, in turn, fails with EIO (a disk error, or on Windows
    // another program's byte-range lock). The entry an older launcher wrote for a running copy
    // counts only by the record's last write time: a record whose bytes or time cannot be had holds
    // the launch back or is left as it is, never rewritten without that entry.
    long accesses = 0;
    for (long at = 0; at <= accesses; ++at) {
        SCOPED_TRACE("access " + std::to_string(at) + " of " + std::to_string(accesses) + " fails");
        GameMachine games;
        const pid_t copy = games.startCopy();
        const std::string record = std::to_string(copy) + " " + fs::canonical(games.game).string() + "\n";
        writeFile(games.record(), record);
        const fs::path count = games.machine.machine.path() / "accesses.txt";
        auto environment = games.environment("launched.txt");
        environment.insert({{"LD_PRELOAD", ORV_FILE_FAULT_LIBRARY},
                            {"ORV_TEST_FAULT_FILE", games.record().filename().string()},
                            {"ORV_TEST_FAULT_COUNT_FILE", count.string()},
                            {"ORV_TEST_FAULT_AT", std::to_string(at)}});

        const LauncherExit exit = games.machine.run(
            {"--launcher-headless", "--launcher-game-directory", games.machine.gameFolder.string()}, environment);

        EXPECT_TRUE(exit.exited) << games.machine.output();
        EXPECT_EQ(exit.exitCode, 0) << games.machine.output();
        const std::string log = games.machine.log();
        if (at == 0) {
            accesses = std::stol(readFile(count));
            EXPECT_EQ(occurrences(log, "it is not started again"), 1U) << log;
        }
        const std::string now = readFile(games.record());
        if (occurrences(log, "it is not started again") == 1U) {
            EXPECT_FALSE(fs::exists(games.machine.machine.path() / "launched.txt"));
            EXPECT_EQ(now, games.entry(copy)) << log;
        } else {
            EXPECT_EQ(now, record) << log;
        }
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    EXPECT_GT(accesses, 0);
}

} // namespace
} // namespace launcher_program_test
