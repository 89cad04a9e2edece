// The merchandise store against a loopback HTTPS service that plays the token service and the
// authorization-code resource: the code request as the service sees it, the address the browser
// receives, each failure reported once as false, and shutdown dropping operations silently.

#include "launcher/app/GearStoreHandler.h"

#include "logging/LoggingState.h"
#include "online/HttpClientManager.h"
#include "environment/ConfigurationProvider.h"
#include "testing/Deflate.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"

#include <Poco/JSON/Object.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QObject>
#include <QSignalSpy>
#include <QUrl>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using holvex::launcher_application::GearStoreHandler;
using testing_support::HttpsTestServer;
using testing_support::LogCapture;
using testing_support::RecordedRequest;
using testing_support::ScriptedResponse;
using namespace std::chrono_literals;

// Runs the store handler end to end against a local HTTPS server. A test scripts codeAnswer,
// attaches a spy to openFinished, calls open() and then pumps the executor with results(), which
// returns the reported outcomes. A successful code answer ends as an address in the recording
// browser, and a failure ends as false plus, where checked, an error line found in the captured
// log. The answer and the spy have to be in place before open(), because the request may be served
// as soon as it is sent.
const std::string codePath = "/clients/73018264591027364/authorization-codes";
// Characters that would change the form or the address if they were not encoded.
const std::string refreshToken = "refresh+tok/en=with&form%chars-0123456789abcdef";
// The fixture installs this exact value as the current token, while the scripted token endpoint
// appends a counter to it. A request carrying the bare value was therefore sent without a refresh
// before it.
const std::string accessToken = "access-token-for-the-gear-store-0123456789";

/// Records the addresses handed to the system browser.
class Browser : public QObject {
    Q_OBJECT

public:
    QList<QUrl> received;

public slots:
    // Qt finds this slot by the name passed in useBrowser(), so renaming it, or moving it out of
    // the slots section, breaks delivery without a compile error.
    void handle(const QUrl& url) { received.append(url); }
};

// Applied through a static function, so the endpoints are not tied to one fixture; each fixture
// routes them again to the port of its own server.
void routeEndpoints(const std::string& authHost, const std::string& storeHost)
{
    Poco::JSON::Object endpoints;
    endpoints.set("auth", authHost);
    endpoints.set("wexa-gear-store", storeHost);
    Poco::JSON::Object document;
    document.set("end_points", endpoints);
    holvex::configuration::ConfigurationProvider::applyRemoteConfiguration(document);
}

// Members are declared so that whatever is used outlives its user: the server and sleep controller
// come before the manager, and the manager before the handler that holds a raw pointer to it.
struct GearStoreHandlerTest : ::testing::Test {
    GearStoreHandlerTest()
    {
        // These go into the shared logging state. The destructor puts the old list back; otherwise
        // each test would leave two more channels behind.
        for (const char* name : {"HttpTraffic", "Security"}) {
            holvex::logging::loggingState().channels.push_back(holvex::logging::LogChannel{8, name});
        }
        routeEndpoints(fmt::format("{}:{}", server.host(), server.port()), "gear.example");
        // Any path other than /token gets codeAnswer, even a wrong one, so the path itself is only
        // checked through codeRequests().
        server.setHandler([this](const RecordedRequest& request) {
            ScriptedResponse response;
            if (request.path == "/token") {
                ++refreshes;
                // The doubled braces are fmt escapes for single ones. The first refresh yields the
                // access token followed by "-1", the second "-2", while the refresh token stays
                // the same.
                response.body = fmt::format(R"({{"access_token":"{}-{}","refresh_token":"{}","expires_in":3600,)"
                                            R"("user_id":"42","session_id":"s"}})",
                                            accessToken, refreshes.load(), refreshToken);
                return response;
            }
            return codeAnswer;
        });
        holvex::http::HttpClientManagerSettings settings;
        settings.pool.tlsContext = server.clientContext();
        manager = std::make_unique<holvex::http::HttpClientManager>(sleepController, holvex::fundamentals::Optional<std::uint32_t>(),
                                                                    holvex::fundamentals::Optional<std::string>(),
                                                                    std::string("ORVtest/1.0"), std::move(settings));
        // Starts the client as already signed in, with the same user, session and lifetime that
        // the token endpoint would hand out.
        manager->setAsAuthenticated(holvex::http::RefreshAccessTokenResult(accessToken, refreshToken, 42, 3600,
                                                                           std::string("s"), 0));
        handler = std::make_unique<GearStoreHandler>(manager.get());
    }

