// The real ORVupdater.exe on a fake machine: what it logs and exits with for the runs that need no
// update server.

#include "installation/LauncherFolders.h"
#include "testing/FileContents.h"
#include "testing/HttpsTestServer.h"
#include "testing/Polling.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"
#include "updater/app/Application.h"
#include "updater/app/UpdaterInstance.h"
#include "testing/UpdaterMachine.h"
#include "updater/install/UpdateStateFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

TEST(UpdaterProgram, VerifyExitsAtOnceWithoutTouchingState)
{
    testing_support::UpdaterMachine machine{ORV_UPDATER_PROGRAM};
    EXPECT_EQ(machine.run({"/verify"}), 0);
    EXPECT_THAT(machine.log("ORVupdater.log"), HasSubstr("[orv-updater]: Verification successful.\n"));
    EXPECT_FALSE(fs::exists(machine.dataFolder / "config" / "self-update.ini"));
    EXPECT_FALSE(fs::exists(machine.downloadFolder()));
}

TEST(UpdaterProgram, UnknownAndAbandonedStrategiesExitWithTheirCodes)
{
    testing_support::UpdaterMachine machine{ORV_UPDATER_PROGRAM};
    // -13 and -16 as the shell sees them.
    EXPECT_EQ(machine.run({"/updateStrategy=Foo"}), 243);
    EXPECT_THAT(machine.log("ORVupdater-Foo.log"),
                HasSubstr("[orv-updater]: Failure during update process. Supplied update strategy is unrecognized: "
                          "Foo\n"));

    EXPECT_EQ(machine.run({"/updateRedist", "/updateStrategy=Normal"}), 240);
    const std::string normal = machine.log("ORVupdater-Normal.log");
    EXPECT_THAT(normal, HasSubstr("[Error][ (0)]"));
    EXPECT_THAT(normal,
                HasSubstr("Redist path not provided, while redist update requested. Cannot perform update.\n"));
    EXPECT_THAT(normal, HasSubstr("Updater strategy resolved 'Abandon' update strategy to perform.\n"));

    EXPECT_EQ(machine.run({"/updateStrategy=DisplayError"}), 0);
    EXPECT_THAT(machine.log("ORVupdater-DisplayError.log"),
                HasSubstr("Updater strategy resolved 'DisplayError' update strategy to perform.\n"));
}

TEST(UpdaterProgram, AStrategyTextThatIsNoPlainNameNeverNamesTheLogFile)
{
    EXPECT_EQ(orv::updater::logFileName({"/opt/ORVupdater.exe", "/updateStrategy=BackgroundPrefetch"}),
              "ORVupdater-BackgroundPrefetch.log");
    EXPECT_EQ(orv::updater::logFileName({"/opt/ORVupdater.exe"}), "ORVupdater.log");
    const std::vector<std::string> unsafe{"../../evil", "a/b", "x\ny", std::string(65, 'A'), "\xc3\xa9"};
    for (const std::string& text : unsafe) {
        EXPECT_EQ(orv::updater::logFileName({"/opt/ORVupdater.exe", "/updateStrategy=" + text}), "ORVupdater.log")
            << text;
    }

    testing_support::UpdaterMachine machine{ORV_UPDATER_PROGRAM};
    EXPECT_EQ(machine.run({"/updateStrategy=../../../escaped"}), 243);
    EXPECT_FALSE(fs::exists(machine.dataFolder.parent_path().parent_path() / "escaped.log"));
    EXPECT_THAT(machine.log("ORVupdater.log"),
                HasSubstr("Supplied update strategy is unrecognized: ../../../escaped\n"));

    // A line break in the option cannot forge a log line.
    EXPECT_EQ(machine.run({"/updateStrategy=Foo\nforged line"}), 243);
    EXPECT_THAT(machine.log("ORVupdater.log"), HasSubstr("unrecognized: Foo\\nforged line\n"));
    EXPECT_THAT(machine.log("ORVupdater.log"), Not(HasSubstr("\nforged line")));
}

// The program's problem messages are checked against the trust store shipped beside it, as its
// reports are: a Ready run whose prefetched updater cannot be started tells the service so.
TEST(UpdaterProgram, AFailedStartOfTheNextRunReachesTheProblemMessageService)
{
    testing_support::HttpsTestServer server;
    testing_support::UpdaterMachine machine{
        ORV_UPDATER_PROGRAM, server.trustStorePath(),
        {{"problem-reports", server.host() + ":" + std::to_string(server.port())}}};
    holvex::updater_metadata::UpdateStateFile(machine.downloadFolder().string())
        .createStateFiles(holvex::fundamentals::Version(2, 0, 0, 0));
    // The copy's folder holds no program to start.
    fs::create_directories(machine.prefetchFolder() / "desktop-orv-updater");

    machine.run({"/updateStrategy=Ready", "/noElevationRequired", "/silent"});
    const std::string log = machine.log("ORVupdater-Ready.log");
    EXPECT_THAT(log, HasSubstr("Failed to launch updater for 'Move' strategy"));
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(5))) << log;
    const testing_support::RecordedRequest request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.uri, "/problem.php");
    EXPECT_THAT(request.body, HasSubstr("problem_message="));
}

