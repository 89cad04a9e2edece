// The deadlines of the online services' requests through their own callers, over the launcher's
// HTTP client manager: a service that trickles its answer ends each within its deadline, and a slow
// background request holds none of the sign-in's.

#include "connection/RequestDeadlines.h"

#include "environment/ConfigurationProvider.h"
#include "foundation/json/Json.h"
#include "online/ApiStatus.h"
#include "online/AuthStrategy.h"
#include "online/HttpClientManager.h"
#include "online/HttpErrors.h"
#include "online/MetricsApi.h"
#include "online/TokenRequests.h"
#include "online/tests/AuthTestSupport.h"
#include "online/tests/RecordingListener.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"
#include "testing/ShortDeadlines.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace {

using holvex::fundamentals::Optional;
using testing_support::HttpsTestServer;
using testing_support::RecordedRequest;
using testing_support::ScriptedResponse;
using namespace std::chrono_literals;

/// The token, user, API-status and metrics services on loopback servers, and the launcher's manager.
struct RequestDeadlinesTest : ::testing::Test {
    RequestDeadlinesTest()
    {
        routeTo(server);
        holvex::http::HttpClientManagerSettings settings;
        settings.pool.tlsContext = server.clientContext();
        manager = std::make_unique<holvex::http::HttpClientManager>(sleepController, Optional<std::uint32_t>(),
                                                                    Optional<std::string>(),
                                                                    std::string("ORVtest/1.0"), std::move(settings));
    }

    ~RequestDeadlinesTest() override
    {
        manager.reset();
        holvex::configuration::ConfigurationProvider::applyRemoteConfiguration({});
    }

    static void routeTo(const HttpsTestServer& target)
    {
        const std::string host = fmt::format("{}:{}", target.host(), target.port());
        holvex::configuration::ConfigurationProvider::applyRemoteConfiguration(holvex::json::parseObject(fmt::format(
            R"({{"end_points": {{"auth": "{0}", "users": "{0}", "api-status": "{0}", "insights-collector": "{0}"}}}})",
            host)));
    }

    HttpsTestServer server;
    holvex::scheduling::SleepController sleepController;
    std::unique_ptr<holvex::http::HttpClientManager> manager;
    holvex::fundamentals::AbortSignal abortSignal;
};