    // The handler goes before the manager because it was built on a raw pointer to it. The
    // channels are restored last, after both have finished using the log.
    ~GearStoreHandlerTest() override
    {
        // The URL handler is registered for the whole process and points at this fixture's
        // browser, so it must not outlast it. The test that needs a missing browser also relies on
        // no earlier registration remaining.
        QDesktopServices::unsetUrlHandler("https");
        handler.reset();
        manager.reset();
        holvex::logging::loggingState().channels = savedChannels;
    }

    // Not called by the constructor, so that a test can leave it out and see the opening of the
    // address fail.
    void useBrowser() { QDesktopServices::setUrlHandler("https", &browser, "handle"); }

    /// Pumps the executor as the application's tick does until a result arrived; none when none
    /// came within the time-out (which a test that expects none keeps short).
    std::vector<bool> results(QSignalSpy& spy, std::chrono::milliseconds timeout = 30s)
    {
        // Both halves are needed: processOperations() runs the handler's pending work, and
        // processEvents() delivers Qt events, for at most about 10 ms a round.
        const auto tick = [this] {
            handler->executor().processOperations();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        };
        // The outcome of the poll is ignored on purpose: after a time-out the spy is simply empty,
        // and the caller sees an empty vector instead of true or false.
        testing_support::pollUntil([&spy] { return !spy.isEmpty(); }, tick, timeout);
        // A second result would show up here.
        for (int round = 0; round < 5; ++round) {
            tick();
        }
        std::vector<bool> seen;
        for (const auto& arguments : spy) {
            seen.push_back(arguments.at(0).toBool());
        }
        return seen;
    }

    // Filtering by path keeps requests to the token endpoint out of the count, so a size of one
    // means exactly one attempt to get a code.
    std::vector<RecordedRequest> codeRequests() const
    {
        std::vector<RecordedRequest> found;
        for (const auto& request : server.requests()) {
            if (request.path == codePath) {
                found.push_back(request);
            }
        }
        return found;
    }

    /// The whole error line (the error's message, without its stack), or "" when there is none.
    static std::string errorLine(const LogCapture& capture)
    {
        // Only the first matching line is returned. An error that does not mention the store is
        // passed over, so an empty result does not mean that the log has no errors.
        for (const auto& line : testing_support::linesAt(capture, Poco::Message::PRIO_ERROR)) {
            if (line.find("ORV Gear Store") != std::string::npos) {
                return line;
            }
        }
        return "";
    }

    // A copy, taken by the member initialiser and so before the constructor body appends its two
    // channels.
    const std::vector<holvex::logging::LogChannel> savedChannels = holvex::logging::loggingState().channels;
    HttpsTestServer server;
    // Atomic because the server's handler increments it, and that need not happen on the test's
    // thread.
    std::atomic<int> refreshes{0};
    // Copied into the reply when a request arrives. It has no lock, so tests change it only before
    // open() or once the previous result is in.
    ScriptedResponse codeAnswer;
    holvex::scheduling::SleepController sleepController;
    std::unique_ptr<holvex::http::HttpClientManager> manager;
    std::unique_ptr<GearStoreHandler> handler;
    Browser browser;
};

