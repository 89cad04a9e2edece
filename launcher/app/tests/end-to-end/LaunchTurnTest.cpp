// ORVlauncher.exe under a virtual display while another process holds the launch turn (the named
// mutex under which launchers take turns at starting the game): the page's ticks reach the launcher
// and the channel's round trips come back as promptly as ever, a second Play joins the launch that
// waits, the game starts once when the turn is let go or its bound has passed, and a quit meanwhile
// ends the launcher without starting the game. The page reports over the launcher's own log
// context ("[JS] ..." lines).

#include "launcher/app/tests/end-to-end/LauncherMachine.h"
#include "launcher/app/tests/end-to-end/PageServing.h"

#include "launcher/games/GameLaunching.h"
#include "platform/GlobalMutex.h"
#include "testing/PairedRuns.h"
#include "testing/Polling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace launcher_program_test {
namespace {

using namespace std::chrono_literals;
using holvex::single_instance::GlobalMutexTurn;

// A second after it is ready the page presses Play, and once more a second later; from the first
// press on, a 100 ms tick sends its time of day to the launcher's log, and a call goes to the
// launcher as soon as the previous one came back, its slowest answer reported every second. With
// "{{quit}}" set the page quits the launcher two seconds after the first press.
constexpr const char* playingPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
function timeOfDay() {
  var now = new Date();
  return ((now.getHours() * 60 + now.getMinutes()) * 60 + now.getSeconds()) * 1000 + now.getMilliseconds();
}
var trips = 0, slowest = 0, sent = 0;
function call() {
  sent = performance.now();
  window.application.finalizeSetup();
}
function answered() {
  slowest = Math.max(slowest, performance.now() - sent);
  ++trips;
  setTimeout(call, 20);
}
function play() {
  window.application.setUpFinished.connect(answered);
  call();
  setInterval(function () { window.log.info("tick sent at " + timeOfDay()); }, 100);
  setInterval(function () {
    window.log.info("round trips: " + trips + ", the slowest " + Math.round(slowest) + " ms");
  }, 1000);
  window.log.info("play");
  window.game.launchInitialGame("standard");
  setTimeout(function () { window.game.launchInitialGame("standard"); }, 1000);
  if ({{quit}}) {
    setTimeout(function () { window.log.info("quit"); window.application.quit(); }, 2000);
  }
}
function start() {
  if (!window.log || !window.application || !window.game) { setTimeout(start, 20); return; }
  window.application.frontendLoadFinished();
  window.log.info("page ready");
  setTimeout(play, 1000);
}
start();
</script></head><body>play</body></html>)";

/// The turn, held by this process (another process to the launcher) until it is reset.
std::unique_ptr<GlobalMutexTurn> holdTheTurn()
{
    auto turn = std::make_unique<GlobalMutexTurn>(orv::game_handling::launchTurnMutexName, 0ms);
    EXPECT_EQ(turn->outcome(), GlobalMutexTurn::Outcome::Held);
    return turn;
}

