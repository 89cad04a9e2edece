// diagnostics/ProblemMessageSender.h: problem messages, one of a type per interval, with log tails.

#include "diagnostics/ProblemMessageSender.h"

#include "foundation/json/Json.h"
#include "foundation/windows/KnownFolders.h"
#include "testing/ManualClock.h"
#include "diagnostics/LoggingSetup.h"
#include "logging/LogTemplate.h"
#include "environment/ConfigurationProvider.h"
#include "oslayer/machine/DiskSpaceSeed.h"
#include "oslayer/seeds/DiskSeeds.h"
#include "platform/Preferences.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"
#include "testing/ScriptedResolver.h"
#include "testing/ShortDeadlines.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TricklingProxy.h"

#include <Poco/Environment.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/NameValueCollection.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

namespace {

using holvex::problem_reports::ProblemMessageSender;
using testing_support::HttpsTestServer;
using testing_support::decodeBase64;

// The ull suffix makes the product 64-bit: 10 * 1024^3 is 10,737,418,240, which would overflow a
// 32-bit int.
constexpr std::uint64_t tenGigabytes = 10ull * 1024 * 1024 * 1024;

// The two form fields of one recorded post. The message is still JSON text, to be taken apart by
// arguments(), while the snippet is already decoded from base64.
struct PostedMessage {
    std::string message;
    std::string snippet;
};

// Decodes a recorded body as the service would: Poco's form parser undoes the URL encoding, then
// the snippet's base64 is removed. Form lookup throws for a field that is absent, so a post
// lacking either field fails the test here instead of yielding empty text.
PostedMessage posted(const testing_support::RecordedRequest& request)
{
    std::istringstream body(request.body);
    Poco::Net::HTMLForm form;
    form.read(body);
    return {form.get("problem_message"), decodeBase64(form.get("log_snippet"))};
}

// Parses the message and returns its nested "Arguments" object. The pointer shares ownership, so
// it stays valid after the parser and the root object are gone. A message that isn't a JSON object
// throws in extract.
Poco::JSON::Object::Ptr arguments(const PostedMessage& message)
{
    Poco::JSON::Parser parser;
    const auto root = parser.parse(message.message).extract<Poco::JSON::Object::Ptr>();
    return root->getObject("Arguments");
}

// Tests that write user preferences and the TearDown that deletes them both go through this path,
// so a preference set by one test cannot reach the next.
std::string preferenceFilePath()
{
    return holvex::file_system::localAppDataFolder() + "/QuvCorp/Holvex/Configuration/config.json";
}

/// The logging tests' development machine, with the problem-reports endpoint on a loopback server
/// trusted through its own authority.
class ProblemMessageSenderTest : public ::testing::Test {
protected:
    // Must run before a test builds its sender: the endpoint, trust store and free disk space set
    // here are process-wide state, not arguments of the sender.
    void SetUp() override
    {
        const std::string document =
            R"({"end_points": {"problem-reports": "127.0.0.1:)" + std::to_string(server.port()) + R"("}})";
        holvex::configuration::ConfigurationProvider::applyRemoteConfiguration(
            holvex::json::parseObject(document));
        holvex::problem_reports::setProblemMessageTrustStore(server.trustStorePath());
        oslayer::seedFreeDiskSpace(tenGigabytes);
    }

    // Puts back the process-wide settings, which would otherwise outlast the fixture and point
    // later tests at a server that is gone. GoogleTest runs this even after a failed ASSERT in the
    // test body.
    void TearDown() override
    {
        holvex::problem_reports::setProblemMessageTrustStore("");
        holvex::configuration::ConfigurationProvider::applyRemoteConfiguration({});
        oslayer::seedFreeDiskSpace(std::nullopt);
        // Most tests write no preference file, and the error_code overload keeps a failed removal
        // from throwing out of TearDown.
        std::error_code ignored;
        std::filesystem::remove(preferenceFilePath(), ignored);
    }

