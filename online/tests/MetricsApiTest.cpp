// The metrics API's event building beyond what the launcher sends (meta values, a campaign, extra
// headers) against a loopback collector, and the sign-in check before anything is sent.

#include "online/MetricsApi.h"

#include "foundation/TracedError.h"
#include "online/HttpClientManager.h"
#include "environment/ConfigurationProvider.h"
#include "testing/Deflate.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"
#include "testing/ShortDeadlines.h"

#include <Poco/JSON/Object.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using holvex::fundamentals::Optional;
using testing_support::HttpsTestServer;
using testing_support::ScriptedResponse;
using namespace std::chrono_literals;

// Points the "insights-collector" end point at a loopback server and builds a real HTTP client for
// it, so the tests can inspect what arrives on the wire.
struct MetricsApiTest : ::testing::Test {
    // The default argument lets plain tests construct the fixture without arguments, while a
    // derived fixture can choose other thread counts.
    explicit MetricsApiTest(holvex::http::RequestThreadCounts threads = holvex::http::RequestThreadCounts::launcher())
    {
        Poco::JSON::Object endpoints;
        endpoints.set("insights-collector", fmt::format("{}:{}", server.host(), server.port()));
        Poco::JSON::Object document;
        document.set("end_points", endpoints);
        holvex::configuration::ConfigurationProvider::applyRemoteConfiguration(document);
        // Answers whatever a test does not script itself: success without a body.
        server.setDefaultResponse(ScriptedResponse{204, "", {}, "", 0ms, false});
        holvex::http::HttpClientManagerSettings settings;
        // The client connects over TLS, so its pool needs the context that goes with the test
        // server.
        settings.pool.tlsContext = server.clientContext();
        settings.threads = threads;
        client = std::make_unique<holvex::http::HttpClientManager>(sleepController, Optional<std::uint32_t>(),
                                                                   Optional<std::string>(), std::string("ORVtest/1.0"),
                                                                   std::move(settings));
    }

    // First member, so it is ready when the constructor body reads its host and port, and it is
    // destroyed last, after the client that talks to it.
    HttpsTestServer server;
    holvex::scheduling::SleepController sleepController;
    // Held by pointer because its settings are only put together in the constructor body. It is
    // declared after the sleep controller it is given, so it is destroyed first.
    std::unique_ptr<holvex::http::HttpClientManager> client;
    holvex::fundamentals::AbortSignal abortSignal;
};

TEST_F(MetricsApiTest, MetaValuesACampaignAndExtraHeadersGoIntoTheEvent)
{
    holvex::metrics::MetricsApi api(abortSignal, *client, "12345678901234567");
    Poco::JSON::Object::Ptr campaign = new Poco::JSON::Object;
    campaign->set("name", "winter");
    Poco::JSON::Object data;
    // Set in the order b, a on purpose: Poco's object sorts its keys by default, so the expected
    // body has "a" first.
    data.set("b", 1);
    data.set("a", "x");
    api.sendEvent(false, 5, holvex::metrics::eventFields("custom", "2026-01-01T00:00:00Z", "u-1"),
                  holvex::metrics::HeaderMap{{"X-Extra", "yes"}}, data,
                  holvex::metrics::MetaValues{{"source", "banner"}, {"medium", "web"}}, campaign);

    // No waiting is needed: sendEvent reports a failed answer by throwing, so when it returns the
    // request has been recorded.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].uri, "/clients/12345678901234567/events");
    EXPECT_EQ(requests[0].header("X-Extra"), "yes");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // The first argument of sendEvent was false, so no authorization is attached.
    EXPECT_FALSE(requests[0].hasHeader("Authorization"));
    // The campaign is nested in "meta" as an object beside the plain text values, not placed at
    // the top level. Comparing the whole string also fixes the key order and shows that no further
    // member is added.
    EXPECT_EQ(requests[0].body,
              R"({"data":{"a":"x","b":1},"date":"2026-01-01T00:00:00Z",)"
              R"("meta":{"campaign":{"name":"winter"},"medium":"web","source":"banner"},"type":"custom","uuid":"u-1"})");
    EXPECT_EQ(holvex::metrics::metricsHeaders("i-1", std::string("v-1")),
              (holvex::http::DefaultHeaders{{"X-Instance", "i-1"}, {"X-Visit", "v-1"}}));
    // Without a visit value the header is left out altogether, not sent empty.
    EXPECT_EQ(holvex::metrics::metricsHeaders("i-1", {}), (holvex::http::DefaultHeaders{{"X-Instance", "i-1"}}));
}

