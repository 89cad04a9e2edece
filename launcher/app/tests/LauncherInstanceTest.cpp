// launcher/app/LauncherInstance.h: the single-instance hand-over between launchers.

#include "launcher/app/LauncherInstance.h"
#include "testing/FileContents.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/SingleInstanceErrors.h"

#include <QUrl>

#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::readFile;

/// A hand-over tool process started on the test's machine root, with its output in files.
struct Launcher {
    pid_t pid = -1;
    fs::path out;
    fs::path err;
    bool ended = false;
    int status = 0;

    /// Whether it has ended, collecting its status once.
    bool poll()
    {
        if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
        }
        return ended;
    }
    /// Its exit code once it has ended, waiting at most the time given; -1000 when it is still running.
    int exitCode(std::chrono::milliseconds within = 30s)
    {
        if (!testing_support::waitUntil([this] { return poll(); }, within)) {
            return -1000;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    /// Waits until it reports that it runs; its line, or empty when it ended or took too long.
    std::string runningLine(std::chrono::milliseconds within = 30s)
    {
        std::string text;
        const auto lineOrEnd = [&] {
            text = readFile(out);
            return text.find('\n') != std::string::npos || poll();
        };
        return testing_support::waitUntil(lineOrEnd, within) && text.find('\n') != std::string::npos ? text
                                                                                                    : std::string();
    }
    void stop()
    {
        if (!poll()) {
            ::kill(pid, SIGKILL);
            exitCode();
        }
    }
};

class LauncherInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(locks_); }
    void TearDown() override
    {
        for (auto& launcher : launchers_) {
            ::kill(launcher.pid, SIGCONT);
            launcher.stop();
        }
    }

    Launcher& start(std::vector<std::string> timeouts = {})
    {
        const std::size_t index = launchers_.size();
        Launcher launcher;
        launcher.out = root_.path() / ("out" + std::to_string(index));
        launcher.err = root_.path() / ("err" + std::to_string(index));
        std::vector<std::string> arguments{locks_.string()};
        arguments.insert(arguments.end(), timeouts.begin(), timeouts.end());
        launcher.pid = testing_support::spawnRedirected(ORV_LAUNCHER_INSTANCE_HOLDER, arguments, "/dev/null",
                                                     launcher.out.string(), launcher.err.string());
        if (launcher.pid < 0) {
            throw std::runtime_error("cannot start the instance holder");
        }
        launchers_.push_back(launcher);
        return launchers_.back();
    }

    static std::string runningText(pid_t pid) { return "running " + std::to_string(pid) + "\n"; }
    std::string lockFileText() const { return readFile(locks_ / "ORVlauncher.exe.lock"); }

    testing_support::TemporaryMachineRoot root_;
    fs::path locks_ = root_.path() / "locks";
    std::vector<Launcher> launchers_;
};

