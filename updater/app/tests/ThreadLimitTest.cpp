// The real updater program when it may start only so many threads, as under a process or an
// address-space limit: whichever thread start fails, the run ends within its deadline with its
// code, and the launcher's next start without the limit installs the update.

#include "testing/FileContents.h"
#include "testing/Polling.h"
#include "testing/ScopedVariable.h"
#include "testing/UpdaterMachine.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::launcherOptions;

class ThreadLimit : public ::testing::Test, protected testing_support::SelfUpdateReleases {
protected:
    ThreadLimit()
    {
        useUpdater(testing_support::readFile(ORV_TEST_SIGNED_UPDATER_STRIPPED),
                   testing_support::readFile(server.server().trustStorePath()));
        server.publish("desktop-orv-launcher", launcherV2);
        server.publish("desktop-orv-updater", updaterV2);
        installed = std::make_unique<testing_support::InstalledLauncher>(server, ORV_TEST_SIGNED_UPDATER_STRIPPED,
                                                                      launcherV1, updaterV1);
    }

    struct Run {
        /// The exit status (0-255), or -1 when the run did not end by the deadline (it was killed).
        int status = -1;
        std::chrono::milliseconds took{0};
        /// The thread starts it asked for.
        long threadStarts = 0;
    };

    /// A BackgroundNormal run, as the launcher starts it, that may start `allowed` threads (all when
    /// negative); killed at the deadline.
    Run run(long allowed, std::chrono::milliseconds deadline = 60s)
    {
        const fs::path report = installed->machine.machine.path() / "thread-starts";
        fs::remove(report);
        const std::string allowedText = std::to_string(allowed);
        const std::string preload = fs::path(ORV_THREAD_START_FAILURE).string();
        pid_t child = -1;
        {
            const testing_support::ScopedVariable library("LD_PRELOAD", preload.c_str());
            const testing_support::ScopedVariable limit("ORV_THREAD_STARTS_ALLOWED",
                                                        allowed < 0 ? nullptr : allowedText.c_str());
            const testing_support::ScopedVariable reported("ORV_THREAD_STARTS_REPORT", report.c_str());
            std::vector<std::string> arguments = launcherOptions(installed->machine.dataFolder, "BackgroundNormal");
            arguments.push_back("/silent");
            child = testing_support::spawnRedirected(installed->machine.program().string(), arguments, "/dev/null",
                                                     "/dev/null", "/dev/null");
        }
        Run result;
        if (child < 0) {
            ADD_FAILURE() << "the updater did not start";
            return result;
        }
        const auto start = std::chrono::steady_clock::now();
        int status = 0;
        if (!testing_support::waitUntil([&] { return ::waitpid(child, &status, WNOHANG) != 0; }, deadline)) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            result.took = deadline;
            return result;
        }
        result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (fs::exists(report)) {
            result.threadStarts = std::stol(testing_support::readFile(report));
        }
        return result;
    }

    /// Forgets what a run downloaded and recorded, so that each run starts from the same state.
    void forgetDownloads() { fs::remove_all(installed->machine.downloadFolder()); }

    testing_support::UpdateServer server{ORV_TEST_SIGNING_KEY};
    std::unique_ptr<testing_support::InstalledLauncher> installed;
};

TEST_F(ThreadLimit, EveryThreadStartThatFailsEndsTheRunInTimeAndTheNextStartUpdates)
{
    const Run whole = run(-1);
    ASSERT_EQ(whole.status, 1) << installed->machine.log("ORVupdater-BackgroundNormal.log");
    ASSERT_GT(whole.threadStarts, 0);
    // The codes as the shell sees them: -20 when the files' requests fail, -18 when the manifests'
    // requests do; 1 when no thread that failed to start was needed.
    const std::set<int> expected{256 - 18, 256 - 20, 1};
    std::set<int> seen;
    for (long allowed = 0; allowed < whole.threadStarts; ++allowed) {
        SCOPED_TRACE("thread starts allowed: " + std::to_string(allowed));
        forgetDownloads();
        const Run limited = run(allowed, 30s);
        const std::string log = installed->machine.log("ORVupdater-BackgroundNormal.log");
        ASSERT_NE(limited.status, -1) << "still running after 30 s\n" << log;
        EXPECT_EQ(expected.count(limited.status), 1u) << limited.status;
        if (allowed == 0) {
            // The first start is the manifests' request thread. The runs share the log file: this
            // run's lines are those after its first.
            const std::string run = log.substr(log.rfind("Log started."));
            EXPECT_EQ(limited.status, 256 - 18) << run;
            EXPECT_NE(run.find("The 'Launcher Updater' SSL manager is initialized."), std::string::npos) << run;
            EXPECT_NE(run.find("No thread performs Regular priority requests"), std::string::npos) << run;
        }
        seen.insert(limited.status);
    }
    EXPECT_EQ(seen.count(256 - 20), 1u) << "a file's request met a thread that could not start";
    EXPECT_TRUE(installed->files() == installOf(launcherV1));

    forgetDownloads();
    EXPECT_EQ(installed->nextStart(), (std::vector<int>{0, 1, 229}));
    EXPECT_TRUE(installed->files() == installOf(launcherV2));
}

} // namespace
