// The launcher's metrics against a loopback HTTPS collector behind the real HTTP client manager:
// the events as the collector receives them (headers, authorisation, member order, UUIDs), what
// counts as a failure, the order of queued uploads and what a shutdown leaves undone.

#include "launcher/frontend/MetricsManager.h"

#include "online/HttpClientManager.h"
#include "online/OAuthCredentials.h"
#include "environment/ConfigurationProvider.h"
#include "foundation/TracedError.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"
#include "testing/RefusingPort.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/ServerSocket.h>

#include <QCoreApplication>
#include <QVariantMap>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using holvex::fundamentals::SupportedPlatform;
using holvex::fundamentals::language::QuvLanguage;
using orv::launcher_metrics::MetricEventType;
using orv::launcher_metrics::MetricsManager;
using testing_support::HttpsTestServer;
using testing_support::LogCapture;
using testing_support::RecordedRequest;
using testing_support::ScriptedResponse;
using namespace std::chrono_literals;

const std::string accessToken = "access-token-for-metrics-0123456789abcdef";
const std::string uuidPattern = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
const std::string datePattern = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";

void routeCollector(const std::string& host)
{
    Poco::JSON::Object endpoints;
    endpoints.set("insights-collector", host);
    Poco::JSON::Object document;
    document.set("end_points", endpoints);
    holvex::configuration::ConfigurationProvider::applyRemoteConfiguration(document);
}

struct MetricsManagerTest : ::testing::Test {
    MetricsManagerTest()
    {
        routeCollector(fmt::format("{}:{}", server.host(), server.port()));
        server.setDefaultResponse(ScriptedResponse{204, "", {}, "", 0ms, false});
        holvex::http::HttpClientManagerSettings settings;
        settings.pool.tlsContext = server.clientContext();
        client = std::make_unique<holvex::http::HttpClientManager>(
            sleepController, holvex::fundamentals::Optional<std::uint32_t>(),
            holvex::fundamentals::Optional<std::string>(), std::string("ORVtest/1.0"), std::move(settings));
        metrics = std::make_unique<MetricsManager>(*client, "instance-7");
        client->addDefaultHeadersProvider(metrics->metricsHeadersProvider());
    }

    ~MetricsManagerTest() override
    {
        metrics.reset();
        client.reset();
    }

    void signIn()
    {
        client->setAsAuthenticated(
            holvex::http::RefreshAccessTokenResult(accessToken, "refresh", 42, 3600, std::string("s"), 0));
    }

    /// Pumps the executor as the application's 100 ms tick does until the predicate holds.
    template <typename Predicate>
    bool pumpUntil(Predicate predicate, std::chrono::milliseconds timeout = 30s)
    {
        return testing_support::pollUntil(predicate,
                                          [this] {
                                              metrics->executor().processOperations();
                                              QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                                          },
                                          timeout);
    }

    bool pumpUntilIdle()
    {
        return pumpUntil([&] {
            const auto lock = metrics->executor().lock();
            return metrics->executor().runningOperationCount() == 0
                   && metrics->executor().pendingOperationCount() == 0;
        });
    }

    static std::string eventsUri()
    {
        return fmt::format("/clients/{}/events", holvex::http::apiClientCredentials().clientId);
    }

    HttpsTestServer server;
    holvex::scheduling::SleepController sleepController;
    std::unique_ptr<holvex::http::HttpClientManager> client;
    std::unique_ptr<MetricsManager> metrics;
};

TEST(MetricEventType, NamesItsThreeValuesAndRejectsOthers)
{
    EXPECT_EQ(orv::launcher_metrics::metricEventTypeName(MetricEventType::AppLaunched), "app_launched");
    EXPECT_EQ(orv::launcher_metrics::metricEventTypeName(MetricEventType::GameLaunched), "game_launched");
    EXPECT_EQ(orv::launcher_metrics::metricEventTypeName(MetricEventType::LauncherSkipped), "launcher_skipped");
    try {
        orv::launcher_metrics::metricEventTypeName(static_cast<MetricEventType>(3));
        ADD_FAILURE() << "no error";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Unrecognised conversion of the strong enumeration type MetricEventType(3) to its "
                                   "weak type mapping.");
    }
}