    /// The lines containing the text, without their thread prefix.
    static std::vector<std::string> linesContaining(const testing_support::LogCapture& capture,
                                                    const std::string& text)
    {
        std::vector<std::string> found;
        for (const auto& line : capture.lines()) {
            if (line.text.find(text) != std::string::npos) {
                const auto body = line.text.find("]: ");
                // Skips the three characters of the first "]: ", so "x]: Not sending" becomes "Not
                // sending". A later "]: " inside the message is kept, and a line without the
                // marker is returned whole.
                found.push_back(body == std::string::npos ? line.text : line.text.substr(body + 3));
            }
        }
        return found;
    }

    // These members are built anew for each test and outlive the senders, which are locals of the
    // test bodies. Tests move the clock after building a sender and expect it to see the new time.
    HttpsTestServer server;
    testing_support::ManualClock clock;
    holvex::preferences::Preferences preferences;
};

// The clock stands still between the two sends, so the second falls within the interval of its
// type. The test then checks the request line, headers, snippet and arguments of the one message
// that went out.
TEST_F(ProblemMessageSenderTest, ADatabaseAccessErrorIsPostedOnceWithTheRecentLogLines)
{
    // Set up as a program does, so the buffer of recent lines exists.
    const testing_support::TemporaryDirectory logFolder{"orv-problem-message-logs"};
    holvex::logging::LoggingConfiguration configuration;
    configuration.consoleMode = 0;
    holvex::logging::configureLoggers("orv-problem-messages",
                                      holvex::file_system::Path(logFolder.file("test.log")), "1.0.0.0",
                                      "2026-01-01 00:00", configuration);
    // Has to come after configureLoggers and before the send, since the snippet is expected to
    // contain it.
    holvex::logging::logInformation("A line before the failure.");

    ProblemMessageSender sender(preferences, clock);
    sender.sendDatabaseSessionAccessError("holvex-main", "select", "database is locked");
    // Differs from the first only in its operation. It is dropped all the same, because the
    // interval goes by message type and not by arguments; the "select" expected below shows that
    // the first one won.
    sender.sendDatabaseSessionAccessError("holvex-main", "insert", "database is locked");
    sender.waitForRunningSends();

    ASSERT_TRUE(server.waitForRequests(1));
    const auto requests = server.requests();
    // An ASSERT, because the lines below index requests[0].
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].uri, "/problem.php");
    EXPECT_EQ(requests[0].version, "HTTP/1.1");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // The form is all the service gets over its connection.
    EXPECT_EQ(requests[0].header("Connection"), "Close");

    const PostedMessage message = posted(requests[0]);
    // rfind with position 0 matches only at the start, so this is a prefix test: the error text
    // and a blank line come before the log lines.
    EXPECT_EQ(message.snippet.rfind("database is locked\n\n", 0), 0u) << message.snippet;
    EXPECT_NE(message.snippet.find("A line before the failure.\n"), std::string::npos) << message.snippet;

    Poco::JSON::Parser parser;
    const auto root = parser.parse(message.message).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(root->getValue<std::string>("ProblemReport"), "Database-Session-Access-Error");
    const auto values = arguments(message);
    // nodeName, nodeId and environment are expected because the test process runs on a development
    // machine. In production the message carries none of them, as ProblemMessageProcessTest
    // checks.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"sessionName", "holvex-main"},
        {"operation", "select"},
        {"error", "database is locked"},
        {"applicationType", "Holvex Client"},
        {"clientVersion", "2.0.0.0"},
        {"os", "windows"},
        {"updateChannel", "master"},
        {"osIdentification", holvex::problem_reports::operatingSystemIdentification()},
        {"nodeName", Poco::Environment::nodeName()},
        {"nodeId", Poco::Environment::nodeId()},
        {"environment", "dev"},
    };
    for (const auto& [name, value] : expected) {
        // The "<missing>" default turns an absent key into a readable mismatch labelled with its
        // name, and the loop goes on to the remaining keys.
        EXPECT_EQ(values->optValue<std::string>(name, "<missing>"), value) << name;
    }
    // Checked before the value is read, as getValue<bool> would also convert a string such as
    // "false".
    EXPECT_TRUE(values->get("isRunningOnWine").isBoolean());
    EXPECT_FALSE(values->getValue<bool>("isRunningOnWine"));
    EXPECT_FALSE(values->has("detectedWineVersion"));
    EXPECT_TRUE(values->has("detectedOsVersion"));
}

