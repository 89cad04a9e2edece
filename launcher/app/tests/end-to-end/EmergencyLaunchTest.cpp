// The crash handlers and the emergency launch in this process: the handlers run in death-test
// children, so the process's handlers stay as they were.

#include "launcher/app/launch/EmergencyLaunch.h"
#include "launcher/app/tests/end-to-end/LauncherMachine.h"

#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

namespace launcher_program_test {
namespace {

using orv::launcher::emergencyLaunchHolder;
using orv::launcher::installEmergencyLaunch;
using orv::launcher::removeEmergencyLaunch;
using orv::launcher::runEmergencyLaunch;

class EmergencyLaunchTest : public ::testing::Test {
protected:
    EmergencyLaunchTest()
    {
        ::testing::FLAGS_gtest_death_test_style = "threadsafe";
        // A death test's child runs the fixture again in a new process: it finds the parent's
        // marker file through the environment.
        if (const char* inherited = std::getenv(markerVariable)) {
            marker_ = inherited;
        } else {
            marker_ = std::filesystem::temp_directory_path() /
                      ("orv-emergency-" + std::to_string(::getpid()) + "-" + markerName());
            std::filesystem::remove(marker_);
            ::setenv(markerVariable, marker_.c_str(), 1);
        }
    }
    ~EmergencyLaunchTest() override
    {
        std::filesystem::remove(marker_);
        ::unsetenv(markerVariable);
        emergencyLaunchHolder().launched = false;
    }

    static constexpr const char* markerVariable = "ORV_TEST_EMERGENCY_MARKER";

    /// The test's name as a file name (a parameterised test's name holds a slash).
    static std::string markerName()
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        return name;
    }

    /// A launch function that notes each call in the marker file.
    std::function<void()> countingLaunch() const
    {
        const std::string path = marker_.string();
        return [path] { std::ofstream(path, std::ios::app) << "launch\n"; };
    }

    int launches() const
    {
        const std::string text = readFile(marker_);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    std::filesystem::path marker_;
};

TEST_F(EmergencyLaunchTest, TerminateWithAnExceptionLaunchesOnceAndTheFollowingAbortEndsTheProcess)
{
    EXPECT_EXIT(
        {
            installEmergencyLaunch(countingLaunch());
            try {
                throw std::runtime_error("boom");
            } catch (...) {
                std::terminate();
            }
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EQ(launches(), 1);
}

/// A crash after the emergency launch was installed: what happens before it, how the process must
/// end, and how many launches it makes.
struct CrashCase {
    const char* name;
    void (*crash)();
    bool abortKillsTheProcess;
    int launches;
};

void PrintTo(const CrashCase& crash, std::ostream* out)
{
    *out << crash.name;
}

class EmergencyLaunchCrashTest : public EmergencyLaunchTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(EmergencyLaunchCrashTest, LaunchesOnlyWhileTheLauncherStandsAndNoGameWasStarted)
{
    const CrashCase& crash = GetParam();
    const std::function<bool(int)> ends = crash.abortKillsTheProcess
                                              ? std::function<bool(int)>(::testing::KilledBySignal(SIGABRT))
                                              : std::function<bool(int)>(::testing::ExitedWithCode(255));
    EXPECT_EXIT(
        {
            installEmergencyLaunch(countingLaunch());
            crash.crash();
        },
        ends, "");
    EXPECT_EQ(launches(), crash.launches);
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, EmergencyLaunchCrashTest,
    ::testing::Values(
        // A second crash after the launch, as when a terminate is followed by an abort.
        CrashCase{"RepeatedAbortsLaunchOnce",
                  [] {
                      runEmergencyLaunch();
                      std::raise(SIGABRT);
                  },
                  false, 1},
        CrashCase{"CrashAfterTeardownStartsNothing",
                  [] {
                      removeEmergencyLaunch();
                      std::abort();
                  },
                  true, 0},
        CrashCase{"CrashAfterTheLauncherStartedTheGameStartsNothing",
                  [] {
                      orv::launcher::recordGameLaunched();
                      std::raise(SIGABRT);
                  },
                  false, 0}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

TEST_F(EmergencyLaunchTest, FailingLaunchIsLoggedAndCountsAsTheOneLaunch)
{
    const testing_support::LogCapture capture;
    installEmergencyLaunch([] { throw std::runtime_error("no game here"); });
    EXPECT_TRUE(runEmergencyLaunch());
    removeEmergencyLaunch();
    EXPECT_EQ(capture.count("An exception occurred during crash handling: no game here"), 1u) << capture.dump();
}

/// The emergency launch itself, over the arguments of a command line.
struct LaunchCase {
    const char* name;
    std::vector<std::string> arguments; ///< GAME stands for the game directory
    const char* fallback;
    const char* logged;
    int launches;
};

TEST(EmergencyLaunch, StartsTheFallbackEditionOrSaysWhyNot)
{
    const std::vector<LaunchCase> cases{
        {"launches", {"ORVlauncher.exe", "--launcher-game-directory", "GAME", "-x"}, "standard",
         "The game was launched under PID", 1},
        {"no directory", {"ORVlauncher.exe", "-x"}, "standard",
         "Path to the game's directory is unknown. Cannot fall back to launching the game.", 0},
        {"unknown fallback", {"ORVlauncher.exe", "--launcher-game-directory", "GAME"}, "deluxe",
         "The fallback edition 'deluxe' is not among the game's editions. Cannot fall back to launching the game.", 0},
        // A line break in the file's text stays in its line.
        {"forged fallback", {"ORVlauncher.exe", "--launcher-game-directory", "GAME"}, "deluxe\\n[Fatal] forged",
         "The fallback edition 'deluxe\\n[Fatal] forged' is not among the game's editions.", 0},
    };
    for (const LaunchCase& launchCase : cases) {
        SCOPED_TRACE(launchCase.name);
        LauncherMachine machine(false, false);
        machine.writeGameConfiguration(launchCase.fallback);
        std::vector<std::string> texts = launchCase.arguments;
        std::replace(texts.begin(), texts.end(), std::string("GAME"), machine.gameFolder.string());
        std::vector<char*> argv;
        for (auto& text : texts) {
            argv.push_back(text.data());
        }
        argv.push_back(nullptr);
        int argc = static_cast<int>(texts.size());

        const testing_support::LogCapture capture;
        orv::launcher::emergencyLaunch(argc, argv.data());
        EXPECT_TRUE(capture.contains(launchCase.logged)) << capture.dump();
        for (const std::string& line : testing_support::levelTaggedLines(capture)) {
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        }
        // Its own core application is gone again.
        EXPECT_EQ(QCoreApplication::instance(), nullptr);
        if (launchCase.launches > 0) {
            EXPECT_TRUE(machine.waitForLaunches(launchCase.launches, std::chrono::seconds(30)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_EQ(machine.launches(), launchCase.launches);
    }
}

} // namespace
} // namespace launcher_program_test