TEST_F(MetricsManagerTest, AppLaunchedGoesOutWithoutAuthorizationEvenWhenSignedIn)
{
    signIn();
    LogCapture capture;
    metrics->onAppLaunched(true, QuvLanguage::German, orv::environment::nexvalePrimeGameId);
    ASSERT_TRUE(pumpUntil([&] { return capture.contains("Successfully uploaded 'app_launched'"); }))
        << capture.dump();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.uri, eventsUri());
    EXPECT_FALSE(request.hasHeader("Authorization"));
    EXPECT_EQ(request.header("X-Instance"), "instance-7");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_TRUE(std::regex_match(request.body,
                                 std::regex(R"(\{"data":\{"app_language":"de-DE","first_launch":true,)"
                                            R"("game_id":"nexvalePrime"\},"date":")"
                                            + datePattern + R"(","type":"app_launched","uuid":")" + uuidPattern
                                            + R"("\})")))
        << request.body;
}

TEST_F(MetricsManagerTest, GameLaunchedReportsEachUploadOnceAndOnlyA204Succeeds)
{
    struct Case {
        bool signedIn;
        int status;
        bool result;
        std::string errorLine;
    };
    const std::vector<Case> cases{
        {true, 204, true, ""},
        {false, 204, true, ""},
        {true, 200, false,
         "Failed to upload 'game_launched' launcher metrics to backend. HTTP status is not 204. Error content: "
         "'accepted', response code: 200. (HTTP 200)"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(fmt::format("{} {}", item.signedIn, item.status));
        if (item.signedIn) {
            signIn();
        } else {
            client->clearAuthenticationIfAny();
        }
        server.clearRequests();
        server.setDefaultResponse(ScriptedResponse{item.status, "", {}, item.status == 204 ? "" : "accepted", 0ms, false});
        LogCapture capture;
        std::vector<bool> results;
        metrics->onGameLaunchSuccess(SupportedPlatform("steam"), orv::environment::tarnelGameId,
                                     [&](bool result) { results.push_back(result); });
        ASSERT_TRUE(pumpUntilIdle()) << capture.dump();
        EXPECT_EQ(results, std::vector<bool>{item.result}) << capture.dump();

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << capture.dump();
        EXPECT_EQ(requests[0].header("Authorization"), item.signedIn ? "Bearer " + accessToken : "");
        EXPECT_TRUE(std::regex_match(requests[0].body,
                                     std::regex(R"(\{"data":\{"game_id":"tarnel","platform":"steam"\},"date":")"
                                                + datePattern + R"(","type":"game_launched","uuid":")" + uuidPattern
                                                + R"("\})")))
            << requests[0].body;
        const auto errors = testing_support::linesAt(capture, Poco::Message::PRIO_ERROR);
        // The error's message, without its stack.
        EXPECT_EQ(errors.empty() ? "" : errors.back(), item.errorLine);
    }
}

TEST_F(MetricsManagerTest, ARefusedCollectorFailsTheGameLaunchedUploadAfterOneAttempt)
{
    const testing_support::RefusingPort refusing;
    routeCollector(fmt::format("127.0.0.1:{}", refusing.port()));
    LogCapture capture;
    std::vector<bool> results;
    const auto started = std::chrono::steady_clock::now();
    metrics->onGameLaunchSuccess(SupportedPlatform("quv"), orv::environment::morlithGameId,
                                 [&](bool result) { results.push_back(result); });
    ASSERT_TRUE(pumpUntilIdle());
    // Neither the request's three seconds nor a second attempt were waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2900ms);
    EXPECT_FALSE(capture.contains("SynchronousRequest: timeout")) << capture.dump();
    EXPECT_EQ(results, std::vector<bool>{false});
    const auto errors = testing_support::linesAt(capture, Poco::Message::PRIO_ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(),
              fmt::format("Failed to upload 'game_launched' launcher metrics to backend. Failed performing request "
                          "'clients/{}/events'. Error: -1.",
                          holvex::http::apiClientCredentials().clientId));
}

TEST_F(MetricsManagerTest, FrontendEventsKeepTheirOrderAndCarryAuthorizationOnlyWhenSignedIn)
{
    QVariantMap data;
    data.insert("page", "store");
    data.insert("clicks", 3);
    LogCapture capture;
    metrics->onFrontendMetricsDataReceived("page_view", "2026-01-02T03:04:05Z", QVariant());
    metrics->onFrontendMetricsDataReceived("button_click", "2026-01-02T03:04:06Z", QVariant(data));
    ASSERT_TRUE(pumpUntilIdle());
    signIn();
    metrics->onFrontendMetricsDataReceived("page_view", "2026-01-02T03:04:07Z", QVariant());
    ASSERT_TRUE(pumpUntilIdle());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::vector<std::string> expected{
        R"(\{"date":"2026-01-02T03:04:05Z","type":"page_view","uuid":")" + uuidPattern + R"("\})",
        R"(\{"data":\{"clicks":3,"page":"store"\},"date":"2026-01-02T03:04:06Z","type":"button_click","uuid":")"
            + uuidPattern + R"("\})",
        R"(\{"date":"2026-01-02T03:04:07Z","type":"page_view","uuid":")" + uuidPattern + R"("\})",
    };
    std::set<std::string> uuids;
    for (std::size_t index = 0; index < requests.size(); ++index) {
        EXPECT_TRUE(std::regex_match(requests[index].body, std::regex(expected[index]))) << requests[index].body;
        uuids.insert(requests[index].body.substr(requests[index].body.find("\"uuid\"")));
        EXPECT_EQ(requests[index].header("X-Instance"), "instance-7");
    }
    EXPECT_EQ(uuids.size(), 3u);
    EXPECT_FALSE(requests[0].hasHeader("Authorization"));
    EXPECT_FALSE(requests[1].hasHeader("Authorization"));
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer " + accessToken);
    EXPECT_TRUE(capture.contains("Successfully uploaded 'button_click' launcher metrics to backend."));
}