// Sends of the access error fall at 0 s, 599 s and 600 s. The one at 599 s is discarded and the
// one at 600 s goes out, so the interval ends at exactly 600 s and is counted from the last
// message sent: a discarded attempt does not restart it. The finalisation failure at 599 s passes
// because it is of another type.
TEST_F(ProblemMessageSenderTest, OneMessageOfATypeEveryTenMinutes)
{
    testing_support::LogCapture capture;
    ProblemMessageSender sender(preferences, clock);
    sender.sendDatabaseSessionAccessError("main", "select", "locked");
    clock.advance(std::chrono::seconds(599));
    sender.sendDatabaseSessionAccessError("main", "select", "locked");
    sender.sendDatabaseSessionFinalisationFailed("main", "busy");
    clock.advance(std::chrono::seconds(1));
    sender.sendDatabaseSessionAccessError("main", "update", "locked");
    sender.waitForRunningSends();

    ASSERT_TRUE(server.waitForRequests(3)) << capture.dump();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::string> operations;
    for (const auto& request : requests) {
        const auto values = arguments(posted(request));
        // A finalisation message has no operation, so its error text serves as a label that tells
        // it apart in the list.
        const std::string finalisation = "<finalisation: " + values->getValue<std::string>("error") + ">";
        operations.push_back(values->optValue<std::string>("operation", finalisation));
    }
    // The posts run in the background and may arrive in any order. Sorting makes the comparison
    // stable, with "<" ahead of the letters.
    std::sort(operations.begin(), operations.end());
    EXPECT_EQ(operations, (std::vector<std::string>{"<finalisation: busy>", "select", "update"}));
    EXPECT_EQ(linesContaining(capture, "Discarding"),
              std::vector<std::string>{"Discarding problem report because 599s elapsed since last sending of "
                                       "Database-Session-Access-Error problem."});
}

// The clock is never advanced here. Had the failed send started the interval of its type, the
// second send would be discarded as coming 0 s after it.
TEST_F(ProblemMessageSenderTest, AMessageThatFailsBeforeItIsSentDoesNotBlockItsType)
{
    // A machine-wide preference that does not convert makes reading the update channel throw.
    const std::string machineFile = holvex::file_system::machineClientDataFolder() + "/config.json";
    std::filesystem::create_directories(std::filesystem::path(machineFile).parent_path());
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the send reads it.
    std::ofstream(machineFile, std::ios::trunc) << R"({"previewBuildsEnabled": null})";
    ProblemMessageSender sender(preferences, clock);
    EXPECT_THROW(sender.sendDatabaseSessionAccessError("main", "select", "locked"), Poco::InvalidAccessException);

    // With the file left in place the second send would throw as well, and TearDown does not
    // remove it.
    std::filesystem::remove(machineFile);
    // Started only after the failure, so it holds what the second send logs.
    testing_support::LogCapture capture;
    sender.sendDatabaseSessionAccessError("main", "insert", "locked");
    sender.waitForRunningSends();
    ASSERT_TRUE(server.waitForRequests(1)) << capture.dump();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(arguments(posted(requests[0]))->getValue<std::string>("operation"), "insert");
    EXPECT_TRUE(linesContaining(capture, "Discarding").empty()) << capture.dump();
}

