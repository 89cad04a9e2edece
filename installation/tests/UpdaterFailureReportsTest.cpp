// The launching-updater report and the updater's problem messages of installation/.

#include "foundation/json/Json.h"
#include "foundation/windows/KnownFolders.h"
#include "installation/LaunchingUpdaterFailedReport.h"
#include "installation/UpdaterProblemMessages.h"
#include "testing/ReportCollector.h"
#include "diagnostics/ProblemMessageSender.h"
#include "environment/ConfigurationProvider.h"
#include "platform/Preferences.h"
#include "testing/HttpsTestServer.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTMLForm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// The collector supplies the clock, so the interval is tested by moving time forward, not by
// waiting. One call comes before the collector exists, one is accepted, and one falls inside the
// interval and has to be refused.
TEST(LaunchingUpdaterFailedReport, IsQueuedOncePerIntervalWithTheMessageAndTheReason)
{
    // Has to stay above the collector: this call checks that a missing sender gives false and no
    // exception.
    EXPECT_FALSE(holvex::updater_metadata::scheduleLaunchingUpdaterFailedReport("no sender", "unknown"));

    report_test::ReportCollector collector;
    EXPECT_TRUE(holvex::updater_metadata::scheduleLaunchingUpdaterFailedReport(
        "Failed to launch updater for 'Move' strategy: access denied", "disk"));
    // Still refused 599 s after the accepted report, so the interval has to be longer than that.
    collector.clock.advance(std::chrono::seconds(599));
    EXPECT_FALSE(holvex::updater_metadata::scheduleLaunchingUpdaterFailedReport("again", "disk"));

    // Exactly one report shows that neither refused call left anything behind. The check is an
    // ASSERT because the next lines index the first element.
    const auto reports = collector.reports(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]->getValue<std::string>("type"), "client_self_update_failed");
    // Compared as text, which also pins the key order and rules out additional keys. The message
    // travels as problematic_path, the reason as failure_reason.
    EXPECT_EQ(holvex::json::stringify(*reports[0]->getObject("data")),
              R"({"failure_reason":"disk","problem_sub_type":"launching_updater_failed",)"
              R"("problematic_path":"Failed to launch updater for 'Move' strategy: access denied"})");
}

// One posted form, already unpacked: root is the parsed JSON of its problem_message field, snippet
// the base64-decoded text of its log_snippet field.
struct PostedMessage {
    Poco::JSON::Object::Ptr root;
    std::string snippet;
};

/// The problem-reports service on a loopback server, the desktop client's logs folder and the
/// report sender that every message's facts need.
class UpdaterProblemMessagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string document =
            R"({"end_points": {"problem-reports": "127.0.0.1:)" + std::to_string(server.port()) + R"("}})";
        holvex::configuration::ConfigurationProvider::applyRemoteConfiguration(holvex::json::parseObject(document));
        // The sender connects over TLS and has to accept the loopback server's certificate, so it
        // gets that server's own store.
        holvex::problem_reports::setProblemMessageTrustStore(server.trustStorePath());
        fs::create_directories(logs);
    }

    void TearDown() override
    {
        // The trust store and the remote configuration are not part of the fixture and would
        // outlive it. Both are set again here, so that later tests do not send to the port of a
        // server that has gone.
        holvex::problem_reports::setProblemMessageTrustStore("");
        holvex::configuration::ConfigurationProvider::applyRemoteConfiguration({});
        // Removes the whole folder, not just the files a test wrote. Log names left over would
        // turn up in the next test's attachment list.
        fs::remove_all(logs);
    }

    void writeLog(const std::string& name, const std::string& content)
    {
        // Binary mode keeps the byte counts exact, which the tail checks rely on. The temporary
        // stream is closed at the end of the statement, so the content is on disk when the method
        // returns.
        std::ofstream(fs::path(logs) / name, std::ios::binary) << content;
    }

    // Waits for a request, expects it to be the only one and unpacks its form. The checks are
    // EXPECT because ASSERT needs a function returning void; with no request at all, at(0) throws
    // and ends the test.
    PostedMessage onlyMessage()
    {
        EXPECT_TRUE(server.waitForRequests(1));
        const auto requests = server.requests();
        EXPECT_EQ(requests.size(), 1u);
        std::istringstream body(requests.at(0).body);
        Poco::Net::HTMLForm form;
        form.read(body);
        Poco::JSON::Parser parser;
        return {parser.parse(form.get("problem_message")).extract<Poco::JSON::Object::Ptr>(),
                testing_support::decodeBase64(form.get("log_snippet"))};
    }

    // Its clock is handed to the senders, which the tests create as locals, so the clock outlives
    // them.
    report_test::ReportCollector reports;
    testing_support::HttpsTestServer server;
    holvex::preferences::Preferences preferences;
    std::string logs = holvex::file_system::logsFolder();
};

