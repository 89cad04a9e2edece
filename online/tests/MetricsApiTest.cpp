// The metrics API's event building beyond what the launcher sends (meta values, a campaign, extra
// headers) against a loopback collector, and the sign-in check before anything is sent.

#include "online/MetricsApi.h"

#include "foundation/TracedError.h"
#include "online/HttpClientManager.h"
#include "environment/ConfigurationProvider.h"
#include "testing/Deflate.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"

#include <Poco/JSON/Object.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace {

using holvex::fundamentals::Optional;
using testing_support::HttpsTestServer;
using testing_support::ScriptedResponse;
using namespace std::chrono_literals;

struct MetricsApiTest : ::testing::Test {
    MetricsApiTest()
    {
        Poco::JSON::Object endpoints;
        endpoints.set("insights-collector", fmt::format("{}:{}", server.host(), server.port()));
        Poco::JSON::Object document;
        document.set("end_points", endpoints);
        holvex::configuration::ConfigurationProvider::applyRemoteConfiguration(document);
        server.setDefaultResponse(ScriptedResponse{204, "", {}, "", 0ms, false});
        holvex::http::HttpClientManagerSettings settings;
        settings.pool.tlsContext = server.clientContext();
        client = std::make_unique<holvex::http::HttpClientManager>(sleepController, Optional<std::uint32_t>(),
                                                                   Optional<std::string>(), std::string("ORVtest/1.0"),
                                                                   std::move(settings));
    }

    HttpsTestServer server;
    holvex::scheduling::SleepController sleepController;
    std::unique_ptr<holvex::http::HttpClientManager> client;
    holvex::fundamentals::AbortSignal abortSignal;
};

TEST_F(MetricsApiTest, MetaValuesACampaignAndExtraHeadersGoIntoTheEvent)
{
    holvex::metrics::MetricsApi api(abortSignal, *client, "12345678901234567");
    Poco::JSON::Object::Ptr campaign = new Poco::JSON::Object;
    campaign->set("name", "winter");
    Poco::JSON::Object data;
    data.set("b", 1);
    data.set("a", "x");
    api.sendEvent(false, 5, holvex::metrics::eventFields("custom", "2026-01-01T00:00:00Z", "u-1"),
                  holvex::metrics::HeaderMap{{"X-Extra", "yes"}}, data,
                  holvex::metrics::MetaValues{{"source", "banner"}, {"medium", "web"}}, campaign);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].uri, "/clients/12345678901234567/events");
    EXPECT_EQ(requests[0].header("X-Extra"), "yes");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(requests[0].hasHeader("Authorization"));
    EXPECT_EQ(requests[0].body,
              R"({"data":{"a":"x","b":1},"date":"2026-01-01T00:00:00Z",)"
              R"("meta":{"campaign":{"name":"winter"},"medium":"web","source":"banner"},"type":"custom","uuid":"u-1"})");
    EXPECT_EQ(holvex::metrics::metricsHeaders("i-1", std::string("v-1")),
              (holvex::http::DefaultHeaders{{"X-Instance", "i-1"}, {"X-Visit", "v-1"}}));
    EXPECT_EQ(holvex::metrics::metricsHeaders("i-1", {}), (holvex::http::DefaultHeaders{{"X-Instance", "i-1"}}));
}

TEST_F(MetricsApiTest, AnEventThatNeedsASignedInUserIsNotSentWhileNobodyIs)
{
    holvex::metrics::MetricsApi api(abortSignal, *client, "12345678901234567");
    try {
        api.sendEvent(true, 5, holvex::metrics::eventFields("custom", "d", "u"), {}, {}, {}, {});
        ADD_FAILURE() << "no error";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "Request requires authorization, but user is logged out.");
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

// The collector's answer to an event is held to the size of one, counted as decoded: an answer of a
// few kilobytes compressed twice, which would inflate to 130 MiB, ends at that size as a failure.
TEST_F(MetricsApiTest, ACompressedAnswerIsHeldToTheSizeOfAnAcknowledgement)
{
    server.enqueue(ScriptedResponse{200, "", {{"Content-Encoding", "gzip, gzip"}}, testing_support::doublyGzippedZeros(130)});
    holvex::metrics::MetricsApi api(abortSignal, *client, "12345678901234567");
    testing_support::LogCapture capture;
    EXPECT_THROW(api.sendEvent(false, 5, holvex::metrics::eventFields("custom", "d", "u"), {}, {}, {}, {}),
                 std::exception);
    EXPECT_TRUE(capture.contains("received response of size more than 65536 for request")) << capture.dump();
}

} // namespace