// The same call with true as its first argument is refused, as the fixture signs nobody in.
TEST_F(MetricsApiTest, AnEventThatNeedsASignedInUserIsNotSentWhileNobodyIs)
{
    holvex::metrics::MetricsApi api(abortSignal, *client, "12345678901234567");
    // Caught by hand instead of with EXPECT_THROW, so that the message can be compared too.
    try {
        api.sendEvent(true, 5, holvex::metrics::eventFields("custom", "d", "u"), {}, {}, {}, {});
        ADD_FAILURE() << "no error";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "Request requires authorization, but user is logged out.");
    }
    // The refusal happens before any traffic; an error raised after a rejected request would leave
    // a count of 1.
    EXPECT_EQ(server.requestCount(), 0u);
}

// The collector's answer to an event is held to the size of one, counted as decoded: an answer of a
// few kilobytes compressed twice, which would inflate to 130 MiB, ends at that size as a failure.
TEST_F(MetricsApiTest, ACompressedAnswerIsHeldToTheSizeOfAnAcknowledgement)
{
    // The header names gzip twice, so both layers must be undone to reach the zeros. The decoded
    // size would be 130 MiB, 2080 times the limit of 65536 bytes, though the status itself is a
    // success.
    server.enqueue(ScriptedResponse{200, "", {{"Content-Encoding", "gzip, gzip"}}, testing_support::doublyGzippedZeros(130)});
    holvex::metrics::MetricsApi api(abortSignal, *client, "12345678901234567");
    testing_support::LogCapture capture;
    EXPECT_THROW(api.sendEvent(false, 5, holvex::metrics::eventFields("custom", "d", "u"), {}, {}, {}, {}),
                 std::exception);
    // The exception alone could have another cause, such as a decoding error; the log line ties it
    // to the size limit.
    EXPECT_TRUE(capture.contains("received response of size more than 65536 for request")) << capture.dump();
}

/// The launcher's manager with one high-priority request thread.
struct OneThreadMetricsApiTest : MetricsApiTest {
    OneThreadMetricsApiTest() : MetricsApiTest(holvex::http::RequestThreadCounts{1, 1, 1}) {}
};

TEST_F(OneThreadMetricsApiTest, AnEventGivenUpOnIsNotPostedAgainWhileItMayStillGoOut)
{
    // A request holds the only high-priority thread; the event waits behind it past its deadline.
    server.setHandler([](const testing_support::RecordedRequest& request) {
        // The held path answers after two seconds, far beyond the 500 ms deadline set below; other
        // paths get an immediate 204.
        return request.path == "/held" ? ScriptedResponse{200, "", {}, "late", 2s} : ScriptedResponse{204, "", {}, ""};
    });
    // Has to be high priority: in another priority's queue it would not block the event.
    holvex::http::HttpRequest held(holvex::http::AuthorisationKind::None, holvex::http::RequestPriority::HighPriority);
    held.method = holvex::http::HttpMethod::Get;
    held.scheme = holvex::http::ServiceEndpoint::Scheme::Https;
    held.host = server.host();
    held.port = server.port();
    held.resource = "held";
    client->sendRequest(held, nullptr);
    // Makes sure the held request already occupies the thread before the event is queued behind
    // it.
    ASSERT_TRUE(server.waitForRequests(1));
    const testing_support::ShortRequestDeadlines deadlines(500ms);
    holvex::metrics::MetricsApi api(abortSignal, *client, "12345678901234567");

    // The error comes from the deadline, while the event is still waiting for the thread.
    EXPECT_THROW(api.sendEvent(false, 1, holvex::metrics::eventFields("game_launched", "d", "u"), {}, {}, {}, {}),
                 holvex::http::ResponseFetcherError);

    // The attempt given up on was aborted in its queue: once the thread is free, no event goes out.
    std::this_thread::sleep_for(3s);
    // The one request counted is the held one. It is answered about two seconds after arriving, so
    // the three-second sleep leaves the freed thread time to send the event if it were still
    // queued, which would make the count 2.
    EXPECT_EQ(server.requestCount(), 1u);
}

} // namespace
