// Runs the real ORVlauncher.exe as a child process on fake machines (LauncherMachine.h): the
// headless run to the game's start, the installation check, the emergency launch after an abort,
// the frontend's load fallback in window mode, an offline start that symbolises no stack, the
// updater at quit and the hand-over between two launchers. Waits that the launcher takes from the
// clock are shortened with ORV_LAUNCHER_TIME_SCALE.

#include "launcher/app/tests/end-to-end/LauncherMachine.h"

#include "environment/EnvironmentSettings.h"
#include "foundation/windows/KnownFolders.h"
#include "oslayer/security/CodeSigning.h"
#include "oslayer/seeds/CodeSigningSeeds.h"
#include "testing/CodeSigningFixtures.h"
#include "testing/FileContents.h"
#include "testing/PipeSwapper.h"
#include "testing/Polling.h"
#include "testing/Recording.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace launcher_program_test {
namespace {

using namespace std::chrono_literals;
using Environment = std::map<std::string, std::string>;

/// The environment of a run without a window.
Environment headlessEnvironment(const std::string& timeScale)
{
    return {{"ORV_LAUNCHER_TIME_SCALE", timeScale}, {"QT_QPA_PLATFORM", "offscreen"}};
}

bool logContains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

/// Headless starts in rounds of ten at once, each waited for; how many came to their end. A start
/// that blocked on a pipe would never end.
int headlessStartsThatEnd(LauncherMachine& machine, int rounds)
{
    const std::vector<std::string> arguments{"--launcher-headless", "--launcher-game-directory",
                                             machine.gameFolder.string()};
    int ended = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<pid_t> launchers;
        for (int index = 0; index < 10; ++index) {
            launchers.push_back(machine.start(arguments, headlessEnvironment("30")));
        }
        for (const pid_t launcher : launchers) {
            const auto exit = machine.wait(launcher, 120s);
            EXPECT_TRUE(exit) << machine.output();
            ended += exit ? 1 : 0;
        }
    }
    return ended;
}

/// The time of day, in milliseconds, of the first log line that holds the text; -1 without one.
long long lineTime(const std::string& log, const std::string& text)
{
    const auto found = log.find(text);
    if (found == std::string::npos) {
        return -1;
    }
    const auto lineStart = log.rfind('\n', found);
    const std::string line = log.substr(lineStart == std::string::npos ? 0 : lineStart + 1, 23);
    std::smatch parts;
    if (!std::regex_match(line, parts, std::regex(R"(\d{4}-\d{2}-\d{2} (\d{2}):(\d{2}):(\d{2})\.(\d{3}))"))) {
        return -1;
    }
    return ((std::stoll(parts[1]) * 60 + std::stoll(parts[2])) * 60 + std::stoll(parts[3])) * 1000 + std::stoll(parts[4]);
}

