// diagnostics/ProblemReportSender.h: posting problem reports, their intervals and their failures.

#include "foundation/json/Json.h"
#include "foundation/StringUtils.h"
#include "foundation/TracedError.h"
#include "testing/ManualClock.h"
#include "diagnostics/ClientSelfUpdateFailed.h"
#include "logging/LoggingState.h"
#include "diagnostics/ProblemReportSender.h"
#include "connection/BoundedSession.h"
#include "connection/SessionConnect.h"

#include "testing/HttpsTestServer.h"
#include "testing/Polling.h"
#include "testing/ScriptedPeer.h"
#include "testing/ShortDeadlines.h"
#include "testing/LogCapture.h"
#include "testing/TricklingProxy.h"
#include "testing/TemporaryDirectory.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SSLException.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using holvex::fundamentals::Optional;
using holvex::problem_reports::ClientSelfUpdateFailed;
using holvex::problem_reports::ProblemReport;
using holvex::problem_reports::ProblemReportSender;
using testing_support::HttpsTestServer;
using namespace std::chrono_literals;
using testing_support::ScriptedResponse;

const std::string authorization = "Bearer eyJhbGciOiJSUzI1NiJ9.secret-part.signature";

/// A report whose own rule may refuse sending.
class RefusableReport : public ProblemReport {
public:
    RefusableReport(std::string subtype, bool send) : ProblemReport("client_crash", std::move(subtype)), send_(send) {}
    bool shouldSend() const override { return send_; }

protected:
    void addData(Poco::JSON::Object&) const override {}

private:
    bool send_;
};

class ProblemReportSenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.setDefaultResponse({204, "", {}, "", {}});
        savedChannels = holvex::logging::loggingState().channels;
    }

    void TearDown() override
    {
        ProblemReportSender::shutdown();
        holvex::logging::loggingState().channels = savedChannels;
    }

    std::shared_ptr<ProblemReportSender> initialise(bool enabled = true, std::string trustStore = {},
                                                    std::string endpoint = {})
    {
        if (trustStore.empty()) {
            trustStore = server.trustStorePath();
        }
        if (endpoint.empty()) {
            endpoint = server.host() + ":" + std::to_string(server.port());
        }
        holvex::problem_reports::ProblemReportSenderConfiguration configuration;
        configuration.sessionFactory =
            holvex::problem_reports::makeSessionFactory(endpoint, trustStore, std::chrono::seconds(5));
        configuration.updateChannel = "beta";
        configuration.applicationType = "ORVlauncher";
        configuration.componentVersion = holvex::fundamentals::Version(2, 7, 2, 46);
        configuration.clientId = "client-7";
        ProblemReportSender::initialise(configuration, enabled, clock);
        return ProblemReportSender::instance();
    }

    static bool sendSelfUpdateFailure(ProblemReportSender& sender, const std::string& subtype)
    {
        return sender.send<ClientSelfUpdateFailed>(std::string("C:\\ORV\\ORVupdater.exe"), Optional<std::string>(),
                                                   Optional<std::string>(), std::string("ORVupdater"),
                                                   Optional<std::string>(), std::string("740"),
                                                   Optional<std::string>(), Optional<std::string>(),
                                                   Optional<std::string>(), Optional<std::string>(), subtype);
    }

    /// Polls until the processing task has collected every request.
    static bool waitUntilNothingPending(ProblemReportSender& sender)
    {
        return testing_support::waitUntil([&sender] { return sender.pendingReportCount() == 0; });
    }

    std::size_t linesContaining(const std::string& text) const
    {
        std::size_t count = 0;
        for (const testing_support::CapturedLine& line : capture.lines()) {
            count += line.text.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    void expectAuthorizationOnlyShortened() const
    {
        EXPECT_EQ(linesContaining("secret-part"), 0u) << capture.dump();
    }

    /// A TLS peer that the server's authority vouches for, and a sender that reports to it.
    std::shared_ptr<ProblemReportSender> initialiseFor(const testing_support::ScriptedPeer& peer)
    {
        return initialise(true, {}, peer.address().toString());
    }

    testing_support::PeerOptions peerOptions() const
    {
        testing_support::PeerOptions options;
        options.tls = server.authority().issueServerCertificate();
        return options;
    }

    testing_support::LogCapture capture;
    HttpsTestServer server;
    testing_support::ManualClock clock;
    std::vector<holvex::logging::LogChannel> savedChannels;
};

TEST_F(ProblemReportSenderTest, PostsTheReportWithProviderHeadersAndLogsTheExchangeOnHttpTraffic)
{
    holvex::logging::loggingState().channels = {{7, "HttpTraffic"}};
    const std::shared_ptr<ProblemReportSender> sender = initialise();
    sender->registerValueProvider("User-Agent", [] { return Optional<std::string>("ORVlauncher/2.7.2.46"); });
    sender->registerValueProvider("X-Instance", [] { return Optional<std::string>("instance-3"); });
    sender->registerValueProvider("Authorization", [] { return Optional<std::string>(authorization); });
    sender->registerValueProvider("X-Absent", [] { return Optional<std::string>(); });

    ASSERT_TRUE(sendSelfUpdateFailure(*sender, "launching_updater_failed"));
    ASSERT_TRUE(server.waitForRequests(1));
    ASSERT_TRUE(waitUntilNothingPending(*sender));

    const testing_support::RecordedRequest request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.uri, "/clients/client-7/events");
    EXPECT_EQ(request.version, "HTTP/1.1");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
    EXPECT_EQ(request.header("User-Agent"), "ORVlauncher/2.7.2.46");
    EXPECT_EQ(request.header("X-Instance"), "instance-3");
    EXPECT_EQ(request.header("Authorization"), authorization);
    EXPECT_FALSE(request.hasHeader("X-Absent"));

    // Compact and in ascending key order: parsing and writing again gives the same bytes.
    Poco::JSON::Parser parser;
    const Poco::JSON::Object::Ptr body = parser.parse(request.body).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(holvex::json::stringify(*body), request.body);
    EXPECT_EQ(holvex::json::stringify(*body->getObject("data")),
              R"({"component_name":"ORVupdater","problem_sub_type":"launching_updater_failed",)"
              R"("problematic_path":"C:\\ORV\\ORVupdater.exe","response_code":"740"})");
    EXPECT_EQ(body->getValue<std::string>("type"), "client_self_update_failed");
    const Poco::JSON::Object::Ptr meta = body->getObject("meta");
    EXPECT_EQ(meta->getValue<std::string>("application_type"), "ORVlauncher");
    EXPECT_EQ(meta->getValue<std::string>("component_version"), "2.7.2.46");
    EXPECT_EQ(meta->getValue<std::string>("update_channel"), "beta");

    const std::vector<std::string> traffic = capture.lines("HttpTraffic");
    ASSERT_EQ(traffic.size(), 3u) << capture.dump();
    EXPECT_NE(traffic[0].find("Problem report sent with headers: 'Authorization: " +
                              holvex::fundamentals::abbreviate(authorization) +
                              "', 'User-Agent: ORVlauncher/2.7.2.46', 'X-Instance: instance-3'."),
              std::string::npos)
        << traffic[0];
    EXPECT_NE(traffic[1].find("Problem report sent with body: '" + request.body + "'."), std::string::npos);
    EXPECT_NE(traffic[2].find("Received problem report response 'No Content (204)' with the body ''."),
              std::string::npos)
        << traffic[2];
    EXPECT_EQ(linesContaining("Successfully sent problem report 'launching_updater_failed' (type "
                              "'client_self_update_failed')."),
              1u)
        << capture.dump();
    expectAuthorizationOnlyShortened();
}

TEST_F(ProblemReportSenderTest, OneReportOfAKindPerIntervalWhileOtherKindsPass)
{
    const std::shared_ptr<ProblemReportSender> sender = initialise();

    EXPECT_TRUE(sendSelfUpdateFailure(*sender, "launching_updater_failed"));
    clock.advance(std::chrono::seconds(30));
    EXPECT_FALSE(sendSelfUpdateFailure(*sender, "launching_updater_failed"));
    EXPECT_EQ(linesContaining("Discarding the problem report, ''launching_updater_failed' (type "
                              "'client_self_update_failed')', because 30s has elapsed since sending the last report."),
              1u)
        << capture.dump();
    EXPECT_TRUE(sendSelfUpdateFailure(*sender, "download_failed"));

    clock.advance(std::chrono::milliseconds(569999));  // 599.999 s after the first: still too early
    EXPECT_FALSE(sendSelfUpdateFailure(*sender, "launching_updater_failed"));
    EXPECT_EQ(linesContaining("because 599s has elapsed"), 1u) << capture.dump();
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(sendSelfUpdateFailure(*sender, "launching_updater_failed"));

    ASSERT_TRUE(server.waitForRequests(3));
    ASSERT_TRUE(waitUntilNothingPending(*sender));
    std::vector<std::string> subtypes;
    for (const testing_support::RecordedRequest& request : server.requests()) {
        Poco::JSON::Parser parser;
        const Poco::JSON::Object::Ptr body = parser.parse(request.body).extract<Poco::JSON::Object::Ptr>();
        subtypes.push_back(body->getObject("data")->getValue<std::string>("problem_sub_type"));
    }
    std::sort(subtypes.begin(), subtypes.end());
    EXPECT_EQ(subtypes, (std::vector<std::string>{"download_failed", "launching_updater_failed",
                                                  "launching_updater_failed"}));
}

