// The process-wide problem-message sender in a process of its own: the environment type and the
// preferences it reads are once-per-process values.

#include "foundation/windows/KnownFolders.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "testing/HttpsTestServer.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTMLForm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

/// A fresh machine whose console session 1 runs the interactive user's shell, and a loopback event
/// service.
class ProblemMessageProcessTest : public ::testing::Test {
protected:
    ProblemMessageProcessTest()
    {
        oslayer::seedActiveConsoleSession(1);
        oslayer::ProcessRecord shell;
        shell.processId = 4100;
        shell.exeFile = "explorer.exe";
        shell.sessionId = 1;
        shell.userSid = "S-1-5-21-7-7-7-1001";
        oslayer::seedProcess(shell);
    }

    testing_support::ToolResult sendFromProbe()
    {
        return testing_support::runProgram(
            ORV_PROBLEM_MESSAGE_PROBE, {"127.0.0.1:" + std::to_string(server.port()), server.trustStorePath()});
    }

    static void writeUserPreferences(const std::string& content)
    {
        const std::filesystem::path path =
            holvex::file_system::localAppDataFolder() + "/QuvCorp/Holvex/Configuration/config.json";
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    testing_support::TemporaryMachineRoot root;
    testing_support::HttpsTestServer server;
};

TEST_F(ProblemMessageProcessTest, InProductionTheMessageNamesNoNodeAndNoEnvironment)
{
    const auto run = sendFromProbe();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(server.requestCount(), 1u);
    std::istringstream body(server.requests()[0].body);
    Poco::Net::HTMLForm form;
    form.read(body);
    Poco::JSON::Parser parser;
    const auto arguments =
        parser.parse(form.get("problem_message")).extract<Poco::JSON::Object::Ptr>()->getObject("Arguments");
    std::vector<std::string> names;
    arguments->getNames(names);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"applicationType", "clientVersion", "detectedOsVersion", "error",
                                               "isRunningOnWine", "os", "osIdentification", "sessionName",
                                               "updateChannel"}));
}

TEST_F(ProblemMessageProcessTest, TheUsersRefusalStopsTheProcessWideSender)
{
    writeUserPreferences(R"({"disallowProblemReports": true})");
    const auto run = sendFromProbe();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ProblemMessageProcessTest, AMessageWithNoThreadToPostItOnIsDroppedAndNothingWaitsForIt)
{
    // The process may start no thread (as under a process or address-space limit): the message is
    // lost as when its service fails, and the caller goes on.
    testing_support::ToolResult run;
    {
        const testing_support::ScopedVariable library("LD_PRELOAD", ORV_THREAD_START_FAILURE);
        const testing_support::ScopedVariable limit("ORV_THREAD_STARTS_ALLOWED", "0");
        run = sendFromProbe();
    }
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "sent\n");
    EXPECT_EQ(server.requestCount(), 0u);
}

} // namespace
