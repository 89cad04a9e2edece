// The launcher's problem messages (its database failures) are checked against the trust store
// shipped beside the program, as its problem reports are. The check runs in a copy of this test
// program placed in a folder of its own, so that the store beside it is the test's.

#include "diagnostics/ProblemMessageSender.h"
#include "environment/ConfigurationProvider.h"
#include "foundation/json/Json.h"
#include "installation/LauncherFolders.h"
#include "launcher/app/LauncherProblemReports.h"
#include "diagnostics/ProblemReportSender.h"
#include "testing/FileContents.h"
#include "testing/HttpsTestServer.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

const std::string childTest = "LauncherProblemMessagesChild.DISABLED_ADatabaseFailureReachesTheService";

// Run by the test below, from a copy of this program with nothing beside it yet.
TEST(LauncherProblemMessagesChild, DISABLED_ADatabaseFailureReachesTheService)
{
    const testing_support::TemporaryMachineRoot machine;
    testing_support::HttpsTestServer server;
    testing_support::writeFile(orv::launcher::certificatesPath(), testing_support::readFile(server.trustStorePath()));
    holvex::configuration::ConfigurationProvider::applyRemoteConfiguration(holvex::json::parseObject(
        R"({"end_points": {"problem-reports": "127.0.0.1:)" + std::to_string(server.port()) + R"("}})"));

    orv::launcher::initialiseProblemReportSender(true);
    holvex::problem_reports::sendDatabaseSessionAccessError("Holvex", "hasEntry", "disk I/O error");
    holvex::problem_reports::problemMessageSender().waitForRunningSends();
    holvex::problem_reports::ProblemReportSender::shutdown();

    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests().at(0).method, "POST");
    EXPECT_EQ(server.requests().at(0).uri, "/problem.php");
}

TEST(LauncherProblemMessages, ADatabaseFailureReachesTheServiceTrustedByTheShippedStore)
{
    const testing_support::TemporaryDirectory folder{"orv-launcher-trust"};
    const std::filesystem::path copy = std::filesystem::path(folder.path()) / "launcher_app_tests";
    std::filesystem::copy_file("/proc/self/exe", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    const testing_support::ToolResult run =
        testing_support::runProgram(copy.string(), {"--gtest_filter=" + childTest, "--gtest_also_run_disabled_tests"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out << run.err;
}

} // namespace
