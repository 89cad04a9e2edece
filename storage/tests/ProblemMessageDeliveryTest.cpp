// A database failure of a storage session travels to the problem-reports service, past the gate that
// holds most failures back when disk space is low. The process-wide sender, the preferences and the
// environment's endpoints are once-per-process values, so the failing store runs in
// orv-storage-failure-probe on a machine of its own.

#include "storage/tests/SqliteTool.h"

#include "foundation/windows/KnownFolders.h"
#include "oslayer/seeds/DiskSeeds.h"
#include "storage/DatabaseFailureReporter.h"
#include "testing/FileContents.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/TemporaryDirectory.h"
#include "testing/ToolRunner.h"

#include <Poco/Data/DataException.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testing_support::writeFile;

storage_tests::ToolResult runProbe(const std::string& trustStorePath)
{
    Poco::Pipe output;
    Poco::Pipe errors;
    Poco::ProcessHandle process =
        Poco::Process::launch(ORV_STORAGE_FAILURE_PROBE, {trustStorePath}, nullptr, &output, &errors);
    return storage_tests::collectResult(process, output, errors);
}

TEST(ProblemMessageDelivery, AStoreThatStaysLockedReachesTheServiceAsOneAccessErrorMessage)
{
    testing_support::TemporaryMachineRoot machine;
    testing_support::HttpsTestServer server;
    testing_support::TemporaryDirectory storage;
    // The machine-wide files of the probe's machine: the problem-reports endpoint on the loopback
    // server, and a storage path away from the machine's default storage folder.
    const std::string dataFolder = holvex::file_system::machineClientDataFolder();
    writeFile(dataFolder + "/environment.json",
              R"({"endpoints": {"problem-reports": "127.0.0.1:)" + std::to_string(server.port()) + R"("}})");
    writeFile(dataFolder + "/config.json", R"({"storagePath": ")" + storage.path() + R"("})");
    const auto seeded = testing_support::runTool({"disks", "free", "10737418240"});
    ASSERT_EQ(seeded.exitCode, 0) << seeded.err;

    const std::string database = storage.file("holvex-2.0.db");
    storage_tests::querySqlite(database, "CREATE TABLE t(x INTEGER);");
    storage_tests::HeldTransaction writer(database, "BEGIN IMMEDIATE;");
    const storage_tests::ToolResult run = runProbe(server.trustStorePath());
    writer.release();

    ASSERT_EQ(run.exitCode, 0) << run.errors;
    // Six attempts (five retries) each pass the gate; the sender posts the first and throttles the
    // rest of the same type.
    EXPECT_EQ(run.output, "databasePath: " + database
                              + "\n"
                                "error: Error Message: Unexpected DB error while storing storage_probe::Row.\n"
                                "gate checks: 6\n"
                                "discarded: 5\n")
        << run.errors;
    EXPECT_EQ(storage_tests::querySqlite(database, "SELECT COUNT(*) FROM t;"), "0");

    // The sender does not read the answer: the probe may end before the server has read the form.
    ASSERT_TRUE(server.waitForRequests(1)) << run.errors;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    const testing_support::RecordedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.uri, "/problem.php");
    std::istringstream body(request.body);
    Poco::Net::HTMLForm form;
    form.read(body);
    Poco::JSON::Parser parser;
    const auto root = parser.parse(form.get("problem_message")).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(root->getValue<std::string>("ProblemReport"), "Database-Session-Access-Error");
    const auto arguments = root->getObject("Arguments");
    EXPECT_EQ(arguments->getValue<std::string>("sessionName"), "Probe Store");
    EXPECT_EQ(arguments->getValue<std::string>("operation"), "store");
    EXPECT_EQ(arguments->getValue<std::string>("error"), "DB locked: database is locked");
    // The description of an access error is its error text.
    EXPECT_EQ(testing_support::decodeBase64(form.get("log_snippet")).rfind("DB locked: database is locked\n\n", 0), 0U);
}

TEST(ProblemMessageDelivery, WithLittleFreeSpaceOnlyAMissingDatabaseIsWorthAMessage)
{
    const testing_support::TemporaryMachineRoot machine;
    const holvex::sql_fundamentals::DatabaseFailureReporter gate;
    const Poco::Data::ExecutionException locked("database is locked");
    const Poco::Data::UnknownDataBaseException unknown("no such database");
    oslayer::seedFreeDiskSpace(500ull * 1024 * 1024);
    testing_support::LogCapture capture;
    EXPECT_FALSE(gate.shouldSendSqliteProblemReport("main", locked));
    EXPECT_TRUE(gate.shouldSendSqliteProblemReport("main", unknown));
    std::vector<std::string> checks;
    for (const auto& line : capture.lines()) {
        if (const auto body = line.text.find("]: Checking if"); body != std::string::npos) {
            checks.push_back(line.text.substr(body + 3));
        }
    }
    const std::string checking = "Checking if the SQLite problem report should be sent for the session 'main'. The db "
                                 "drive has 524288000B of available space left and the tmp drive has 524288000B left. "
                                 "Error: ";
    EXPECT_EQ(checks, (std::vector<std::string>{checking + locked.what() + ".", checking + unknown.what() + "."}));

    oslayer::seedFreeDiskSpace(1073741825);
    EXPECT_TRUE(gate.shouldSendSqliteProblemReport("main", locked));
    oslayer::seedFreeDiskSpace(1073741824);
    EXPECT_FALSE(gate.shouldSendSqliteProblemReport("main", locked));
}

} // namespace