TEST_F(GearStoreHandlerTest, TheCodeOpensTheStoreWithTheEncodedCodeAndTheCampaignParameters)
{
    // Each reserved character must come back escaped in the address: + as %2B, / as %2F, = as %3D,
    // & as %26 and ? as %3F. An unescaped & would cut the code short and start a new parameter.
    codeAnswer.body = R"({"authorization_code":"c0de+/=&x?y"})";
    useBrowser();
    LogCapture capture;
    QSignalSpy spy(handler.get(), &GearStoreHandler::openFinished);
    handler->open(refreshToken);

    EXPECT_EQ(results(spy), std::vector<bool>{true});
    ASSERT_EQ(browser.received.size(), 1);
    // FullyEncoded keeps the percent escapes; the default form of toString() may decode some of
    // them and hide a missing escape.
    EXPECT_EQ(browser.received[0].toString(QUrl::FullyEncoded).toStdString(),
              "https://gear.example?code=c0de%2B%2F%3D%26x%3Fy&discount=ORVLAUNCHER&utm_source=display_gear"
              "&utm_medium=banner&utm_campaign=orv_launcher");
    const auto requests = codeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + accessToken);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // In a form body a bare + reads as a space and a bare & starts a new field, so the token only
    // survives if both are escaped.
    EXPECT_EQ(requests[0].body, "refresh_token=refresh%2Btok%2Fen%3Dwith%26form%25chars-0123456789abcdef");
    EXPECT_EQ(errorLine(capture), "");
    EXPECT_FALSE(capture.contains(refreshToken)) << capture.dump();
    // The escaped spelling differs from the raw one, so the check above would miss a logged
    // request body.
    EXPECT_FALSE(capture.contains("refresh%2Btok%2Fen%3Dwith%26form%25chars")) << capture.dump();
}

TEST_F(GearStoreHandlerTest, EveryFailedReplyEndsInOneFalseWithItsReason)
{
    struct Case {
        int status;
        std::string body;
        std::string line;
    };
    const std::string prefix = "Failed to get the authorisation code for the ORV Gear Store. ";
    // The cases separate three stages: a status that is not a success, a body that is not a JSON
    // object (an array counts as that, just like plain text), and an object without the expected
    // field.
    const std::vector<Case> cases{
        {401, "denied", prefix + "The response for the ORV Gear Store error code was '401' with the content 'denied'."},
        {200, "[]", prefix + "The response for the ORV Gear Store did not contain a JSON object, response content '[]'."},
        {200, "{}", prefix + "Failed to locate JSON field 'authorization_code'. Object: {}"},
        {200, "not json", prefix + "The response for the ORV Gear Store did not contain a JSON object, response "
                                   "content 'not json'."},
    };
    useBrowser();
    for (const auto& item : cases) {
        SCOPED_TRACE(item.body);
        // Starts from a fresh response so that nothing set for one case carries over into the
        // next.
        codeAnswer = ScriptedResponse{};
        codeAnswer.status = item.status;
        codeAnswer.body = item.body;
        // A new capture for each case, since errorLine() returns the first match and would
        // otherwise find the line of an earlier case.
        LogCapture capture;
        QSignalSpy spy(handler.get(), &GearStoreHandler::openFinished);
        handler->open(refreshToken);
        EXPECT_EQ(results(spy), std::vector<bool>{false});
        EXPECT_EQ(errorLine(capture), item.line);
        EXPECT_FALSE(capture.contains(refreshToken)) << capture.dump();
    }
    // Checked once after the loop, as the browser keeps its list across all the cases.
    EXPECT_TRUE(browser.received.isEmpty());
}

TEST_F(GearStoreHandlerTest, AnUnansweredRequestIsTriedOnceForThreeSeconds)
{
    // The answer itself is valid, so only its lateness can make the operation fail.
    codeAnswer.body = R"({"authorization_code":"late"})";
    // Silent past the three-second time-out of a wait: the client ends the attempt (the TLS layer
    // may take up to twice the time-out to notice), and it is not sent again.
    codeAnswer.delay = 8s;
    useBrowser();
    LogCapture capture;
    QSignalSpy spy(handler.get(), &GearStoreHandler::openFinished);
    const auto started = std::chrono::steady_clock::now();
    handler->open(refreshToken);

    // The wait only bounds a hang (one try is checked below).
    EXPECT_EQ(results(spy, 60s), std::vector<bool>{false});
    // Set 100 ms below three seconds to allow for timer granularity, while still showing that the
    // attempt was not given up at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
    EXPECT_EQ(errorLine(capture),
              "Failed to get the authorisation code for the ORV Gear Store. The request for the ORV Gear Store state "
              "was Failed.");
    EXPECT_EQ(codeRequests().size(), 1u);
    EXPECT_TRUE(browser.received.isEmpty());
}