/// The log's lines from the one holding `from` on.
std::vector<std::string> linesFrom(const std::string& log, const std::string& from)
{
    std::vector<std::string> lines;
    std::istringstream stream(log);
    bool started = false;
    for (std::string line; std::getline(stream, line);) {
        started = started || line.find(from) != std::string::npos;
        if (started) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(LaunchTurn, WhileAnotherProcessHoldsTheTurnThePageAndTheChannelKeepAnsweringAndTheGameStartsOnce)
{
    struct Case {
        const char* name;
        bool letGo; ///< otherwise held until the bound has passed
    };
    for (const Case& current : {Case{"let go after three seconds", true}, Case{"held beyond the bound", false}}) {
        SCOPED_TRACE(current.name);
        LauncherMachine machine;
        machine.installFrontendPage(fill(playingPage, {{"quit", "false"}}));
        auto turn = holdTheTurn();
        const pid_t launcher = machine.start({"--launcher-game-directory", machine.gameFolder.string()});
        ASSERT_TRUE(machine.waitForLog("Another launch of a game is under way; waiting for it to end.", 120s))
            << machine.log() << machine.output();
        if (current.letGo) {
            std::this_thread::sleep_for(3s);
            EXPECT_EQ(machine.launches(), 0) << "started while the turn was held";
            turn.reset();
        } else {
            EXPECT_TRUE(machine.waitForLog("did not end within 10000 ms", 30s)) << machine.log();
        }
        const auto letGo = std::chrono::system_clock::now();
        ASSERT_TRUE(machine.waitForLaunches(1, 30s)) << machine.log();
        const auto started = std::chrono::system_clock::now() - letGo;
        // The page's reports of the time after the start, and the launcher's quit after it.
        std::this_thread::sleep_for(2s);
        turn.reset();
        stop(machine, launcher);

        const std::string log = machine.log();
        const std::vector<std::string> lines = linesFrom(log, "[JS] play");
        const std::regex tick(R"(\[JS\] tick sent at (\d+)$)");
        const std::regex report(R"(\[JS\] round trips: (\d+), the slowest (\d+) ms$)");
        std::vector<double> delays; // each tick's, from its sending to its line in the launcher's log
        std::smatch lastReport;
        for (const std::string& line : lines) {
            std::smatch parts;
            if (std::regex_search(line, parts, tick)) {
                delays.push_back(static_cast<double>(logLineTime(line) - std::stoll(parts[1])));
            } else if (std::regex_search(line, parts, report)) {
                lastReport = parts;
            }
        }
        ASSERT_FALSE(lastReport.empty()) << log;
        ASSERT_FALSE(delays.empty()) << log;
        const double latest = *std::max_element(delays.begin(), delays.end());
        const double typical = testing_support::median(delays);
        std::cout << delays.size() << " ticks, the typical one reached the launcher " << typical
                  << " ms after its sending, the latest " << latest << " ms; " << lastReport[1]
                  << " round trips, the slowest " << lastReport[2] << " ms.\n";
        EXPECT_GE(delays.size(), current.letGo ? 30U : 100U) << log;
        // A window's thread that waited for the turn would hold every tick and answer for the whole
        // wait (3 s, or the 10 s bound); one that waited in slices would hold back the typical tick.
        // A machine shared with others holds a process back for a few hundred milliseconds now and
        // then (up to 0.8 s seen on two cores), so a single tick or answer is allowed that much.
        EXPECT_LT(typical, 20) << log;
        EXPECT_LT(latest, 1000) << log;
        EXPECT_GE(std::stol(lastReport[1]), current.letGo ? 30L : 100L) << log;
        EXPECT_LT(std::stol(lastReport[2]), 1000) << log;
        // The second Play joined the launch that waited: the game started once, once the turn came.
        EXPECT_EQ(occurrences(log, "A launch of the game is under way; the request for edition 'standard' is answered "
                                   "by it."),
                  1U)
            << log;
        EXPECT_EQ(occurrences(log, "Requested to launch the game."), 1U) << log;
        EXPECT_EQ(machine.launches(), 1) << log;
        EXPECT_EQ(occurrences(log, "did not end within 10000 ms"), current.letGo ? 0U : 1U) << log;
        if (current.letGo) {
            EXPECT_LT(started, 2s);
        }
    }
}

TEST(LaunchTurn, AQuitWhileALaunchWaitsForTheTurnEndsTheLauncherAndStartsNoGame)
{
    LauncherMachine machine;
    machine.installFrontendPage(fill(playingPage, {{"quit", "true"}}));
    auto turn = holdTheTurn();
    const pid_t launcher = machine.start({"--launcher-game-directory", machine.gameFolder.string()});
    ASSERT_TRUE(machine.waitForLog("[JS] play", 120s)) << machine.log() << machine.output();
    const auto exit = machine.wait(launcher, 60s);
    ASSERT_TRUE(exit.has_value()) << machine.log();
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->exitCode, 0) << machine.output();
    EXPECT_NE(machine.log().find("[JS] quit"), std::string::npos) << machine.log();

    // The turn let go after the launcher has gone starts nothing either.
    turn.reset();
    std::this_thread::sleep_for(1s);
    const std::string log = machine.log();
    EXPECT_EQ(machine.launches(), 0) << log;
    EXPECT_EQ(occurrences(log, "The launch of the game was given up while it waited for its turn."), 1U) << log;
    EXPECT_EQ(occurrences(log, "The game was launched under PID"), 0U) << log;
    EXPECT_EQ(occurrences(log, "did not end within"), 0U) << log;
}

} // namespace
} // namespace launcher_program_test