TEST_F(ProblemReportSenderTest, AReportThatRefusesToBeSentDoesNotStartTheInterval)
{
    const std::shared_ptr<ProblemReportSender> sender = initialise();

    EXPECT_FALSE(sender->send<RefusableReport>("hang", false));
    EXPECT_EQ(linesContaining("Not sending the problem report as the report determined it should not be sent."), 1u);
    EXPECT_TRUE(sender->send<RefusableReport>("hang", true));

    ASSERT_TRUE(server.waitForRequests(1));
    ASSERT_TRUE(waitUntilNothingPending(*sender));
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(ProblemReportSenderTest, AReportWhoseRequestCouldNotBeBuiltDoesNotStartTheInterval)
{
    const std::shared_ptr<ProblemReportSender> sender = initialise();
    // A header's provider fails once: that report is lost, the next one of its kind is not.
    bool failed = false;
    sender->registerValueProvider("X-Instance", [&failed] {
        if (!failed) {
            failed = true;
            throw std::runtime_error("the settings file is being replaced");
        }
        return Optional<std::string>("instance-3");
    });

    EXPECT_FALSE(sendSelfUpdateFailure(*sender, "launching_updater_failed"));
    EXPECT_EQ(linesContaining("Failed to schedule problem report. the settings file is being replaced"), 1u)
        << capture.dump();
    EXPECT_TRUE(sendSelfUpdateFailure(*sender, "launching_updater_failed")) << capture.dump();

    ASSERT_TRUE(server.waitForRequests(1));
    ASSERT_TRUE(waitUntilNothingPending(*sender));
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests().at(0).header("X-Instance"), "instance-3");
}

