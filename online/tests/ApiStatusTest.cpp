// The API-status query against a loopback service: which answers give which status, when the
// document becomes the remote configuration, and the request it sends.

#include "online/ApiStatus.h"

#include "environment/ConfigurationProvider.h"
#include "foundation/json/Json.h"
#include "foundation/StringUtils.h"
#include "foundation/TracedError.h"
#include "online/tests/ConnectivityTestSupport.h"
#include "testing/Deflate.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"
#include "testing/ShortDeadlines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using holvex::configuration::ConfigurationProvider;
using holvex::connectivity::ApiStatus;
using holvex::connectivity::fetchApiStatus;
using holvex::fundamentals::AbortSignal;
using holvex::http::AuthorisationKind;
using holvex::http::HttpRequest;
using testing_support::ScriptedResponse;
using namespace std::chrono_literals;

struct ApiStatusTest : ::testing::Test {
    void SetUp() override { connectivity_test::pointAtServer(server); }
    void TearDown() override { ConfigurationProvider::applyRemoteConfiguration({}); }

    /// A document with the given "status" member text (none when empty) that marks its application
    /// with the "quick" interval and keeps the API-status endpoint on the server.
    std::string document(const std::string& status, unsigned marker, const std::string& quick = "") const
    {
        std::string text = "{" + connectivity_test::endPointsMember(server) + R"(, "intervals": {"quick": )" +
                           (quick.empty() ? std::to_string(marker) : quick) + "}";
        if (!status.empty()) {
            text += R"(, "status": )" + status;
        }
        return text + "}";
    }

    static unsigned appliedMarker()
    {
        const auto intervals = ConfigurationProvider::snapshot().intervals;
        const auto quick = intervals.find("quick");
        return quick == intervals.end() ? 0 : quick->second;
    }

    testing_support::HttpsTestServer server;
    connectivity_test::LoopbackSender sender{server};
    AbortSignal abortSignal;
};

TEST_F(ApiStatusTest, AnswersGiveTheirStatusAndOnlyParsedDocumentsAreApplied)
{
    const struct {
        const char* name;
        int status;
        std::string body;
        const char* expected; // "Online", "Offline", "none" or "throws"
        unsigned applied;     // the marker of the document in force afterwards; 0: none applied
    } table[] = {
        {"online", 200, document(R"("online")", 11), "Online", 11},
        {"letter case", 200, document(R"("Online")", 12), "Offline", 12},
        {"no status", 200, document("", 13), "Offline", 13},
        {"number status", 201, document("5", 14), "Offline", 14},
        {"not JSON", 200, "<html>down</html>", "none", 0},
        {"array", 200, "[1, 2]", "none", 0},
        {"503", 503, document(R"("online")", 15), "none", 0},
        {"304", 304, "", "none", 0},
        // The document is applied before its status is read.
        {"null status", 200, document("null", 16), "throws", 16},
        {"bad interval", 200, document(R"("online")", 17, R"("soon")"), "throws", 0},
    };
    for (const auto& entry : table) {
        SCOPED_TRACE(entry.name);
        connectivity_test::pointAtServer(server);
        ScriptedResponse response;
        response.status = entry.status;
        response.body = entry.body;
        server.enqueue(response);
        const std::string expected = entry.expected;
        if (expected == "throws") {
            EXPECT_THROW(fetchApiStatus(sender, abortSignal, holvex::connectivity::oneAttempt, 5),
                         holvex::json::JsonError);
        } else {
            const auto status = fetchApiStatus(sender, abortSignal, holvex::connectivity::oneAttempt, 5);
            EXPECT_EQ(status.hasValue() ? std::string(apiStatusName(status.value())) : "none", expected);
        }
        EXPECT_EQ(appliedMarker(), entry.applied);
    }
    EXPECT_EQ(server.requestCount(), std::size(table));
}

TEST_F(ApiStatusTest, ADocumentWithAnEndpointThatNamesNoHostStillAnswersOnlineAndAppliesTheRest)
{
    // The JSON text of the "auth" entry's value: no host, or no text at all.
    for (const char* badHost : {R"("")", R"(" ")", R"("bad host.example")", "null", "443", "true",
                                R"({"host": "x.example"})", R"(["x.example"])"}) {
        SCOPED_TRACE(badHost);
        connectivity_test::pointAtServer(server);
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        const std::string body = R"({"end_points": {"auth": )" + std::string(badHost) + R"(, "users": ")" + host
                                 + R"(", "api-status": ")" + host + R"("}, "status": "online"})";
        server.enqueue(ScriptedResponse{200, "", {}, body});
        const auto status = fetchApiStatus(sender, abortSignal, holvex::connectivity::oneAttempt, 5);
        EXPECT_EQ(status.hasValue() ? std::string(apiStatusName(status.value())) : "none", "Online");
        const auto endPoints = ConfigurationProvider::snapshot().endPoints;
        EXPECT_EQ(endPoints.count("auth"), 0u);
        EXPECT_EQ(endPoints.at("users"), host);
        EXPECT_EQ(endPoints.at("api-status"), host);
    }
}