TEST_F(ProblemMessageSenderTest, TheSnippetHoldsTheTailsOfTheLogFiles)
{
    testing_support::LogCapture capture;
    const std::string logs = holvex::file_system::logsFolder();
    std::filesystem::create_directories(logs);
    // 11,120 characters, of which just the last 5,120 are expected in the snippet. The change of
    // letter sits exactly at the cut: a tail one byte longer would show an "a", and one byte
    // shorter would lack a "b".
    const std::string longLog = std::string(6000, 'a') + std::string(5120, 'b');
    // Passed to send by its bare name, which is looked up in the logs folder; the second file is
    // passed by its full path.
    std::ofstream(logs + "/relative.log", std::ios::binary) << "short log";
    const std::string absolute = logs + "/absolute.log";
    std::ofstream(absolute, std::ios::binary) << longLog;

    holvex::fundamentals::JsonMessageBuilder::JsonObject root;
    // Fills root with the report and returns its arguments object; send takes both.
    const auto values = holvex::fundamentals::JsonMessageBuilder::startProblemReport(root, "Custom");
    ProblemMessageSender sender(preferences, clock);
    sender.send("Custom", root, *values, {"relative.log", absolute, "missing.log"}, "");
    sender.waitForRunningSends();

    ASSERT_TRUE(server.waitForRequests(1));
    const std::string snippet = posted(server.requests()[0]).snippet;
    EXPECT_EQ(snippet.rfind("\n\n", 0), 0u) << "an empty description leaves the two line breaks first";
    // The files appear in the order they were passed. One that cannot be read keeps its heading
    // and gets a placeholder, and does not stop the message.
    const std::string files = "\n\n'relative.log' contents:\nshort log\n\n'" + absolute + "' contents:\n"
                              + std::string(5120, 'b') + "\n\n'missing.log' contents:\n<failed to retrieve>";
    // Guards the subtraction below: with a shorter snippet the unsigned difference would wrap
    // around and substr would throw.
    ASSERT_GE(snippet.size(), files.size());
    // Compares the end only, because the recent log lines that may stand before the files are not
    // fixed.
    EXPECT_EQ(snippet.substr(snippet.size() - files.size()), files);
    EXPECT_EQ(linesContaining(capture, "Failed reading"),
              std::vector<std::string>{"Failed reading from log file 'missing.log'."});
    std::filesystem::remove_all(logs);
}

// The server keeps back its answer, so a send that posted on the caller's thread could not return
// until the exchange ended. The ten seconds are a generous bound, not an expected duration.
TEST_F(ProblemMessageSenderTest, ASlowServiceDoesNotHoldTheCaller)
{
    server.holdResponses();
    ProblemMessageSender sender(preferences, clock);
    const auto start = std::chrono::steady_clock::now();
    sender.sendDatabaseSessionFinalisationFailed("main", "busy");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The message arrives while its answer is still held back.
    EXPECT_TRUE(server.waitForRequests(1));
    // Must precede the wait, which would otherwise last until the message gives up on its answer.
    server.releaseResponses();
    sender.waitForRunningSends();
    EXPECT_EQ(server.requestCount(), 1u);
}