TEST_F(ProblemReportSenderTest, WithSendingDisabledNothingIsSentOrPending)
{
    const std::shared_ptr<ProblemReportSender> sender = initialise(false);

    EXPECT_FALSE(sendSelfUpdateFailure(*sender, "launching_updater_failed"));
    EXPECT_FALSE(sendSelfUpdateFailure(*sender, "download_failed"));

    EXPECT_EQ(sender->pendingReportCount(), 0u);
    EXPECT_EQ(linesContaining("Not sending the problem report as the user has disabled sending reports."), 2u);
    sender->stop();
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ProblemReportSenderTest, OnlyNoContentCountsAsSentAndFailuresAreLoggedWithShortenedSecrets)
{
    holvex::logging::loggingState().channels = {{7, "HttpTraffic"}};
    // The peer's answer cannot write lines of its own into the log.
    server.setDefaultResponse({200, "", {}, "accepted\nlater\r\x1b[2K", {}});
    const std::shared_ptr<ProblemReportSender> sender = initialise();
    sender->registerValueProvider("Authorization", [] { return Optional<std::string>(authorization); });

    ASSERT_TRUE(sendSelfUpdateFailure(*sender, "launching_updater_failed"));
    ASSERT_TRUE(server.waitForRequests(1));
    ASSERT_TRUE(waitUntilNothingPending(*sender));

    const std::string body = server.requests().at(0).body;
    const std::vector<std::string> lines = capture.lines("Default");
    const auto has = [&](Poco::Message::Priority priority, const std::string& text) {
        for (const testing_support::CapturedLine& line : capture.lines()) {
            if (line.priority == priority && line.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(has(Poco::Message::PRIO_INFORMATION, "Problem report sent with headers: 'Authorization: " +
                                                         holvex::fundamentals::abbreviate(authorization) + "'."))
        << capture.dump();
    EXPECT_TRUE(has(Poco::Message::PRIO_INFORMATION, "Problem report sent with body: '" + body + "'."));
    EXPECT_TRUE(has(Poco::Message::PRIO_ERROR, "Received problem report response 'OK (200)' with the body "
                                               "'acceptedlater\\r\\x1b[2K'."));
    EXPECT_TRUE(has(Poco::Message::PRIO_ERROR, "Failed to send problem report 'launching_updater_failed' (type "
                                               "'client_self_update_failed')."));
    EXPECT_TRUE(capture.lines("HttpTraffic").empty()) << "failed exchanges go to the default logger";
    expectAuthorizationOnlyShortened();
}

TEST(ProblemReportSessionFactory, ReachesTheEndpointsHostAndPortWithTheGivenTimeOut)
{
    struct Case {
        const char* endpoint;
        const char* host;
        Poco::UInt16 port;
    };
    const Case cases[] = {
        {"events.example.test", "events.example.test", 443},
        {"127.0.0.1:8443", "127.0.0.1", 8443},
        {"https://events.example.test:9443", "events.example.test", 9443},
        {"https://events.example.test", "events.example.test", 443},
    };
    testing_support::TemporaryDirectory directory;
    const std::string trustStore = directory.file("trust.pem");
    testing_support::TestCertificateAuthority().writeTrustStore(trustStore);
    for (const Case& entry : cases) {
        const auto session = holvex::problem_reports::makeSessionFactory(entry.endpoint, trustStore,
                                                                         std::chrono::milliseconds(2500))();
        EXPECT_EQ(session->getHost(), entry.host) << entry.endpoint;
        EXPECT_EQ(session->getPort(), entry.port) << entry.endpoint;
        EXPECT_EQ(session->getTimeout(), Poco::Timespan(2, 500000)) << entry.endpoint;
        EXPECT_TRUE(session->getKeepAlive());
        EXPECT_TRUE(session->secure());
    }
}

// A report's session is connected by the exchange's bounded connect alone: a request on it without
// one reaches nobody.
TEST(ProblemReportSessionFactory, ItsSessionsMakeNoConnectionOfTheirOwn)
{
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    testing_support::TemporaryDirectory directory;
    const std::string trustStore = directory.file("trust.pem");
    testing_support::TestCertificateAuthority().writeTrustStore(trustStore);
    const auto session = holvex::problem_reports::makeSessionFactory(
        "127.0.0.1:" + std::to_string(listener.address().port()), trustStore, std::chrono::seconds(1))();
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    EXPECT_THROW(session->sendRequest(request), Poco::IllegalStateException);
    EXPECT_FALSE(listener.poll(Poco::Timespan(0, 100 * 1000), Poco::Net::Socket::SELECT_READ));
}

/// A GET of "/" over a problem-report session to the server: the status, or the TLS error's text.
std::string fetchOverAProblemReportSession(const HttpsTestServer& server)
{
    try {
        const auto session = holvex::problem_reports::makeSessionFactory(
            server.host() + ":" + std::to_string(server.port()), server.trustStorePath(), std::chrono::seconds(5))();
        holvex::http::ConnectionCut cut;
        holvex::http::connectWithin(*session, Poco::Timespan(5, 0), cut);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        session->receiveResponse(response);
        return std::to_string(static_cast<int>(response.getStatus()));
    } catch (const Poco::Net::SSLException& error) {
        return "TLS refused: " + error.displayText();
    }
}

// Problem reports go through the same rules as every other connection: a loopback server is held
// to its name too.
TEST(ProblemReportSessionFactory, TrustsOnlyItsAuthorityForTheNameConnectedTo)
{
    const testing_support::TestCertificateAuthority authority;
    const HttpsTestServer trusted(authority);
    EXPECT_EQ(fetchOverAProblemReportSession(trusted), "200");

    const HttpsTestServer otherName(authority, authority.issueServerCertificate({"127.0.0.2"}));
    EXPECT_EQ(fetchOverAProblemReportSession(otherName),
              "TLS refused: Certificate validation error: Unacceptable certificate from 127.0.0.1: the certificate does not name the host");
    const HttpsTestServer selfSigned(authority, testing_support::selfSignedServerCertificate());
    EXPECT_NE(fetchOverAProblemReportSession(selfSigned).find("certificate verify failed"), std::string::npos);
    EXPECT_EQ(otherName.requestCount() + selfSigned.requestCount(), 0u);
}

TEST_F(ProblemReportSenderTest, AServerOutsideTheTrustStoreGetsNoReport)
{
    testing_support::TemporaryDirectory directory;
    const std::string otherTrustStore = directory.file("other.pem");
    testing_support::TestCertificateAuthority("Another Authority").writeTrustStore(otherTrustStore);

    for (const std::string& trustStore : {otherTrustStore, directory.file("missing.pem")}) {
        capture.clear();
        const std::shared_ptr<ProblemReportSender> sender = initialise(true, trustStore);

        ASSERT_TRUE(sendSelfUpdateFailure(*sender, "launching_updater_failed"));
        ASSERT_TRUE(waitUntilNothingPending(*sender));

        EXPECT_EQ(server.requestCount(), 0u) << trustStore;
        EXPECT_EQ(linesContaining("Error during sending the problem report. Exception: "), 1u) << capture.dump();
        EXPECT_EQ(linesContaining("Failed to send problem report 'launching_updater_failed'"), 1u) << capture.dump();
    }
}

TEST_F(ProblemReportSenderTest, ValueProvidersAreRegisteredOncePerHeader)
{
    const std::shared_ptr<ProblemReportSender> sender = initialise();
    sender->registerValueProvider("User-Agent", [] { return Optional<std::string>("first"); });

    try {
        sender->registerValueProvider("User-Agent", [] { return Optional<std::string>("second"); });
        ADD_FAILURE() << "registered twice";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "The key 'User-Agent' already has a registered value provider.");
    }
    try {
        sender->unregisterValueProvider("Authorization");
        ADD_FAILURE() << "unregistered a header without a provider";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "The key 'Authorization' is not registered to a value provider.");
    }

    ASSERT_TRUE(sendSelfUpdateFailure(*sender, "launching_updater_failed"));
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(server.requests().at(0).header("User-Agent"), "first") << "the refused second provider took over";

    // The removed provider's header is gone, and the name is free for a new provider.
    sender->unregisterValueProvider("User-Agent");
    ASSERT_TRUE(sendSelfUpdateFailure(*sender, "download_failed"));
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_FALSE(server.requests().at(1).hasHeader("User-Agent"));
    sender->registerValueProvider("User-Agent", [] { return Optional<std::string>("third"); });
    ASSERT_TRUE(sendSelfUpdateFailure(*sender, "verification_failed"));
    ASSERT_TRUE(server.waitForRequests(3));
    EXPECT_EQ(server.requests().at(2).header("User-Agent"), "third");
}

TEST_F(ProblemReportSenderTest, ReportsArePendingUntilTheProcessingTaskCollectsThemAndShareOneConnection)
{
    const std::shared_ptr<ProblemReportSender> sender = initialise();
    server.holdResponses();

    ASSERT_TRUE(sendSelfUpdateFailure(*sender, "launching_updater_failed"));
    ASSERT_TRUE(sendSelfUpdateFailure(*sender, "download_failed"));
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(sender->pendingReportCount(), 2u);

    server.releaseResponses();
    ASSERT_TRUE(server.waitForRequests(2));
    ASSERT_TRUE(waitUntilNothingPending(*sender));
    EXPECT_EQ(linesContaining("Successfully sent problem report"), 2u) << capture.dump();
    EXPECT_EQ(linesContaining("Finished clearing problem reports."), 1u) << capture.dump();

    const std::vector<testing_support::RecordedRequest> requests = server.requests();
    EXPECT_EQ(requests.at(0).clientAddress, requests.at(1).clientAddress) << "one session for both requests";
}

TEST_F(ProblemReportSenderTest, ShutdownWaitsForRunningRequestsAndStopsFurtherReports)
{
    holvex::logging::loggingState().channels = {{7, "HttpTraffic"}};
    const std::shared_ptr<ProblemReportSender> sender = initialise();
    server.holdResponses();
    ASSERT_TRUE(sendSelfUpdateFailure(*sender, "launching_updater_failed"));
    ASSERT_TRUE(server.waitForRequests(1));

    std::future<void> shutdown = std::async(std::launch::async, [] { ProblemReportSender::shutdown(); });
    EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "shutdown returned while a request was running";
    server.releaseResponses();
    shutdown.get();

    // The exchange had ended, and logged, before shutdown returned.
    EXPECT_EQ(capture.lines("HttpTraffic").size(), 3u) << capture.dump();
    EXPECT_EQ(linesContaining("Aborted clearing problem reports remaining statuses will be unknown."), 1u)
        << capture.dump();
    EXPECT_EQ(ProblemReportSender::instance(), nullptr);
    EXPECT_EQ(sender->pendingReportCount(), 0u);

    EXPECT_FALSE(sendSelfUpdateFailure(*sender, "download_failed"));
    EXPECT_EQ(linesContaining("Not sending the problem report as the sender has been shut down."), 1u);
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(ProblemReportSenderTest, AServiceThatHoldsAReportIsCutAtTheDeadlineSoShutdownIsNotHeld)
{
    // Each wait of the exchange may take five seconds; the report as a whole ends at its deadline. The
    // deadline leaves a loaded machine time to bring the report to the service, which then holds it.
    const testing_support::ShortRequestDeadlines deadlines(1500ms);
    const std::shared_ptr<ProblemReportSender> sender = initialise();
    server.holdResponses();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sendSelfUpdateFailure(*sender, "launching_updater_failed"));
    ASSERT_TRUE(server.waitForRequests(1, 1500ms)) << "the report did not reach the service within its deadline";
    ProblemReportSender::shutdown();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 4s);
    EXPECT_EQ(linesContaining("The problem report's deadline of 1500 ms passed"), 1u) << capture.dump();
    server.releaseResponses();
}