TEST_F(LauncherInstanceTest, ChannelSocketLivesInTheUsersPrivateRuntimeFolder)
{
    const QUrl address = orv::launcher_application::singleInstanceChannelAddress();
    EXPECT_EQ(address.scheme().toStdString(), "local");
    const fs::path socket = address.path().toStdString();
    EXPECT_EQ(socket.filename(), "OrvLauncherSingleInstance");
    EXPECT_EQ(socket.parent_path(), root_.path() / "runtime" / std::to_string(::geteuid()));
    struct stat info {};
    ASSERT_EQ(::stat(socket.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST_F(LauncherInstanceTest, NewerInstanceAsksTheOlderToQuitAndTakesTheLock)
{
    launchers_.reserve(2);
    Launcher& older = start();
    ASSERT_EQ(older.runningLine(), runningText(older.pid));
    EXPECT_EQ(lockFileText(), std::to_string(older.pid));

    Launcher& newer = start();
    EXPECT_EQ(older.exitCode(), 0);
    EXPECT_EQ(readFile(older.err), "");
    ASSERT_EQ(newer.runningLine(), runningText(newer.pid));
    EXPECT_FALSE(newer.poll());
    EXPECT_EQ(lockFileText(), std::to_string(newer.pid));
    EXPECT_EQ(readFile(newer.err), "");
}

TEST_F(LauncherInstanceTest, KilledInstanceLeavesNothingThatBlocksTheNext)
{
    launchers_.reserve(2);
    Launcher& killed = start();
    ASSERT_EQ(killed.runningLine(), runningText(killed.pid));
    ::kill(killed.pid, SIGKILL);
    EXPECT_EQ(killed.exitCode(), -SIGKILL);

    // Its lock file and socket are still on disk; neither may stop the next launcher.
    EXPECT_EQ(lockFileText(), std::to_string(killed.pid));
    EXPECT_TRUE(fs::exists(orv::launcher_application::singleInstanceChannelAddress().path().toStdString()));
    Launcher& next = start();
    ASSERT_EQ(next.runningLine(), runningText(next.pid));
    EXPECT_EQ(lockFileText(), std::to_string(next.pid));
    EXPECT_EQ(readFile(next.err), "");
}

TEST_F(LauncherInstanceTest, UnansweringInstanceMakesTheNewerGiveUp)
{
    launchers_.reserve(2);
    Launcher& stopped = start();
    ASSERT_EQ(stopped.runningLine(), runningText(stopped.pid));
    ::kill(stopped.pid, SIGSTOP);

    // Shortened waits; the launcher waits 30 seconds for each.
    Launcher& newer = start({"700", "700"});
    EXPECT_EQ(newer.exitCode(), 255);
    EXPECT_EQ(readFile(newer.out), "");
    EXPECT_NE(readFile(newer.err).find("emergency launch: Failed to connect to the other running instance, connection state "),
              std::string::npos)
        << readFile(newer.err);
    EXPECT_EQ(lockFileText(), std::to_string(stopped.pid));
}

// The waiting side run in this process against a real instance: the texts it logs and when it
// returns.
TEST_F(LauncherInstanceTest, WaitAsksTheRunningInstanceAndReturnsOnceItHasGone)
{
    Launcher& older = start();
    ASSERT_EQ(older.runningLine(), runningText(older.pid));
    testing_support::LogCapture capture;
    orv::instance::LauncherInstance guard(locks_.string());
    ASSERT_TRUE(guard.isOtherInstanceRunning());

    orv::launcher_application::waitForOtherInstanceShutdown(guard, orv::launcher_application::singleInstanceChannelAddress());
    EXPECT_EQ(older.exitCode(), 0);
    EXPECT_FALSE(guard.isOtherInstanceRunning());
    const auto info = testing_support::linesAt(capture, Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(info, std::vector<std::string>{"Requesting the other instance to shutdown."}) << capture.dump();
    EXPECT_TRUE(capture.contains("Acquiring instance replica...")) << capture.dump();
}

TEST_F(LauncherInstanceTest, WaitEndsWhenTheOtherInstanceGoesByItself)
{
    Launcher& older = start();
    ASSERT_EQ(older.runningLine(), runningText(older.pid));
    // Stopped, it never answers; it then dies while the newer one keeps trying to reach it.
    ::kill(older.pid, SIGSTOP);
    testing_support::LogCapture capture;
    orv::instance::LauncherInstance guard(locks_.string());
    std::thread killer([pid = older.pid] {
        std::this_thread::sleep_for(800ms);
        ::kill(pid, SIGKILL);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(orv::launcher_application::waitForOtherInstanceShutdown(
        guard, orv::launcher_application::singleInstanceChannelAddress()));
    killer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    const auto info = testing_support::linesAt(capture, Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(info, std::vector<std::string>{"No longer waiting as the other instance is no longer running."})
        << capture.dump();
}

// An instance that holds the locks but whose channel is gone refuses every connection at once:
// the attempts are paced, not spun until the deadline.
TEST_F(LauncherInstanceTest, AnUnreachableInstanceIsRetriedEveryThreeHundredMilliseconds)
{
    Launcher& older = start();
    ASSERT_EQ(older.runningLine(), runningText(older.pid));
    const QUrl address = orv::launcher_application::singleInstanceChannelAddress();
    ASSERT_TRUE(std::filesystem::remove(address.toString().mid(int(std::strlen("local:"))).toStdString()));
    testing_support::LogCapture capture;
    orv::instance::LauncherInstance guard(locks_.string());
    EXPECT_THROW(orv::launcher_application::waitForOtherInstanceShutdown(guard, address, {1500ms, 1500ms}),
                 holvex::single_instance::SingleInstanceError);
    const auto attempts = capture.count("Acquiring instance replica...");
    EXPECT_GE(attempts, 3u) << capture.dump();
    EXPECT_LE(attempts, 7u) << capture.dump();
}

TEST_F(LauncherInstanceTest, FiftyStartedAtOnceEndWithExactlyOneRunningAndEveryOtherHandedOverOrInTheEmergencyLaunch)
{
    constexpr int count = 50;
    launchers_.reserve(count);
    // Shortened waits: one that asked an instance which then lost to a still newer one waits them
    // out while that one runs, and gives up.
    for (int i = 0; i < count; ++i) {
        start({"3000", "3000"});
    }
    // Wait until all but one have ended; hand-overs may chain, each bounded by the waits.
    auto running = [this] {
        int alive = 0;
        for (auto& launcher : launchers_) {
            alive += launcher.poll() ? 0 : 1;
        }
        return alive;
    };
    ASSERT_TRUE(testing_support::waitUntil([&] { return running() <= 1; }, 40s))
        << running() << " launchers still run";
    ASSERT_EQ(running(), 1);
    // Let a late hand-over show itself, should one still be on its way.
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(running(), 1);

    // Each of the others either ran and quit when a newer one asked it (0), or failed its hand-over
    // and took the emergency launch (-1): it never ran, and says why.
    const std::regex emergency(
        "emergency launch: ("
        "Failed to connect to the other running instance, connection state [0-4]\\."
        "|Failed to shutdown the other running instance, connection state [0-4]\\. The waiting timeout was "
        "triggered\\."
        "|Could not lock global mutex 'Local\\\\ORV_LAUNCHER_LAUNCHER_SINGLE_INSTANCE_MUTEX', because it already "
        "exists\\.)\n");
    int handedOver = 0;
    int emergencies = 0;
    for (auto& launcher : launchers_) {
        if (!launcher.ended) {
            EXPECT_EQ(launcher.runningLine(), runningText(launcher.pid));
            EXPECT_EQ(lockFileText(), std::to_string(launcher.pid));
            continue;
        }
        const int code = launcher.exitCode();
        const std::string out = readFile(launcher.out);
        const std::string err = readFile(launcher.err);
        if (code == 0) {
            ++handedOver;
            EXPECT_EQ(out, runningText(launcher.pid));
            EXPECT_EQ(err, "");
        } else {
            ++emergencies;
            EXPECT_EQ(code, 255) << err;
            EXPECT_EQ(out, "");
            EXPECT_TRUE(std::regex_match(err, emergency)) << err;
        }
    }
    EXPECT_EQ(handedOver + emergencies, count - 1);
}

} // namespace