TEST_F(GearStoreHandlerTest, AnAnswerLargerThanATokenServiceAnswerHoldsIsRefused)
{
    // A well-formed code, but far larger once inflated than any the token service gives.
    const std::string inflated = R"({"authorization_code":")" + std::string(300 * 1024, 'c') + R"("})";
    codeAnswer.headers = {{"Content-Encoding", "gzip"}};
    // In zlib, 15 is the largest window and adding 16 selects the gzip wrapper, matching the
    // header. A run of one letter shrinks far below the limit, so only a count of inflated bytes
    // can refuse it.
    codeAnswer.body = testing_support::deflateText(inflated, 9, 15 + 16);
    useBrowser();
    LogCapture capture;
    QSignalSpy spy(handler.get(), &GearStoreHandler::openFinished);
    handler->open(refreshToken);

    EXPECT_EQ(results(spy), std::vector<bool>{false});
    EXPECT_TRUE(capture.contains("Invalid response size: more than 262144")) << capture.dump();
    EXPECT_TRUE(browser.received.isEmpty());
}

TEST_F(GearStoreHandlerTest, ABrowserThatCannotOpenTheAddressReachesTheFailureContinuationWithTheCodeShortened)
{
    // The code has 36 characters, of which the log may show the first eight and the last eight:
    // "abcdefgh...23456789". The 20 in between must not appear.
    codeAnswer.body = R"({"authorization_code":"abcdefghijklmnopqrstuvwxyz0123456789"})";
    const std::string prefix = "Failed to get the authorisation code for the ORV Gear Store. ";
    const std::string parameters = "&discount=ORVLAUNCHER&utm_source=display_gear&utm_medium=banner"
                                   "&utm_campaign=orv_launcher";
    // The minimal platform has no browser.
    LogCapture capture;
    QSignalSpy spy(handler.get(), &GearStoreHandler::openFinished);
    handler->open(refreshToken);
    EXPECT_EQ(results(spy), std::vector<bool>{false});
    EXPECT_EQ(errorLine(capture),
              prefix + "Failed to open the URL 'https://gear.example?code=abcdefgh...23456789" + parameters + "'.");
    EXPECT_FALSE(capture.contains("abcdefghijklmnopqrstuvwxyz0123456789")) << capture.dump();
}

TEST_F(GearStoreHandlerTest, OperationsDroppedOrAbortedByTheShutdownGiveNoResult)
{
    codeAnswer.body = R"({"authorization_code":"never"})";
    useBrowser();
    // Holding the reply keeps the first operation in flight, and waiting for its request makes
    // sure that shutdown() meets a running operation and not one still queued.
    server.holdResponses();
    QSignalSpy spy(handler.get(), &GearStoreHandler::openFinished);
    handler->open(refreshToken);
    ASSERT_TRUE(server.waitForRequests(1));

    const auto started = std::chrono::steady_clock::now();
    handler->executor().shutdown();
    // Shutdown has to abort the pending request: the server is still holding the reply, so waiting
    // for it would never end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // Opened after the shutdown, this one must be dropped before it reaches the network, which is
    // why the server still counts one request at the end.
    handler->open(refreshToken);
    // Released before the results are collected, so that a late reply has its chance to produce a
    // result that should not come.
    server.releaseResponses();
    EXPECT_TRUE(results(spy, 300ms).empty());
    EXPECT_EQ(codeRequests().size(), 1u);
    EXPECT_TRUE(browser.received.isEmpty());
}

} // namespace

#include "GearStoreHandlerTest.moc"