TEST_F(ProblemReportSenderTest, AReportsDeadlineCountsFromItsStartSoATricklingHandshakeCannotHoldShutdown)
{
    // The server's handshake arrives a byte every 20 ms, each well within the five-second wait: only
    // a deadline that covers the connection and its handshake ends the report.
    const testing_support::ShortRequestDeadlines deadlines(1500ms);
    testing_support::TricklingProxy proxy(Poco::Net::SocketAddress(server.host(), server.port()), 20ms);
    holvex::problem_reports::ProblemReportSenderConfiguration configuration;
    configuration.sessionFactory = holvex::problem_reports::makeSessionFactory(
        "127.0.0.1:" + std::to_string(proxy.port()), server.trustStorePath(), std::chrono::seconds(5));
    configuration.clientId = "client-7";
    ProblemReportSender::initialise(configuration, true, clock);
    // The request starts inside send, which first builds the report: the deadline runs from then.
    ASSERT_TRUE(sendSelfUpdateFailure(*ProblemReportSender::instance(), "launching_updater_failed"));
    const auto start = std::chrono::steady_clock::now();

    ProblemReportSender::shutdown();

    EXPECT_LT(std::chrono::steady_clock::now() - start, 1650ms);
    EXPECT_EQ(linesContaining("The problem report's deadline of 1500 ms passed"), 1u) << capture.dump();
    EXPECT_EQ(server.requestCount(), 0u);
}