TEST_F(RequestDeadlinesTest, EachRequestEndsWithinItsDeadlineWhileItsServiceTricklesTheAnswer)
{
    // A byte every 100 ms, each well within every wait's time-out, of an answer that never ends.
    const auto deadline = 2s;
    const testing_support::ShortRequestDeadlines deadlines(deadline);
    ScriptedResponse endless{200, "", {{"Content-Type", "application/json"}}, std::string(10000, ' ')};
    endless.trickle = 100ms;
    server.setDefaultResponse(endless);
    manager->setAsAuthenticated(auth_test::signedIn("A", "R"));
    struct Case {
        std::string name;
        std::function<void()> request;
    };
    const std::vector<Case> cases{
        {"a token refresh",
         [&] { EXPECT_EQ(holvex::http::fetchAccessToken(*manager, "r", "1", "s", {}).status, 4); }},
        {"user information",
         [&] {
             holvex::http::SignInResult result;
             result.userId = 42;
             EXPECT_FALSE(holvex::http::fetchUserInfo(result, *manager, abortSignal));
         }},
        {"a code exchange",
         [&] {
             EXPECT_EQ(holvex::authentication::internals::AuthorizationCodeAuthStrategy(*manager, "c")
                           .authenticate(abortSignal)
                           .status,
                       1);
         }},
        {"the API status",
         [&] {
             EXPECT_FALSE(holvex::connectivity::fetchApiStatus(*manager, abortSignal,
                                                               holvex::connectivity::fiveAttempts, 15)
                              .hasValue());
         }},
        {"a metrics event",
         [&] {
             holvex::metrics::MetricsApi api(abortSignal, *manager, "12345678901234567");
             EXPECT_THROW(api.sendEvent(false, 3, holvex::metrics::eventFields("game_launched", "d", "u"), {}, {}, {},
                                        {}),
                          holvex::http::ResponseFetcherError);
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const auto start = std::chrono::steady_clock::now();
        row.request();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(deadline) * 11 / 10);
    }
}

TEST_F(RequestDeadlinesTest, ASlowBackgroundRequestHoldsNoneOfTheSignInsRequests)
{
    // The metrics service trickles its answer for as long as its deadline lets it; meanwhile the
    // sign-in's API-status check and code exchange go out and come back at once.
    const testing_support::ShortRequestDeadlines deadlines(20s);
    HttpsTestServer metrics(server.authority());
    ScriptedResponse endless{200, "", {}, std::string(1000, ' ')};
    endless.trickle = 100ms;
    metrics.setDefaultResponse(endless);
    // The API status answer is the remote configuration too: it keeps the endpoints where they are.
    const std::string endpoints =
        fmt::format(R"("end_points": {{"auth": "{0}", "api-status": "{0}", "insights-collector": "127.0.0.1:{1}"}})",
                    fmt::format("{}:{}", server.host(), server.port()), metrics.port());
    holvex::configuration::ConfigurationProvider::applyRemoteConfiguration(
        holvex::json::parseObject("{" + endpoints + "}"));
    server.setHandler([endpoints](const RecordedRequest& request) {
        if (request.path == "/token") {
            return ScriptedResponse{200, "", {},
                                    R"({"access_token":"a1","token_type":"bearer","refresh_token":"r1",)"
                                    R"("user_id":77,"expires_in":3600,"session_id":"s"})"};
        }
        return ScriptedResponse{200, "", {}, R"({"status": "online", )" + endpoints + "}"};
    });
    holvex::metrics::MetricsApi api(abortSignal, *manager, "12345678901234567");
    auto background = std::async(std::launch::async, [&] {
        try {
            api.sendEvent(false, 3, holvex::metrics::eventFields("game_launched", "d", "u"), {}, {}, {}, {});
        } catch (const holvex::http::ResponseFetcherError&) {
        }
    });
    ASSERT_TRUE(metrics.waitForRequests(1));

    testing_support::LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(holvex::connectivity::fetchApiStatus(*manager, abortSignal, holvex::connectivity::oneAttempt, 15),
              Optional<holvex::connectivity::ApiStatus>(holvex::connectivity::ApiStatus::Online));
    EXPECT_EQ(holvex::authentication::internals::AuthorizationCodeAuthStrategy(*manager, "c")
                  .authenticate(abortSignal)
                  .status,
              0) << capture.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(background.wait_for(0s), std::future_status::timeout);
    abortSignal.abort(holvex::fundamentals::AbortReason::ClientShutdown);
}

TEST_F(RequestDeadlinesTest, TwentySlowHighPriorityRequestsHoldNoneOfTheSignInsRequests)
{
    // The rewards' service holds every answer until the test lets them go: twenty requests of the
    // high-priority group, as many in flight as the group's threads, the rest queued behind them.
    // The sign-in's requests each finish within moments of their own exchange meanwhile.
    const testing_support::ShortRequestDeadlines deadlines(2s);
    HttpsTestServer rewards(server.authority());
    rewards.holdResponses();
    const std::string endpoints = fmt::format(R"("end_points": {{"auth": "{0}", "users": "{0}", "api-status": "{0}"}})",
                                              fmt::format("{}:{}", server.host(), server.port()));
    server.setHandler([endpoints](const RecordedRequest& request) {
        if (request.path == "/token") {
            return ScriptedResponse{200, "", {},
                                    R"({"access_token":"a1","token_type":"bearer","refresh_token":"r1",)"
                                    R"("user_id":77,"expires_in":3600,"session_id":"s"})"};
        }
        if (request.path == "/users/77") {
            return ScriptedResponse{200, "", {}, R"({"username":"player"})"};
        }
        return ScriptedResponse{200, "", {}, R"({"status": "online", )" + endpoints + "}"};
    });
    manager->setAsAuthenticated(auth_test::signedIn("A", "R"));
    auto held = std::make_shared<http_test::RecordingListener>();
    for (int index = 0; index < 20; ++index) {
        holvex::http::HttpRequest request(holvex::http::AuthorisationKind::BearerHeader,
                                          holvex::http::RequestPriority::HighPriority);
        request.method = holvex::http::HttpMethod::Get;
        holvex::http::targetEndpoint(request, fmt::format("127.0.0.1:{}", rewards.port()));
        request.resource = "users/77/daily_login";
        request.timeout = 60;
        manager->sendRequest(request, held);
    }
    ASSERT_TRUE(rewards.waitForRequests(holvex::http::RequestThreadCounts::launcher().highPriority));
    struct Case {
        std::string name;
        std::function<void()> request;
    };
    const std::vector<Case> cases{
        {"a token refresh",
         [&] { EXPECT_EQ(holvex::http::fetchAccessToken(*manager, "r", "1", "s", {}).status, 0); }},
        {"user information",
         [&] {
             holvex::http::SignInResult result;
             result.userId = 77;
             EXPECT_TRUE(holvex::http::fetchUserInfo(result, *manager, abortSignal));
         }},
        {"the API status",
         [&] {
             EXPECT_EQ(
                 holvex::connectivity::fetchApiStatus(*manager, abortSignal, holvex::connectivity::oneAttempt, 15),
                 Optional<holvex::connectivity::ApiStatus>(holvex::connectivity::ApiStatus::Online));
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const auto start = std::chrono::steady_clock::now();
        row.request();
        // The service answers at once: the whole request is its own exchange.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
    EXPECT_TRUE(held->outcomes().empty());
    rewards.releaseResponses();
    EXPECT_TRUE(held->waitFor(20));
}

} // namespace