TEST_F(UpdaterProblemMessagesTest, LaunchingUpdaterFailedAttachesTheClientsLogTailsInOrder)
{
    writeLog("HolvexUpdater.log", "updater");
    writeLog("HolvexUpdater-2.log", "second updater");
    writeLog("HolvexUpdater.txt", "not a log");
    // 5220 bytes, of which only the last 5120 may be attached: the expected tail below holds the
    // 'b' run and none of the 100 'a'.
    writeLog("HolvexClient.log", std::string(100, 'a') + std::string(5120, 'b'));
    // The folder and the link below both match the updater log's name pattern, yet neither may be
    // listed: only regular files count.
    fs::create_directories(fs::path(logs) / "HolvexUpdater-folder.log");
    fs::create_symlink(fs::path(logs) / "HolvexClient.log", fs::path(logs) / "HolvexUpdater-link.log");

    // The updater logs come first in text order, where '-' sorts before '.', so "-2.log" precedes
    // ".log". The fixed names follow even where no such file exists.
    EXPECT_EQ(holvex::problem_reports::launchingUpdaterFailedAttachments(),
              (std::vector<std::string>{"HolvexUpdater-2.log", "HolvexUpdater.log", "HolvexClient.log",
                                        "HolvexClientService.log", "ClientServiceInstallation.log",
                                        "HolvexInitialization.log", "vs2015-redist-x64.log"}));

    holvex::problem_reports::ProblemMessageSender sender(preferences, reports.clock);
    holvex::problem_reports::sendLaunchingUpdaterFailed(sender, "Failed to launch updater for 'Move' strategy: gone",
                                                        "other");
    // The clock has not moved since the first message, so this one has to be dropped;
    // onlyMessage() would otherwise count two requests.
    holvex::problem_reports::sendLaunchingUpdaterFailed(sender, "throttled", "other");
    sender.waitForRunningSends();

    const PostedMessage message = onlyMessage();
    EXPECT_EQ(message.root->getValue<std::string>("ProblemReport"), "Launching-Updater-Failed");
    EXPECT_EQ(message.root->getObject("Arguments")->getValue<std::string>("failureReason"), "other");
    // rfind with position 0 tries only the start of the text, so a result of 0 means "starts
    // with".
    EXPECT_EQ(message.snippet.rfind("Failed to launch updater for 'Move' strategy: gone\n\n", 0), 0u);
    const std::string tails = "\n\n'HolvexUpdater-2.log' contents:\nsecond updater"
                              "\n\n'HolvexUpdater.log' contents:\nupdater"
                              "\n\n'HolvexClient.log' contents:\n" + std::string(5120, 'b') +
                              "\n\n'HolvexClientService.log' contents:\n<failed to retrieve>"
                              "\n\n'ClientServiceInstallation.log' contents:\n<failed to retrieve>"
                              "\n\n'HolvexInitialization.log' contents:\n<failed to retrieve>"
                              "\n\n'vs2015-redist-x64.log' contents:\n<failed to retrieve>";
    // Stops the test on a short snippet, where the unsigned subtraction below would wrap around.
    ASSERT_GE(message.snippet.size(), tails.size());
    EXPECT_EQ(message.snippet.substr(message.snippet.size() - tails.size()), tails);
}