// Reports that overlap share the session's kept connection. One that the service ended after its
// last answer, without saying so in that answer, or that holds bytes after that answer, is made
// anew for the next report: the report would be lost in the ended connection, or the bytes read as
// its answer, a report the service never answered counted as sent.
TEST_F(ProblemReportSenderTest, AKeptConnectionThatCannotCarryTheNextReportIsMadeAnew)
{
    const std::string noContent = "HTTP/1.1 204 No Content\r\n\r\n";
    struct Case {
        const char* name;
        std::function<void(testing_support::ScriptedPeer&)> afterAnswer;
        std::string withAnswer; // sent together with the first answer
        std::string firstAnswer = "HTTP/1.1 204 No Content\r\n\r\n";
    };
    const std::vector<Case> cases{
        {"closed", [](testing_support::ScriptedPeer& peer) { peer.close(); }, ""},
        {"reset", [](testing_support::ScriptedPeer& peer) { peer.reset(); }, ""},
        // Sent in the answer's own record, they wait in the session's buffer, not on the socket; the
        // connection stays open a while, so that only they tell that it cannot carry a report.
        {"bytes of no answer", [](testing_support::ScriptedPeer& peer) { peer.pause(1500ms); }, noContent},
        // The answer asks to close, and the service waits for that without reading more.
        {"asked to close", [](testing_support::ScriptedPeer& peer) { peer.pause(1500ms); }, "",
         "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        capture.clear();
        testing_support::ScriptedPeer peer(peerOptions());
        const std::shared_ptr<ProblemReportSender> sender = initialiseFor(peer);
        // The second report, sent meanwhile, waits for the session while the first is answered.
        peer.receiveUntil("}").send(entry.firstAnswer + entry.withAnswer);
        entry.afterAnswer(peer);
        peer.acceptNext().receiveUntil("}").send(noContent);
        ASSERT_TRUE(sendSelfUpdateFailure(*sender, "launching_updater_failed"));
        ASSERT_TRUE(sendSelfUpdateFailure(*sender, "download_failed"));
        ASSERT_TRUE(waitUntilNothingPending(*sender));
        EXPECT_TRUE(peer.waitUntilDone(5s)) << peer.failure();
        EXPECT_NE(peer.received().find("download_failed"), std::string::npos) << "the service never had the report";
        EXPECT_NE(peer.received().find("launching_updater_failed"), std::string::npos);
        EXPECT_EQ(linesContaining("Successfully sent problem report"), 2u) << capture.dump();
        ProblemReportSender::shutdown();
    }
}

// The answer is only logged, never used: a service that answers with an endless body is read no
// further than a small limit, and neither fills the memory nor holds the report to its deadline.
TEST_F(ProblemReportSenderTest, AnAnswerBodyBeyondTheLimitEndsTheReport)
{
    const testing_support::ShortRequestDeadlines deadlines(10s);
    testing_support::ScriptedPeer peer(peerOptions());
    const std::shared_ptr<ProblemReportSender> sender = initialiseFor(peer);
    constexpr std::uint64_t most = 64ull << 20; // a bound for the peer alone
    std::uint64_t made = 0;
    peer.receiveUntil("}") // the end of the report's JSON body
        .send("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n")
        .stream([&made] {
            if (made >= most) {
                return std::string();
            }
            made += 16384;
            return std::string(16384, 'x');
        });
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sendSelfUpdateFailure(*sender, "launching_updater_failed"));
    ASSERT_TRUE(waitUntilNothingPending(*sender));

    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the report was held to its deadline";
    // What the connection took beyond the limit is what the system buffers, a few megabytes.
    EXPECT_LT(peer.sent(), 32ull << 20);
    EXPECT_EQ(linesContaining("Error during sending the problem report. Exception: Malformed message (The "
                              "answer's body is longer than 65536 bytes)"),
              1u)
        << capture.dump().substr(0, 4000);
    EXPECT_EQ(linesContaining("Successfully sent problem report"), 0u);
}