TEST_F(MetricsManagerTest, APageSendingEventsWithoutEndQueuesABoundedNumberAndLogsOneDropPerBurst)
{
    server.holdResponses();
    LogCapture capture;
    metrics->onFrontendMetricsDataReceived("first", "2026-01-02T03:04:05Z", QVariant());
    ASSERT_TRUE(server.waitForRequests(1));
    for (int event = 0; event < 5000; ++event) {
        metrics->onFrontendMetricsDataReceived("flood", "2026-01-02T03:04:05Z", QVariant());
    }
    EXPECT_LE(metrics->executor().pendingOperationCount(), MetricsManager::maxWaitingFrontendEvents);
    EXPECT_GT(metrics->executor().pendingOperationCount(), 0u);
    const auto drops = [&] {
        std::size_t count = 0;
        for (const auto& line : testing_support::linesAt(capture, Poco::Message::PRIO_WARNING)) {
            count += line.find("Dropped the page's 'flood' launcher metrics") != std::string::npos ? 1 : 0;
        }
        return count;
    };
    EXPECT_EQ(drops(), 1u) << capture.dump();

    // The launcher's own events still go in behind the page's.
    std::vector<bool> results;
    metrics->onGameLaunchSuccess(SupportedPlatform("steam"), orv::environment::tarnelGameId,
                                 [&](bool result) { results.push_back(result); });
    EXPECT_LE(metrics->executor().pendingOperationCount(), MetricsManager::maxWaitingFrontendEvents + 1);
    metrics->executor().shutdown();
    server.releaseResponses();
}

TEST_F(MetricsManagerTest, AShutdownAbortsTheRunningUploadAndDropsTheQueuedOnes)
{
    server.holdResponses();
    std::vector<bool> results;
    metrics->onGameLaunchSuccess(SupportedPlatform("steam"), orv::environment::tarnelGameId,
                                 [&](bool result) { results.push_back(result); });
    metrics->onFrontendMetricsDataReceived("queued", "2026-01-02T03:04:05Z", QVariant());
    ASSERT_TRUE(server.waitForRequests(1));

    const auto started = std::chrono::steady_clock::now();
    metrics->executor().shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    server.releaseResponses();
    metrics->onAppLaunched(false, QuvLanguage::English, orv::environment::nexvalePrimeGameId);
    for (int round = 0; round < 20; ++round) {
        metrics->executor().processOperations();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_TRUE(results.empty());
}

} // namespace