// Each row stalls the exchange at another stage: the TLS handshake, the name lookup, and the
// answer after the form has gone out. The first two must be logged as errors, the third as a
// missing answer.
TEST_F(ProblemMessageSenderTest, AMessageEndsByItsDeadlineWhereverItsPeerStalls)
{
    // Each wait of the exchange may take its second; the message as a whole, and so the wait for it
    // (at the end of a program, and the sender's destructor), ends at its deadline, counted from the
    // message's start.
    using namespace std::chrono_literals;
    // Shortens the deadline for the whole scope of the test, so it has to be in place before the
    // first send.
    const testing_support::ShortRequestDeadlines deadlines(1500ms);
    testing_support::TricklingProxy proxy(Poco::Net::SocketAddress(server.host(), server.port()), 20ms);
    // A server that takes the form and then trickles its answer's head, on every connection.
    auto trickling = std::make_unique<HttpsTestServer>(server.authority());
    // A thousand header lines make the head long enough that the deadline, and not the end of the
    // answer, finishes the exchange. The server shares the fixture server's authority, so the
    // trust store from SetUp accepts it and the handshake succeeds.
    testing_support::ScriptedResponse endless;
    endless.headers.assign(1000, {"X-Slow", "1"});
    endless.trickleHead = 20ms;
    trickling->setDefaultResponse(endless);
    struct Case {
        std::string name;
        std::string endpoint;
        std::string line;
    };
    // Each row's line is the complete text expected in the log, not a fragment.
    const std::vector<Case> cases{
        {"a handshake that trickles in", "127.0.0.1:" + std::to_string(proxy.port()),
         "Error during sending problem report. The problem message's deadline of 1500 ms passed."},
        {"a name lookup that never ends", "problems.test.example:" + std::to_string(server.port()),
         "Error during sending problem report. The problem message's deadline of 1500 ms passed."},
        {"an answer that trickles in after the handshake", "127.0.0.1:" + std::to_string(trickling->port()),
         "No answer to the problem report of type Database-Session-Finalisation-Failed: The problem message's "
         "deadline of 1500 ms passed."},
    };
    testing_support::ScriptedResolver resolver;
    // Only this name stalls; the other rows use a literal loopback address.
    resolver.stall("problems.test.example");
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Replaces the endpoint from SetUp for this row; TearDown clears it.
        holvex::configuration::ConfigurationProvider::applyRemoteConfiguration(
            holvex::json::parseObject(R"({"end_points": {"problem-reports": ")" + row.endpoint + R"("}})"));
        testing_support::LogCapture capture;
        // A new sender for each row: the clock stands still and the type is the same, so a shared
        // sender would discard the second and third messages. The pointer lets the destructor be
        // timed on its own below.
        auto sender = std::make_unique<ProblemMessageSender>(preferences, clock);
        // The post starts inside send, which first gathers the message: the deadline runs from then.
        sender->sendDatabaseSessionFinalisationFailed("main", "busy");
        const auto start = std::chrono::steady_clock::now();
        // Waiting on another thread lets the test give up after five seconds and report a failure
        // instead of hanging.
        auto ended = std::async(std::launch::async, [&] { sender->waitForRunningSends(); });
        if (ended.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "the message outlived its deadline by far";
            trickling.reset(); // ends the trickle, and so the wait
        }
        ended.get();
        // The trickles would go on for as long as they are read; 400 ms past the deadline leave room
        // for a loaded machine's stall.
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
                  1900);
        // The message has already ended, so one second is ample for the destructor.
        auto destroyed = std::async(std::launch::async, [&] { sender.reset(); });
        EXPECT_EQ(destroyed.wait_for(1s), std::future_status::ready) << "the destructor waits for nothing more";
        destroyed.get();
        // Comparing with a list of one also proves that the line was logged exactly once.
        EXPECT_EQ(linesContaining(capture, row.line), std::vector<std::string>{row.line}) << capture.dump();
        // Only a message that did not go out is an error.
        const bool sent = row.line.rfind("No answer", 0) == 0;
        EXPECT_EQ(linesContaining(capture, "Error during sending problem report.").size(), sent ? 0u : 1u);
    }
    // The first two rows aim at this server, but one never completes its handshake and the other
    // never resolves its name, so no form reaches it.
    EXPECT_EQ(server.requestCount(), 0u);
    // The failure branch in the loop may have destroyed this server, and the next check
    // dereferences it.
    ASSERT_TRUE(trickling);
    // The form went out once, on the connection made within the deadline.
    EXPECT_EQ(trickling->requestCount(), 1u);
}

// The endpoint still leads to the fixture's server while the sender trusts only the stranger's
// authority. Certificate verification fails during the handshake, before any form is written,
// which leaves no request and a single logged error.
TEST_F(ProblemMessageSenderTest, AServerOutsideTheTrustStoreGetsNothing)
{
    testing_support::LogCapture capture;
    HttpsTestServer stranger;
    holvex::problem_reports::setProblemMessageTrustStore(stranger.trustStorePath());
    ProblemMessageSender sender(preferences, clock);
    sender.sendDatabaseSessionFinalisationFailed("main", "busy");
    sender.waitForRunningSends();

    EXPECT_EQ(server.requestCount(), 0u);
    const auto errors = linesContaining(capture, "Error during sending problem report.");
    ASSERT_EQ(errors.size(), 1u) << capture.dump();
}

TEST_F(ProblemMessageSenderTest, NothingIsSentWhenTheUserDisallowsProblemReports)
{
    // An output stream creates the file but not its parent folders.
    std::filesystem::create_directories(std::filesystem::path(preferenceFilePath()).parent_path());
    std::ofstream(preferenceFilePath()) << R"({"disallowProblemReports": true})";
    testing_support::LogCapture capture;
    ProblemMessageSender sender(preferences, clock);
    sender.sendDatabaseSessionAccessError("main", "select", "locked");
    // By the time this returns no post is under way, so the zero count below is final and not
    // merely early.
    sender.waitForRunningSends();

    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(linesContaining(capture, "Not sending"),
              std::vector<std::string>{"Not sending problem report as the user has disabled it."});
}

} // namespace