// Nor does an answer whose head or framing goes on without end hold the report to its deadline:
// each part of an answer is read no further than its own bound.
TEST_F(ProblemReportSenderTest, AnAnswerWithoutEndOutsideItsBodyEndsTheReport)
{
    struct Case {
        const char* name;
        std::string head;   // sent once after the report arrived
        std::string repeat; // then sent again and again
        const char* why;    // in the logged failure
    };
    const std::vector<Case> cases{
        {"interim answers", "", "HTTP/1.1 100 Continue\r\n\r\n", "more than 32 interim answers"},
        {"a chunk size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;", "x",
         "chunk size line too long"},
        {"leading blanks of a chunk size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", " ",
         "chunk size missing"},
    };
    const testing_support::ShortRequestDeadlines deadlines(10s);
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        capture.clear();
        testing_support::ScriptedPeer peer(peerOptions());
        const std::shared_ptr<ProblemReportSender> sender = initialiseFor(peer);
        constexpr std::uint64_t most = 64ull << 20; // a bound for the peer alone
        std::uint64_t made = 0;
        peer.receiveUntil("}").send(entry.head).stream([&made, &entry] {
            if (made >= most) {
                return std::string();
            }
            std::string piece;
            while (piece.size() < 16384) {
                piece += entry.repeat;
            }
            made += piece.size();
            return piece;
        });
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(sendSelfUpdateFailure(*sender, "launching_updater_failed"));
        ASSERT_TRUE(waitUntilNothingPending(*sender));

        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the report was held to its deadline";
        // What the connection took beyond the bound is what the system buffers, a few megabytes.
        EXPECT_LT(peer.sent(), 32ull << 20);
        EXPECT_EQ(linesContaining(entry.why), 1u) << capture.dump().substr(0, 4000);
        EXPECT_EQ(linesContaining("Successfully sent problem report"), 0u);
        ProblemReportSender::shutdown();
    }
}

} // namespace