TEST(LauncherProgram, HeadlessRunStartsTheGameOnceWithTheHandedOnArgumentsAndQuits)
{
    LauncherMachine machine;
    const LauncherExit exit =
        machine.run({"--launcher-headless", "--launcher-game-directory", machine.gameFolder.string(), "-windowed",
                     "two words", "--custom=1"},
                    headlessEnvironment("30"));

    EXPECT_TRUE(exit.exited) << machine.output();
    EXPECT_EQ(exit.exitCode, 0) << machine.output();
    EXPECT_EQ(machine.launches(), 1);
    const testing_support::Recording recording = testing_support::expectRecording(machine.gameRecording());
    // The browser switches the entry function appends never reach the game.
    EXPECT_EQ(std::vector<std::string>(recording.arguments.begin() + 1, recording.arguments.end()),
              (std::vector<std::string>{"-windowed", "two words", "--custom=1"}));
    EXPECT_EQ(recording.workingDirectory, machine.gameFolder.string());

    const std::string settings = readFile(machine.launcherSettings());
    EXPECT_TRUE(std::regex_search(settings, std::regex("(^|\n)instanceId=[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                                       "[0-9a-f]{12}\n")))
        << settings;
    EXPECT_TRUE(logContains(settings, "\nlanguage=fr-FR\n") || settings.rfind("language=fr-FR\n", 0) == 0) << settings;

    EXPECT_EQ(machine.logFiles(), std::vector<std::string>{"ORVlauncher.log"});
    const std::string log = machine.log();
    for (const char* line : {"Headless launch detected, proceeding to launch the game.", "Requested to launch the game.",
                             "The game was launched under PID "}) {
        EXPECT_TRUE(logContains(log, line)) << line << "\n" << log;
    }
    EXPECT_FALSE(logContains(log, "Verification successful.")) << log;
    EXPECT_FALSE(std::filesystem::exists(machine.dataFolder / "web-engine-storage"));
}

TEST(LauncherProgram, VerificationAnywhereAmongTheArgumentsExitsBeforeAnythingElse)
{
    const std::vector<std::vector<std::string>> cases{
        {"--launcher-verify"},
        {"--launcher-headless", "--launcher-game-directory", "GAME", "--launcher-verify"},
        {"-windowed", "--launcher-verify", "--launcher-quit-delay=3"},
    };
    for (const auto& arguments : cases) {
        LauncherMachine machine;
        std::vector<std::string> given = arguments;
        std::replace(given.begin(), given.end(), std::string("GAME"), machine.gameFolder.string());
        const LauncherExit exit = machine.run(given, headlessEnvironment("1"));
        SCOPED_TRACE(given.back());
        EXPECT_TRUE(exit.exited);
        EXPECT_EQ(exit.exitCode, 0) << machine.output();
        EXPECT_TRUE(logContains(machine.log(), "Verification successful.")) << machine.log();
        // Nothing of the application ran: no settings, no game configuration read, no game.
        EXPECT_FALSE(std::filesystem::exists(machine.launcherSettings()));
        EXPECT_FALSE(logContains(machine.log(), "Reading the launcher game configuration file")) << machine.log();
        EXPECT_EQ(machine.launches(), 0);
    }
}

TEST(LauncherProgram, ALockFileThatCannotBeWrittenIsNoOtherLauncher)
{
    // A file where the locks folder belongs: no lock file can be made, and no other launcher runs.
    LauncherMachine machine;
    std::filesystem::remove_all(machine.dataFolder / "locks");
    testing_support::writeFile(machine.dataFolder / "locks", "not a folder");
    const LauncherExit exit = machine.run(
        {"--launcher-headless", "--launcher-game-directory", machine.gameFolder.string()}, headlessEnvironment("30"));
    // Its own mutex, taken before the lock file failed, stands for no other launcher: the start
    // fails as one that could not take over, and the game still starts.
    EXPECT_TRUE(exit.exited) << machine.output();
    EXPECT_EQ(exit.exitCode, 255) << machine.output();
    const std::string log = machine.log();
    EXPECT_FALSE(logContains(log, "has taken over")) << log;
    EXPECT_TRUE(logContains(log, "Another instance of ORVlauncher is running. Failed performing an operation on the "
                                 "lock file '"))
        << log;
    EXPECT_EQ(machine.launches(), 1) << log;
}

TEST(LauncherProgram, UnreadableGameConfigurationEndsWithAClearLineAndNoLaunch)
{
    LauncherMachine machine;
    std::filesystem::remove(machine.gameFolder / "launcher-configuration.json");
    const LauncherExit exit = machine.run(
        {"--launcher-headless", "--launcher-game-directory", machine.gameFolder.string()}, headlessEnvironment("30"));
    EXPECT_TRUE(exit.exited) << machine.output();
    EXPECT_EQ(exit.exitCode, 1) << machine.output();
    EXPECT_TRUE(logContains(machine.log(), "The game's launcher configuration cannot be read, so ORVlauncher cannot start "
                                        "the game. The launcher game configuration file '"))
        << machine.log();
    EXPECT_EQ(machine.launches(), 0);
}

TEST(LauncherProgram, FallbackEditionMissingFromTheEditionsEndsTheHeadlessRunWithoutACrash)
{
    LauncherMachine machine;
    machine.writeGameConfiguration("deluxe");
    const LauncherExit exit = machine.run(
        {"--launcher-headless", "--launcher-game-directory", machine.gameFolder.string()}, headlessEnvironment("30"));
    EXPECT_TRUE(exit.exited) << machine.output();
    EXPECT_EQ(exit.exitCode, 0) << machine.output();
    EXPECT_EQ(machine.launches(), 0);
    EXPECT_TRUE(logContains(machine.log(), "The game configuration has no edition 'deluxe'.")) << machine.log();
}

TEST(LauncherProgram, HostileCommandLinesEndInAnOrderlyWay)
{
    struct HostileCase {
        const char* name;
        std::vector<std::string> arguments; ///< GAME stands for the game directory, FILE for a plain file
        int exitCode;
        int launches;
    };
    const std::vector<HostileCase> cases{
        {"not UTF-8", {"--launcher-headless", "--launcher-game-directory", "GAME", "\xff\xfe\xc3(", "-ok"}, 0, 1},
        // Close to the largest single argument the host passes on (128 KiB).
        {"long argument", {"--launcher-headless", "--launcher-game-directory", "GAME", std::string(120000, 'x')}, 0, 1},
        {"directory is a file", {"--launcher-headless", "--launcher-game-directory", "FILE"}, 1, 0},
        {"empty directory option", {"--launcher-headless", "--launcher-game-directory="}, 1, 0},
    };
    for (const HostileCase& hostile : cases) {
        SCOPED_TRACE(hostile.name);
        LauncherMachine machine;
        std::vector<std::string> arguments = hostile.arguments;
        std::replace(arguments.begin(), arguments.end(), std::string("GAME"), machine.gameFolder.string());
        std::replace(arguments.begin(), arguments.end(), std::string("FILE"),
                     (machine.gameFolder / "launcher-configuration.json").string());
        const LauncherExit exit = machine.run(arguments, headlessEnvironment("30"));
        EXPECT_TRUE(exit.exited) << machine.output();
        EXPECT_EQ(exit.exitCode, hostile.exitCode) << machine.log();
        EXPECT_EQ(machine.launches(), hostile.launches) << machine.log();
    }
}

TEST(LauncherProgram, AbortStartsTheGameExactlyOnceAndEndsTheLauncher)
{
    LauncherMachine machine;
    // A page that never reports itself loaded: without the abort the fallback would launch later.
    machine.installFrontendPage("<!DOCTYPE html><html><body>Never ready</body></html>");
    const pid_t launcher = machine.start({"--launcher-game-directory", machine.gameFolder.string(), "-fromAbort"},
                                         {{"ORV_LAUNCHER_TIME_SCALE", "1"}});
    ASSERT_TRUE(machine.waitForLog("Starting frontend load timer", 60s)) << machine.log() << machine.output();
    ASSERT_EQ(::kill(launcher, SIGABRT), 0);

    const auto exit = machine.wait(launcher, 30s);
    ASSERT_TRUE(exit) << machine.log();
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->exitCode, 255);
    EXPECT_TRUE(machine.waitForLaunches(1, 30s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(machine.launches(), 1);
    const testing_support::Recording recording = testing_support::expectRecording(machine.gameRecording());
    EXPECT_EQ(std::vector<std::string>(recording.arguments.begin() + 1, recording.arguments.end()),
              std::vector<std::string>{"-fromAbort"});
    EXPECT_TRUE(logContains(machine.log(), "Abort handler invoked, 6.")) << machine.log();
    // The lines of the crash path reach the file although the process ends without destructors.
    EXPECT_TRUE(logContains(machine.log(), "The game was launched under PID ")) << machine.log();
}

TEST(LauncherProgram, PageThatLoadsLaunchesNothing)
{
    LauncherMachine machine;
    machine.installFrontendPage();
    // Halved waits: the fallback would fire after 7.5 s, the check lasts 10 s (20 s unscaled).
    const auto started = std::chrono::steady_clock::now();
    const pid_t launcher =
        machine.start({"--launcher-game-directory", machine.gameFolder.string()}, {{"ORV_LAUNCHER_TIME_SCALE", "2"}});
    ASSERT_TRUE(machine.waitForLog("The GUI was loaded successfully.", 120s)) << machine.log() << machine.output();
    std::this_thread::sleep_until(started + 10s);
    EXPECT_EQ(machine.launches(), 0);
    EXPECT_FALSE(machine.wait(launcher, 0ms)) << "the launcher ended by itself\n" << machine.output();
    EXPECT_FALSE(logContains(machine.log(), "Frontend load timed out")) << machine.log();
    ::kill(launcher, SIGTERM);
    machine.wait(launcher, 30s);
}

TEST(LauncherProgram, AnOfflineStartSymbolisesNoStackForItsExpectedFailures)
{
    // Offline, with self-updates on and no updater installed: the start's requests fail and so
    // does its first update check. A machine whose symbol handler fails logs each symbolisation.
    LauncherMachine machine(true);
    machine.installFrontendPage();
    const auto seeded = testing_support::runProgram(testing_support::toolPath().string(),
                                                    {"faults", "machine", "initialiseSymbolHandler", "8"});
    ASSERT_EQ(seeded.exitCode, 0) << seeded.err;
    const pid_t launcher =
        machine.start({"--launcher-game-directory", machine.gameFolder.string()}, {{"ORV_LAUNCHER_TIME_SCALE", "2"}});
    ASSERT_TRUE(machine.waitForLog("The GUI was loaded successfully.", 120s)) << machine.log() << machine.output();
    ASSERT_TRUE(machine.waitForLog("Could not run updater immediately! ", 60s)) << machine.log();
    const std::string log = machine.log();
    EXPECT_TRUE(logContains(log, "Failed to upload 'app_launched' launcher metrics to backend.")) << log;
    EXPECT_FALSE(logContains(log, "Failed to initialise the symbol handler")) << log;
    EXPECT_FALSE(logContains(log, "Stack Trace")) << log;
    ::kill(launcher, SIGTERM);
    machine.wait(launcher, 30s);
}

TEST(LauncherProgram, PageThatNeverSignalsLaunchesOnceAfterTheFallback)
{
    LauncherMachine machine;
    machine.installFrontendPage("<!DOCTYPE html><html><body>Never ready</body></html>");
    const pid_t launcher = machine.start(
        {"--launcher-game-directory", machine.gameFolder.string(), "--launcher-quit-delay", "1"},
        {{"ORV_LAUNCHER_TIME_SCALE", "5"}});
    ASSERT_TRUE(machine.waitForLog("Starting frontend load timer", 60s)) << machine.log() << machine.output();
    EXPECT_EQ(machine.launches(), 0);
    EXPECT_TRUE(machine.waitForLaunches(1, 20s)) << machine.log();
    // 15 s divided by 5 from the page load's start; Qt's coarse timers may fire up to 5 % early.
    const std::string log = machine.log();
    const long long waited = lineTime(log, "Frontend load timed out") - lineTime(log, "Starting frontend load timer");
    EXPECT_GE(waited, 2840) << log;
    EXPECT_LT(waited, 6000) << log;
    const auto exit = machine.wait(launcher, 30s);
    ASSERT_TRUE(exit) << machine.log();
    EXPECT_EQ(exit->exitCode, 0) << machine.output();
    EXPECT_EQ(machine.launches(), 1);
}

/// A loopback port that was free a moment ago.
int freeLoopbackPort()
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(socket);
    return ntohs(address.sin_port);
}

bool acceptsConnections(int port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(socket);
    return connected;
}

TEST(LauncherProgram, ArgumentsForTheGameDoNotConfigureTheBrowser)
{
    LauncherMachine machine;
    machine.installFrontendPage();
    // A program the browser would start each renderer with, if it took the switch.
    const std::filesystem::path marker = machine.gameFolder / "renderer-prefix-ran";
    const std::filesystem::path prefix = machine.gameFolder / "renderer-prefix.sh";
    writeFile(prefix, "#!/bin/sh\ntouch '" + marker.string() + "'\nexec \"$@\"\n");
    std::filesystem::permissions(prefix, std::filesystem::perms::owner_all);
    const int debuggingPort = freeLoopbackPort();
    const pid_t launcher = machine.start({"--launcher-game-directory", machine.gameFolder.string(),
                                          "--remote-debugging-port=" + std::to_string(debuggingPort),
                                          "--renderer-cmd-prefix=" + prefix.string(),
                                          // Qt's own option: taken by Qt, it would end the launcher.
                                          "-platform", "orv-no-such-platform"},
                                         {{"ORV_LAUNCHER_TIME_SCALE", "2"},
                                          {"QTWEBENGINE_CHROMIUM_FLAGS",
                                           "--disable-gpu --remote-debugging-port=0 --disable-gpu-compositing"}});
    ASSERT_TRUE(machine.waitForLog("The GUI was loaded successfully.", 60s)) << machine.log() << machine.output();
    EXPECT_FALSE(std::filesystem::exists(marker));
    // A debugging port would let any local program read and call what the page can.
    EXPECT_FALSE(acceptsConnections(debuggingPort)) << machine.output();
    EXPECT_TRUE(logContains(machine.log(), "Ignoring the web engine switch '--remote-debugging-port=0' from the "
                                        "environment.")) << machine.log();
    ::kill(launcher, SIGTERM);
    machine.wait(launcher, 30s);
}

TEST(LauncherProgram, AMissingPageOrOneThatIsAPipeLaunchesExactlyOnceAndTheLauncherEnds)
{
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "a pipe" : "missing");
        LauncherMachine machine;
        if (pipe) {
            // The browser would wait on it for ever, and the launcher with it.
            std::filesystem::create_directories(machine.dataFolder / "gui");
            ASSERT_EQ(::mkfifo((machine.dataFolder / "gui" / "index.html").c_str(), 0600), 0);
        }
        const pid_t launcher = machine.start(
            {"--launcher-game-directory", machine.gameFolder.string(), "--launcher-quit-delay", "1"},
            {{"ORV_LAUNCHER_TIME_SCALE", "5"}});
        EXPECT_TRUE(machine.waitForLaunches(1, 60s)) << machine.log() << machine.output();
        const auto exit = machine.wait(launcher, 30s);
        ASSERT_TRUE(exit) << machine.log();
        EXPECT_EQ(exit->exitCode, 0) << machine.output();
        // Past the (scaled) fallback: the failed load stopped it.
        std::this_thread::sleep_for(4s);
        EXPECT_EQ(machine.launches(), 1) << machine.log();
        EXPECT_EQ(logContains(machine.log(), "/gui/index.html' cannot be loaded: it is not a regular file."), pipe)
            << machine.log();
    }
}

TEST(LauncherProgram, SettingsFilesThatAreNoFilesLeaveTheLauncherOnItsDefaults)
{
    struct Case {
        const char* name;
        bool pipe; ///< a pipe nobody writes to; otherwise a sparse file of a gigabyte
        const char* line; ///< the warning's end, after the file's name
    };
    for (const Case& hostile :
         {Case{"environment.ini", true, "' is not read: it is not a regular file."},
          Case{"launcher.ini", true, "' is not used, as it is not a regular file; the defaults apply."},
          Case{"launcher.ini", false, "' is not used, as it is larger than 16777216 bytes; the defaults apply."}}) {
        SCOPED_TRACE(std::string(hostile.name) + (hostile.pipe ? " pipe" : " huge"));
        LauncherMachine machine;
        const std::filesystem::path file = machine.dataFolder / "config" / hostile.name;
        std::filesystem::create_directories(file.parent_path());
        std::filesystem::remove(file);
        if (hostile.pipe) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else {
            writeFile(file, "[General]\nlanguage=de-DE\n");
            std::filesystem::resize_file(file, std::uintmax_t{1} << 30);
        }
        const LauncherExit exit = machine.run(
            {"--launcher-headless", "--launcher-game-directory", machine.gameFolder.string()}, headlessEnvironment("30"));
        EXPECT_TRUE(exit.exited) << machine.output();
        EXPECT_EQ(exit.exitCode, 0) << machine.log();
        EXPECT_EQ(machine.launches(), 1) << machine.log();
        EXPECT_TRUE(logContains(machine.log(), std::string(hostile.name) + hostile.line)) << machine.log();
        EXPECT_FALSE(logContains(machine.log(), "[Fatal]")) << machine.log();
    }
}

TEST(LauncherProgram, AHundredStartsWhileTheSettingsFilesKeepTurningIntoPipesAllEnd)
{
    LauncherMachine machine;
    const std::filesystem::path config = machine.dataFolder / "config";
    std::filesystem::create_directories(config);
    testing_support::PipeSwapper launcherIni(config / "launcher.ini", "[General]\nlanguage=de-DE\n");
    testing_support::PipeSwapper environmentIni(config / "environment.ini", "[updates]\nupdatesEnabled=false\n");
    EXPECT_EQ(headlessStartsThatEnd(machine, 10), 100);
    EXPECT_GT(launcherIni.pipes(), 100);
    EXPECT_GE(machine.launches(), 1);
}

TEST(LauncherProgram, ThirtyStartsWhileEveryJsonAndTrustFileItReadsKeepsTurningIntoAPipeAllEnd)
{
    LauncherMachine machine;
    const std::filesystem::path machineData = holvex::file_system::machineClientDataFolder();
    const std::filesystem::path localData = holvex::file_system::localClientDataFolder();
    writeFile(machineData / "config.json", R"({"selfUpdateCheckIntervalSeconds": 7200})");
    writeFile(localData / "Configuration" / "config.json", R"({"disallowProblemReports": false})");
    // Every file another program or the user can put in place, with the bytes it holds between pipes.
    std::vector<std::unique_ptr<testing_support::PipeSwapper>> swappers;
    for (const std::filesystem::path& file :
         {machineData / "config.json", localData / "Configuration" / "config.json",
          std::filesystem::path(holvex::environment::environmentSettingsPath()),
          machine.dataFolder / "resources" / "certificates.pem", machine.gameFolder / "launcher-configuration.json",
          machine.gameFolder / "launcher-language.json"}) {
        swappers.push_back(std::make_unique<testing_support::PipeSwapper>(file, readFile(file)));
    }
    EXPECT_EQ(headlessStartsThatEnd(machine, 3), 30);
    // What a start does without one of these files (a missing trust store ends it on the crash
    // path) is its own matter; here each must only come to its end.
    for (const auto& swapper : swappers) {
        EXPECT_GT(swapper->pipes(), 30);
    }
}

TEST(LauncherProgram, LaunchersStartedTogetherHandOverOrEndWithoutTheCrashPath)
{
    LauncherMachine machine;
    const std::vector<std::string> arguments{"--launcher-headless", "--launcher-game-directory",
                                             machine.gameFolder.string()};
    // Thirty at once: fewer rarely race for the locks on a quiet machine.
    std::vector<pid_t> launchers;
    for (int index = 0; index < 30; ++index) {
        launchers.push_back(machine.start(arguments, headlessEnvironment("30")));
    }
    for (const pid_t launcher : launchers) {
        const auto exit = machine.wait(launcher, 120s);
        ASSERT_TRUE(exit) << machine.output();
        EXPECT_TRUE(exit->exited);
        EXPECT_EQ(exit->exitCode, 0) << machine.output();
    }
    EXPECT_GE(machine.launches(), 1);
    for (const std::string& file : machine.logFiles()) {
        const std::string log = machine.log(file);
        EXPECT_FALSE(logContains(log, "Will run the game and close.")) << file << "\n" << log;
        EXPECT_FALSE(logContains(log, "Abort handler invoked")) << file << "\n" << log;
    }
}

TEST(LauncherProgram, FiftyStartsOnAMachineThatSeedsItsProcessTableLaunchTheGameOnce)
{
    LauncherMachine machine;
    // The seeded table stands for the machine's other processes; the game the launchers start is
    // real, and must be seen running beside them.
    const auto seeded =
        testing_support::runProgram(testing_support::toolPath().string(), {"processes", "add", "4", "System"});
    ASSERT_EQ(seeded.exitCode, 0) << seeded.err;
    // The game is a program of its own (a script would run as its interpreter), and it runs on, as
    // a game does.
    const std::filesystem::path game = machine.gameFolder / "bin" / "game.sh";
    std::filesystem::copy_file(ORV_RECORDER, game, std::filesystem::copy_options::overwrite_existing);
    Environment environment = headlessEnvironment("30");
    environment["ORV_RECORDER_DELAY_MS"] = "600000";
    environment["ORV_RECORDER_OUTPUT"] = (machine.machine.path() / "recording.txt").string();
    const std::vector<std::string> arguments{"--launcher-headless", "--launcher-game-directory",
                                             machine.gameFolder.string()};
    std::vector<pid_t> launchers;
    for (int index = 0; index < 50; ++index) {
        launchers.push_back(machine.start(arguments, environment));
    }
    // How each ends (handed over, or on its own when the running one did not answer in time) is
    // another test's; here each ends and the game starts once.
    for (const pid_t launcher : launchers) {
        EXPECT_TRUE(machine.wait(launcher, 180s)) << machine.output();
    }
    const std::string launched = "The game was launched under PID ";
    std::vector<pid_t> games;
    for (const std::string& file : machine.logFiles()) {
        const std::string log = machine.log(file);
        for (auto at = log.find(launched); at != std::string::npos; at = log.find(launched, at + 1)) {
            games.push_back(static_cast<pid_t>(std::stol(log.substr(at + launched.size()))));
        }
    }
    EXPECT_EQ(games.size(), 1u);
    for (const pid_t pid : games) {
        ::kill(pid, SIGKILL);
    }
}

TEST(LauncherProgram, AGameCopyRunningBeforeTheLauncherDoesNotHoldTheLaunchBack)
{
    // The game's own executable started the launcher and runs on (or a copy from an earlier run
    // hangs): the launch still starts the game, with the arguments the launcher hands on.
    LauncherMachine machine;
    const std::filesystem::path game = machine.gameFolder / "bin" / "game.sh";
    std::filesystem::copy_file(ORV_RECORDER, game, std::filesystem::copy_options::overwrite_existing);
    const std::filesystem::path earlierRecording = machine.machine.path() / "earlier.txt";
    const pid_t earlier = machine.startProgram(
        game, {"-earlier"},
        {{"ORV_RECORDER_DELAY_MS", "600000"}, {"ORV_RECORDER_OUTPUT", earlierRecording.string()}});
    ASSERT_TRUE(testing_support::waitForRecording(earlierRecording)) << "the earlier copy never ran";

    Environment environment = headlessEnvironment("30");
    const std::filesystem::path launchedRecording = machine.machine.path() / "launched.txt";
    environment["ORV_RECORDER_OUTPUT"] = launchedRecording.string();
    const LauncherExit exit = machine.run(
        {"--launcher-headless", "--launcher-game-directory", machine.gameFolder.string(), "-windowed", "two words"},
        environment);

    EXPECT_TRUE(exit.exited) << machine.output();
    EXPECT_EQ(exit.exitCode, 0) << machine.output();
    const testing_support::Recording launched = testing_support::expectRecording(launchedRecording);
    EXPECT_NE(launched.pid, static_cast<unsigned long>(earlier));
    EXPECT_EQ(std::vector<std::string>(launched.arguments.begin() + 1, launched.arguments.end()),
              (std::vector<std::string>{"-windowed", "two words"}));
    EXPECT_FALSE(logContains(machine.log(), "it is not started again")) << machine.log();
}

TEST(LauncherProgram, QuitDuringADetectionOfTwentyThousandOriginFoldersEndsCleanlyEveryTime)
{
    // Origin's local content holds a folder per product; a machine may hold very many. The launcher
    // quits (right after the page's fallback launch) while its detection still walks them. Before
    // the walk was stopped and joined, more than half of such runs ended in a crash at the exit.
    LauncherMachine machine;
    machine.installFrontendPage("<!DOCTYPE html><html><body>Never ready</body></html>");
    const std::filesystem::path programData = machine.machine.path() / "ProgramData";
    const std::filesystem::path localContent = programData / "Origin" / "LocalContent";
    for (int index = 0; index < 20000; ++index) {
        std::filesystem::create_directories(localContent / ("Product " + std::to_string(index)));
    }
    const Environment environment{{"ORV_LAUNCHER_TIME_SCALE", "30"}, {"XDG_DATA_DIRS", programData.string()}};
    const std::vector<std::string> arguments{"--launcher-game-directory", machine.gameFolder.string(),
                                             "--launcher-quit-delay", "0"};
    int clean = 0;
    constexpr int runs = 10;
    for (int run = 0; run < runs; ++run) {
        const LauncherExit exit = machine.run(arguments, environment);
        EXPECT_TRUE(exit.exited && exit.exitCode == 0)
            << "run " << run << ": exit code " << exit.exitCode << ", signal " << exit.signal << "\n"
            << machine.output();
        clean += exit.exited && exit.exitCode == 0 ? 1 : 0;
    }
    EXPECT_EQ(clean, runs);
    const std::string log = machine.log();
    // The quit came while the detection still walked, which stopped without holding the end back.
    EXPECT_TRUE(logContains(log, "The detection of games on 'origin' was stopped.")) << log;
    EXPECT_FALSE(logContains(log, "ends without its clean-up")) << log;
}

/// An updater that notes each run ("<program> <arguments>", one a line) and answers the background
/// download of the launcher component with 1: an update is ready.
void installUpdaterScript(const std::filesystem::path& program, const std::filesystem::path& runs)
{
    writeFile(program, "#!/bin/sh\n"
                       "printf '%s\\n' \"$0 $*\" >> '" + runs.string() + "'\n"
                       "case \"$*\" in *BackgroundNormal*) exit 1;; esac\n"
                       "exit 0\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

TEST(LauncherProgram, ReadyUpdateStartsThePrefetchedUpdaterAtQuit)
{
    LauncherMachine machine(true);
    const std::filesystem::path runs = machine.machine.path() / "updater-runs.txt";
    const std::filesystem::path prefetched = machine.dataFolder / "prefetch" / "desktop-orv-updater" / "ORVupdater.exe";
    installUpdaterScript(machine.dataFolder / "ORVupdater.exe", runs);
    installUpdaterScript(prefetched, runs);
    // The launcher starts the prefetched copy only when one maker whose root the machine trusts
    // signed both.
    testing_support::CodeSigningFixtures signing;
    oslayer::seedCodeSigningTrustRoot(signing.rootCertificateFile());
    const std::string maker = signing.issueSigner("Falkrin Orv Test Signing", "7001");
    signing.sign(machine.program().string(), maker);
    signing.sign(prefetched.string(), maker);

    // The first update check comes a second after the start; the headless quit, 5 s after the launch.
    const LauncherExit exit = machine.run(
        {"--launcher-headless", "--launcher-game-directory", machine.gameFolder.string()}, headlessEnvironment("6"));
    EXPECT_EQ(exit.exitCode, 0) << machine.output();
    EXPECT_EQ(machine.launches(), 1);

    // The Ready run is not waited for.
    EXPECT_TRUE(testing_support::waitUntil([&] { return logContains(readFile(runs), "Ready"); }, 10s))
        << "no Ready run was started";
    const std::vector<std::string> lines = testing_support::readLines(runs);
    ASSERT_EQ(lines.size(), 3u) << readFile(runs) << machine.log();
    EXPECT_TRUE(logContains(lines[0], "BackgroundPrefetch")) << lines[0];
    EXPECT_EQ(lines[0].rfind((machine.dataFolder / "ORVupdater.exe").string() + " ", 0), 0u) << lines[0];
    EXPECT_TRUE(logContains(lines[1], "BackgroundNormal")) << lines[1];
    EXPECT_EQ(lines[1].rfind(prefetched.string() + " ", 0), 0u) << lines[1];
    EXPECT_TRUE(logContains(lines[2], "Ready")) << lines[2];
    EXPECT_TRUE(logContains(lines[2], "disableUpdateMessageBox")) << lines[2];
    EXPECT_EQ(lines[2].rfind(prefetched.string() + " ", 0), 0u) << lines[2];
    EXPECT_TRUE(logContains(machine.log(), "The updater was successfully launched in the ready strategy.")) << machine.log();
}

TEST(LauncherProgram, SecondLauncherTakesOverFromTheFirst)
{
    LauncherMachine machine;
    const std::vector<std::string> arguments{"--launcher-headless", "--launcher-game-directory",
                                             machine.gameFolder.string(), "--launcher-quit-delay", "120"};
    // The first keeps running after its launch: its headless quit is not shortened.
    const pid_t first = machine.start(arguments, headlessEnvironment("1"));
    ASSERT_TRUE(machine.waitForLaunches(1, 60s)) << machine.log() << machine.output();

    const pid_t second = machine.start(arguments, headlessEnvironment("30"));
    const auto firstExit = machine.wait(first, 60s);
    ASSERT_TRUE(firstExit) << machine.log();
    EXPECT_TRUE(firstExit->exited);
    EXPECT_EQ(firstExit->exitCode, 0);
    EXPECT_TRUE(logContains(machine.log(), "Received a shutdown command from another instance.")) << machine.log();
    // A launcher that was asked to quit leaves the updater to the newer one.
    EXPECT_TRUE(logContains(machine.log(), "Self-updates disabled, skipping.")) << machine.log();

    // The second logs to a file of its own while the first still runs.
    const std::vector<std::string> files = machine.logFiles();
    const auto own = std::find_if(files.begin(), files.end(), [](const std::string& name) {
        return std::regex_match(name, std::regex("ORVlauncher-[0-9]+\\.log"));
    });
    ASSERT_NE(own, files.end()) << machine.output();
    EXPECT_TRUE(machine.waitForLog("The other instance has shutdown, continuing with start-up.", 60s, *own))
        << machine.log(*own);
    EXPECT_TRUE(machine.waitForLaunches(2, 60s)) << machine.log(*own);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(machine.launches(), 2) << machine.log(*own);
    ::kill(second, SIGTERM);
    machine.wait(second, 30s);
}

} // namespace
} // namespace launcher_program_test

namespace launcher_program_test {
namespace {

TEST(LauncherProgram, OlderInstanceThatDoesNotAnswerEndsTheNewerOneWithMinusOneAndASingleLaunch)
{
    LauncherMachine machine;
    // An older launcher that holds the locks but never answers (stopped after taking them).
    const pid_t older = machine.startProgram(ORV_LAUNCHER_INSTANCE_HOLDER, {(machine.dataFolder / "locks").string()});
    ASSERT_TRUE(testing_support::waitUntil([&] { return logContains(machine.output(), "running "); }, 30s))
        << "the older instance did not report that it runs\n" << machine.output();
    ASSERT_EQ(::kill(older, SIGSTOP), 0);
    // Stopped for certain (a signal arrives when it arrives), and not ended instead.
    int state = 0;
    ASSERT_EQ(::waitpid(older, &state, WUNTRACED), older);
    ASSERT_TRUE(WIFSTOPPED(state)) << "the older instance ended, status " << state << "\n" << machine.output();

    // The hand-over gives up after its 30 seconds, which the time scale does not shorten. The
    // missing page's fallback waits for the hand-over, so the emergency launch after it is the one
    // launch.
    const LauncherExit exit = machine.run({"--launcher-game-directory", machine.gameFolder.string(), "-direct"},
                                          headlessEnvironment("1"));
    EXPECT_EQ(::waitpid(older, &state, WNOHANG), 0) << "the older instance ended while the newer one ran, status "
                                                     << state;
    ::kill(older, SIGKILL);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.exitCode, 255) << machine.output();
    // Its own log file, while the older one still runs (rotated ones beside it hold earlier lines).
    const std::vector<std::string> files = machine.logFiles();
    const auto own = std::find_if(files.begin(), files.end(), [](const std::string& name) {
        return std::regex_match(name, std::regex("ORVlauncher-[0-9]+\\.log"));
    });
    ASSERT_NE(own, files.end());
    const std::string log = machine.log(*own);
    EXPECT_TRUE(logContains(log, "Another instance of ORVlauncher is running. Failed to connect to the other running "
                              "instance, connection state "))
        << log;
    EXPECT_TRUE(logContains(log, ". Will run the game and close.")) << log;
    EXPECT_TRUE(logContains(log, "A launch waits until the hand-over from the older instance has ended.")) << log;
    EXPECT_EQ(machine.launches(), 1) << log;
    const testing_support::Recording recording = testing_support::expectRecording(machine.gameRecording());
    EXPECT_EQ(std::vector<std::string>(recording.arguments.begin() + 1, recording.arguments.end()),
              std::vector<std::string>{"-direct"});
}

} // namespace
} // namespace launcher_program_test