TEST_F(UpdaterProblemMessagesTest, AFolderOfThousandsOfUpdaterLogsAttachesOnlyTheMostRecentlyWritten)
{
    // One log per updater run, gathered over years (or put there by another program): the message
    // carries a few tails, not thousands.
    constexpr int count = 3000;
    const auto now = fs::file_time_type::clock::now();
    // File 0 is the newest and each further one is an hour older. Every file exceeds 5120 bytes,
    // so every attached tail has full length.
    for (int index = 0; index < count; ++index) {
        const std::string name = "HolvexUpdater-" + std::to_string(index) + ".log";
        writeLog(name, "run " + std::to_string(index) + std::string(5120, 'x'));
        // The newest by their last write are the lowest numbers, so name order does not pick them.
        fs::last_write_time(fs::path(logs) / name, now - std::chrono::hours(index));
    }

    std::vector<std::string> expected;
    for (std::size_t index = 0; index < holvex::problem_reports::maxUpdaterLogAttachments; ++index) {
        expected.push_back("HolvexUpdater-" + std::to_string(index) + ".log");
    }
    // Selection goes by write time, but the list is ordered by name as text, where "-10.log" comes
    // before "-2.log".
    std::sort(expected.begin(), expected.end());
    for (const char* name : {"HolvexClient.log", "HolvexClientService.log", "ClientServiceInstallation.log",
                             "HolvexInitialization.log", "vs2015-redist-x64.log"}) {
        expected.push_back(name);
    }
    EXPECT_EQ(holvex::problem_reports::launchingUpdaterFailedAttachments(), expected);

    holvex::problem_reports::ProblemMessageSender sender(preferences, reports.clock);
    holvex::problem_reports::sendLaunchingUpdaterFailed(sender, "Failed to launch updater", "other");
    sender.waitForRunningSends();
    const PostedMessage message = onlyMessage();
    // Tails of all 3000 logs would take 3000 * 5120 bytes, about 15 MB, so this bound fails if the
    // limit is lost.
    EXPECT_LT(message.snippet.size(), 64u * 1024);
    EXPECT_NE(message.snippet.find("'HolvexUpdater-0.log' contents:\n"), std::string::npos);
    EXPECT_EQ(message.snippet.find("'HolvexUpdater-" + std::to_string(count - 1) + ".log'"), std::string::npos);
}

// Both kinds of message go through one sender whose clock stands still, so the second passing
// shows that one kind does not throttle the other.
TEST_F(UpdaterProblemMessagesTest, ElevationMessagesCarryTheirValuesAndTheServiceLog)
{
    writeLog("HolvexClientService.log", "service");
    writeLog("ClientServiceInstallation.log", "installation");
    holvex::problem_reports::ProblemMessageSender sender(preferences, reports.clock);

    holvex::problem_reports::sendProcessRequireElevationFailure(sender, "C:/ORV/ORVupdater.exe", "/updateStrategy=Move",
                                                                "C:/ORV");
    sender.waitForRunningSends();
    PostedMessage message = onlyMessage();
    EXPECT_EQ(message.root->getValue<std::string>("ProblemReport"), "Process-Require-Elevation-Failure");
    auto arguments = message.root->getObject("Arguments");
    EXPECT_EQ(arguments->getValue<std::string>("executable"), "C:/ORV/ORVupdater.exe");
    EXPECT_EQ(arguments->getValue<std::string>("arguments"), "/updateStrategy=Move");
    EXPECT_EQ(arguments->getValue<std::string>("workingDir"), "C:/ORV");
    EXPECT_EQ(message.snippet.rfind("executable: C:/ORV/ORVupdater.exe\narguments: /updateStrategy=Move\n"
                                    "workingDir: C:/ORV\n\n",
                                    0),
              0u)
        << message.snippet;
    std::string tails = "\n\n'HolvexClientService.log' contents:\nservice"
                        "\n\n'ClientServiceInstallation.log' contents:\ninstallation";
    EXPECT_EQ(message.snippet.substr(message.snippet.size() - tails.size()), tails);

    // onlyMessage() reads the first request and expects no other, so the elevation failure has to
    // be cleared before the next send.
    server.clearRequests();
    holvex::problem_reports::sendUnexpectedElevationRequired(sender, "setup.exe", "C:/setup.exe", "/quiet");
    sender.waitForRunningSends();
    message = onlyMessage();
    EXPECT_EQ(message.root->getValue<std::string>("ProblemReport"), "Unexpected-Elevation-Required");
    arguments = message.root->getObject("Arguments");
    EXPECT_EQ(arguments->getValue<std::string>("filename"), "setup.exe");
    EXPECT_EQ(arguments->getValue<std::string>("command"), "C:/setup.exe");
    EXPECT_EQ(arguments->getValue<std::string>("arguments"), "/quiet");
    EXPECT_EQ(message.snippet.rfind("filename: setup.exe\ncommand: C:/setup.exe\narguments: /quiet\n\n", 0), 0u);
    // The installation log still exists in the folder, but this message has to end with the
    // service log.
    tails = "\n\n'HolvexClientService.log' contents:\nservice";
    EXPECT_EQ(message.snippet.substr(message.snippet.size() - tails.size()), tails);
}

} // namespace