TEST_F(ApiStatusTest, ABodyThatIsNoJsonIsQuotedWithTheUrlAndStatusAndItsSecretsShortened)
{
    testing_support::LogCapture capture;
    ScriptedResponse response;
    response.body = R"(oops {"access_token": "abcdefghijklmnopqrstuvwxyz"} )";
    response.body += "\nforged line";
    server.enqueue(response);
    EXPECT_FALSE(fetchApiStatus(sender, abortSignal, holvex::connectivity::oneAttempt, 5).hasValue());
    const auto warnings = testing_support::linesAt(capture, Poco::Message::PRIO_WARNING);
    ASSERT_EQ(warnings.size(), 1u) << capture.dump();
    EXPECT_EQ(warnings[0],
              "APIStatus: Could not deserialize holvex config json file from 'https://127.0.0.1:" +
                  std::to_string(server.port()) +
                  "/desktop-holvex-client/config.json'. Response code '200', file contents: oops {\"access_token\": "
                  "\"" + holvex::fundamentals::abbreviate("abcdefghijklmnopqrstuvwxyz") + "\"} \\nforged line");
    EXPECT_FALSE(capture.contains("abcdefghijklmnopqrstuvwxyz"));
}

TEST_F(ApiStatusTest, TheRequestIsAuthorisedOnlyWhenTheSenderIsAuthenticated)
{
    server.setDefaultResponse(ScriptedResponse{200, "", {}, document(R"("online")", 3)});
    for (const bool authenticated : {false, true}) {
        SCOPED_TRACE(authenticated);
        sender.authenticated = authenticated;
        ASSERT_TRUE(fetchApiStatus(sender, abortSignal, holvex::connectivity::oneAttempt, 5).hasValue());
        EXPECT_EQ(sender.lastAuthorisation.load(),
                  authenticated ? AuthorisationKind::BearerHeader : AuthorisationKind::None);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].uri, "/desktop-holvex-client/config.json");

    const HttpRequest request = holvex::http::createApiStatusRequest(AuthorisationKind::BearerHeader, 7);
    EXPECT_EQ(request.host, "127.0.0.1");
    EXPECT_EQ(request.port, server.port());
    EXPECT_EQ(request.scheme, holvex::http::ServiceEndpoint::Scheme::Https);
    EXPECT_EQ(request.priority, holvex::http::RequestPriority::SignIn);
    EXPECT_EQ(request.method, holvex::http::HttpMethod::Get);
    EXPECT_EQ(request.timeout, 7);
    EXPECT_TRUE(request.useETagCache);
}

TEST_F(ApiStatusTest, AServiceThatHoldsTheRequestIsCutAtTheDeadline)
{
    // The request would wait ten seconds for its answer; the deadline ends it long before.
    const testing_support::ShortRequestDeadlines deadlines(300ms);
    testing_support::LogCapture capture;
    // The failure's report reads the stack's symbols; the first report of the process loads them
    // all, which takes seconds on a loaded machine and is not what is timed here.
    static_cast<void>(holvex::error_handling::TracedError("symbols loaded").what());
    server.holdResponses();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetchApiStatus(sender, abortSignal, 0, 10, holvex::fundamentals::steadyClock()).hasValue());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    // The request's thread tells the deadline as it breaks the connection; on a loaded machine the
    // call may have given up waiting for that report (a moment past the deadline) before it came.
    EXPECT_TRUE(testing_support::waitUntil([&] { return capture.contains("The request's deadline of 300 ms passed"); },
                                           5s))
        << capture.dump();
    server.releaseResponses();
}

TEST(ApiStatusNames, EveryValueHasItsNameAndOthersAreRefused)
{
    EXPECT_EQ(fmt::format("{}", ApiStatus::Unknown), "Unknown");
    EXPECT_EQ(fmt::format("{}", ApiStatus::Online), "Online");
    EXPECT_EQ(fmt::format("{}", ApiStatus::Offline), "Offline");
    EXPECT_THROW(apiStatusName(static_cast<ApiStatus>(3)), std::logic_error);
}

} // namespace

namespace {

TEST_F(ApiStatusTest, HostileDocumentsEndWithoutAStatusOrAsAnError)
{
    const struct {
        const char* name;
        std::string body;
        const char* expected;
    } table[] = {
        {"deeply nested", R"({"status": )" + std::string(400000, '[') + std::string(400000, ']') + "}", "none"},
        {"truncated", R"({"status": "onl)", "none"},
        {"not UTF-8", "{\"status\": \"on\xff\xfeline\"}", "none"},
        {"oversized", R"({"status": "offline", "pad": ")" + std::string(512 * 1024, 'x') + "\"}", "Offline"},
    };
    for (const auto& entry : table) {
        SCOPED_TRACE(entry.name);
        connectivity_test::pointAtServer(server);
        server.enqueue(ScriptedResponse{200, "", {}, entry.body});
        testing_support::LogCapture capture;
        const auto status = fetchApiStatus(sender, abortSignal, holvex::connectivity::oneAttempt, 5);
        EXPECT_EQ(status.hasValue() ? std::string(apiStatusName(status.value())) : "none", entry.expected);
        // Whatever is logged of the body stays within one capped line.
        for (const auto& line : capture.lines()) {
            EXPECT_LT(line.text.size(), 10000u);
            EXPECT_EQ(line.text.find('\n'), std::string::npos);
        }
    }
}

// The status document is held to the size of one, counted as decoded: an answer of a few kilobytes
// compressed twice, which would inflate to 130 MiB, ends at that size without a status.
TEST_F(ApiStatusTest, ACompressedAnswerIsHeldToTheSizeOfAStatusDocument)
{
    server.enqueue(ScriptedResponse{200, "", {{"Content-Encoding", "gzip, gzip"}}, testing_support::doublyGzippedZeros(130)});
    testing_support::LogCapture capture;
    EXPECT_FALSE(fetchApiStatus(sender, abortSignal, holvex::connectivity::oneAttempt, 5).hasValue());
    EXPECT_TRUE(capture.contains("received response of size more than 1048576 for request")) << capture.dump();
}

} // namespace