TEST(UpdaterProgram, ARunWhileAnotherProcessHoldsTheLockExitsLocked)
{
    testing_support::UpdaterMachine machine{ORV_UPDATER_PROGRAM};
    const fs::path report = machine.machine.path() / "holder-report";
    const pid_t holder = testing_support::spawnRedirected(
        ORV_INSTANCE_HOLDER,
        {machine.locks().string(), orv::instance::updaterInstanceMutex, orv::instance::updaterInstanceName,
         report.string(), "lock"},
        "/dev/null", "/dev/null", "/dev/null");
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(testing_support::waitUntil([&] { return fs::exists(report); }))
        << "the instance holder never reported";
    ASSERT_THAT(testing_support::readFile(report), ::testing::StartsWith("locked "));

    // -17, for a run with the launcher's options.
    const std::string folder = "/clientUpdatePath=" + machine.dataFolder.string();
    EXPECT_EQ(machine.run({"/updateClient", folder, "/updateRedist", "/redistUpdatePath=" + machine.dataFolder.string(),
                           "/updateStrategy=BackgroundNormal", "/noElevationRequired", "/silent"}),
              239);
    EXPECT_THAT(machine.log("ORVupdater-BackgroundNormal.log"),
                HasSubstr("[orv-updater]: Could not lock process. Assuming another Updater is running. "));
    EXPECT_THAT(machine.log("ORVupdater-BackgroundNormal.log"),
                HasSubstr("Background exit code -17: Another instance of Updater is already running..\n"));
    EXPECT_FALSE(fs::exists(machine.downloadFolder()));

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
}

// The elevated run's link check and the run itself read one list of options: an empty argument,
// which the process's argument list leaves out, cannot make the check read a folder's option as
// another option's value while the run works in that folder.
TEST(UpdaterProgram, AnElevatedRunWorksOnlyInTheFoldersItsLinkCheckRead)
{
    testing_support::UpdaterMachine machine{ORV_UPDATER_PROGRAM};
    const fs::path target = machine.machine.path() / "elsewhere";
    const fs::path link = machine.machine.path() / "linked";
    fs::create_directories(target);
    testing_support::writeFile(target / "kept.txt", "kept");
    fs::create_directory_symlink(target, link);
    ASSERT_EQ(testing_support::runTool({"processes", "elevated", "yes"}).exitCode, 0);
    const int status = machine.run({"/updateStrategy=Normal", "/updateClient", "/previousClientVersion", "",
                                    "/clientUpdatePath=" + link.string(), "/noElevationRequired", "/silent"});
    ASSERT_EQ(testing_support::runTool({"processes", "elevated", "no"}).exitCode, 0);
    const std::string log = machine.log("ORVupdater-Normal.log");
    // Both read "/clientUpdatePath=..." as the version's value: no client folder is given.
    EXPECT_EQ(status, 240) << log;
    EXPECT_THAT(log, HasSubstr("Client component path not provided. Cannot perform update."));
    EXPECT_THAT(log, Not(HasSubstr(link.string())));
    EXPECT_EQ(testing_support::readFile(target / "kept.txt"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
}

} // namespace

namespace {

TEST(UpdaterProgram, TheExitWaitForProblemReportsEndsWhenNoneIsPending)
{
    struct Case {
        const char* name;
        std::vector<std::size_t> pending; // what each question answers, the last one repeated
        std::size_t questions;
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds below;
    };
    // Nothing pending: one question and no interval. Two answers of "pending" cost two intervals.
    const std::vector<Case> cases{{"none pending", {0}, 1, std::chrono::milliseconds(0), std::chrono::milliseconds(50)},
                                  {"sent after two intervals", {1, 1, 0}, 3, std::chrono::milliseconds(200),
                                   std::chrono::milliseconds(2000)}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::size_t asked = 0;
        const auto started = std::chrono::steady_clock::now();
        orv::updater::waitForProblemReports(
            [&] { return row.pending[std::min(asked++, row.pending.size() - 1)]; });
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(asked, row.questions);
        EXPECT_GE(took, row.atLeast);
        EXPECT_LT(took, row.below);
    }
}

} // namespace

namespace {

TEST(UpdaterApplication, TheInstanceIdGoesIntoTheLaunchersSettingsWithEveryOtherLineKept)
{
    const testing_support::TemporaryMachineRoot machine;
    const fs::path settings = orv::launcher::launcherSettingsPath().toStdString();
    // The launcher's settings as a user and the launcher left them: what the settings class would
    // rewrite otherwise (a Windows path, a doubled backslash, a comment) is kept byte for byte.
    const std::string before = "; the user's notes\n[General]\nlanguage=pl-PL\npath=C:\\Games\\Orv\n\n"
                               "[EditionsLastPlayed]\n0\\\\morlith=deluxe\n";
    testing_support::writeFile(settings, before);
    int argc = 1;
    char name[] = "updater_app_tests";
    char* argv[] = {name, nullptr};
    orv::updater::Application application(argc, argv);
    const std::string id = application.readInstanceId();
    ASSERT_EQ(id.size(), 36U) << id;
    EXPECT_EQ(testing_support::readFile(settings),
              "; the user's notes\n[General]\nlanguage=pl-PL\npath=C:\\Games\\Orv\ninstanceId=" + id
                  + "\n\n[EditionsLastPlayed]\n0\\\\morlith=deluxe\n");
    // Made once: the next report carries the same id, and the file is not written again.
    const std::string stored = testing_support::readFile(settings);
    EXPECT_EQ(application.readInstanceId(), id);
    EXPECT_EQ(testing_support::readFile(settings), stored);
}

} // namespace
