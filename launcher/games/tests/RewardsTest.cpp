// Rewards: which sign-ins ask the services at all, the requests, how replies are judged, the retry
// chain with its growing delays (against a sender that records each call and answers from a worker
// thread), and the whole road through the HTTP client manager to a loopback HTTPS service.

#include "launcher/games/Rewards.h"

#include "testing/Polling.h"
#include "testing/launcher/GamesTestSupport.h"
#include "online/HttpClientManager.h"
#include "environment/ConfigurationProvider.h"
#include "testing/Deflate.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"
#include "testing/ShortDeadlines.h"

#include <Poco/JSON/Object.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using holvex::authentication::AuthenticationMethod;
using holvex::fundamentals::Optional;
using holvex::fundamentals::UserIdType;
using holvex::http::HttpRequest;
using holvex::http::HttpResponse;
using holvex::http::ResponseListener;
using orv::environment::OrvGameId;
using orv::reward_handling::WexaRewards;
using testing_support::LogCapture;
using namespace std::chrono_literals;

/// Handles this thread's events, where the rewards' signals arrive, until the condition holds; false
/// when the time-out passed first.
bool handleEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s)
{
    return testing_support::pollUntil(condition, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); },
                                      timeout);
}

/// Points the two reward endpoints, and the token service, at a host.
void routeRewardEndpoints(const std::string& host)
{
    Poco::JSON::Object endpoints;
    endpoints.set("holvex-library", host);
    endpoints.set("tarnel-rewards", host);
    endpoints.set("auth", host);
    Poco::JSON::Object document;
    document.set("end_points", endpoints);
    holvex::configuration::ConfigurationProvider::applyRemoteConfiguration(document);
}

/// One answer of the fake sender: a response, or an error when `error` is set.
struct Answer {
    int status = 200;
    std::string body;
    Optional<ResponseListener::ErrorType> error;
};

struct SentCall {
    std::string kind;
    std::chrono::milliseconds delay{0};
    HttpRequest request;
};

/// Records every call and answers it at once from a worker thread of its own, with the scripted
/// answers in order (the last one repeats). Delays are recorded, not waited for.
class AnsweringSender : public holvex::http::RequestSender {
public:
    explicit AnsweringSender(std::vector<Answer> answers) : answers_(std::move(answers)) {}
    ~AnsweringSender() override
    {
        for (auto& worker : workers_) {
            worker.join();
        }
    }

    void sendRequest(const HttpRequest& request, std::shared_ptr<ResponseListener> listener) override
    {
        answer("sendRequest", 0ms, request, std::move(listener));
    }
    void sendRequestAfter(Duration delay, const HttpRequest& request,
                          std::shared_ptr<ResponseListener> listener) override
    {
        answer("sendRequestAfter", std::chrono::duration_cast<std::chrono::milliseconds>(delay), request,
               std::move(listener));
    }
    void sendRequestAt(TimePoint, const HttpRequest& request, std::shared_ptr<ResponseListener> listener) override
    {
        answer("sendRequestAt", 0ms, request, std::move(listener));
    }
    void shutdown() override {}
    void addDefaultHeadersProvider(holvex::http::DefaultHeadersProvider) override {}

    std::vector<SentCall> calls() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }

private:
    void answer(std::string kind, std::chrono::milliseconds delay, const HttpRequest& request,
                std::shared_ptr<ResponseListener> listener)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        calls_.push_back({std::move(kind), delay, request});
        const Answer scripted = answers_[std::min(calls_.size(), answers_.size()) - 1];
        workers_.emplace_back([scripted, request, listener] {
            if (scripted.error.hasValue()) {
                listener->onError(request, *scripted.error, {});
                return;
            }
            HttpResponse response;
            response.status = scripted.status;
            response.body = scripted.body;
            response.requestId = request.id;
            listener->onResponse(request, response);
        });
    }

    mutable std::mutex mutex_;
    std::vector<Answer> answers_;
    std::vector<SentCall> calls_;
    std::vector<std::thread> workers_;
};

/// The signals of one WexaRewards with the thread each arrived on.
struct Outcomes {
    explicit Outcomes(WexaRewards& rewards)
    {
        QObject::connect(&rewards, &WexaRewards::success, &rewards,
                         [this](UserIdType user, const OrvGameId& game, const Optional<QString>& reply) {
                             successes.push_back(fmt::format("{} {} {}", user, game.toStdString(),
                                                             reply.hasValue() ? reply->toStdString() : "<none>"));
                             threads.push_back(QThread::currentThread());
                         });
        QObject::connect(&rewards, &WexaRewards::failure, &rewards, [this](UserIdType user) {
            failures.push_back(user);
            threads.push_back(QThread::currentThread());
        });
    }

    /// Runs the event loop until a signal arrived; false after the time-out.
    bool wait(std::chrono::milliseconds timeout = 30s) const
    {
        return handleEventsUntil([this] { return !successes.empty() || !failures.empty(); }, timeout);
    }

    /// Gives late signals a chance to arrive.
    static void settle() { QCoreApplication::processEvents(QEventLoop::AllEvents, 100); }

    std::vector<std::string> successes;
    std::vector<UserIdType> failures;
    std::vector<QThread*> threads;
};

struct RewardsTest : ::testing::Test {
    RewardsTest() { routeRewardEndpoints("rewards.example"); }
};

TEST_F(RewardsTest, SignInsThatNeedNoRequestAnswerAtOnceOrNotAtAll)
{
    struct Case {
        OrvGameId game;
        AuthenticationMethod method;
        bool alreadyUnlocked;
        std::vector<std::string> successes;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {orv::environment::nexvalePrimeGameId, AuthenticationMethod::AuthorizationCode, false,
         {"42 nexvalePrime <none>"}, {}},
        {orv::environment::nexvalePrimeGameId, AuthenticationMethod::CurrentUser, true,
         {"42 nexvalePrime <none>"}, {}},
        {orv::environment::nexvalePrimeGameId, AuthenticationMethod::RefreshToken, true, {}, {}},
        {orv::environment::morlithGameId, AuthenticationMethod::RefreshToken, false, {},
         {"D: The game 'morlith' does not support rewards."}},
        {orv::environment::tarnelEmberholdGameId, AuthenticationMethod::AuthorizationCode, false, {},
         {"D: The game 'tarnelEmberhold' does not support rewards."}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.game.toStdString() + " " + std::to_string(static_cast<int>(item.method)));
        AnsweringSender sender({Answer{}});
        WexaRewards rewards("steam", orv::environment::nexvalePrimeGameId, sender);
        Outcomes outcomes(rewards);
        LogCapture capture;
        rewards.fetchGameRewardStatus(item.game, 42, item.method, item.alreadyUnlocked);
        // The immediate success is emitted synchronously, before any event loop runs.
        EXPECT_EQ(outcomes.successes, item.successes);
        Outcomes::settle();
        EXPECT_EQ(outcomes.successes, item.successes);
        EXPECT_TRUE(outcomes.failures.empty());
        EXPECT_TRUE(sender.calls().empty());
        EXPECT_EQ(games_test_support::linesWith(capture, {"rewards", "Scheduling"}), item.lines);
    }
}

TEST_F(RewardsTest, ARequestThatCannotBeBuiltFailsOnceWithoutSending)
{
    // A port out of range from the remote configuration makes the address unbuildable.
    routeRewardEndpoints("rewards.example:99999");
    AnsweringSender sender({Answer{}});
    WexaRewards rewards("steam", orv::environment::nexvalePrimeGameId, sender);
    Outcomes outcomes(rewards);
    LogCapture capture;
    EXPECT_NO_THROW(rewards.fetchGameRewardStatus(orv::environment::nexvalePrimeGameId, 5,
                                                  AuthenticationMethod::RefreshToken, false));
    Outcomes::settle();
    EXPECT_EQ(outcomes.failures, std::vector<UserIdType>{5});
    EXPECT_TRUE(outcomes.successes.empty());
    EXPECT_TRUE(sender.calls().empty());
    EXPECT_EQ(games_test_support::linesWith(capture, {"Cannot build"}).size(), 1u);
}

TEST_F(RewardsTest, TheClaimIsOnePostAndAConflictCountsAsSuccessOnTheMainThread)
{
    AnsweringSender sender({Answer{409, R"({"error":"already claimed"})", {}}});
    WexaRewards rewards("steam", orv::environment::nexvalePrimeGameId, sender);
    Outcomes outcomes(rewards);
    LogCapture capture;
    rewards.fetchGameRewardStatus(orv::environment::nexvalePrimeGameId, 18446744073709551615ull,
                                  AuthenticationMethod::RefreshToken, false);
    ASSERT_TRUE(outcomes.wait());
    Outcomes::settle();

    EXPECT_EQ(outcomes.successes, std::vector<std::string>{"18446744073709551615 nexvalePrime <none>"});
    EXPECT_TRUE(outcomes.failures.empty());
    EXPECT_EQ(outcomes.threads, std::vector<QThread*>{QCoreApplication::instance()->thread()});
    const auto calls = sender.calls();
    ASSERT_EQ(calls.size(), 1u);
    const HttpRequest& request = calls[0].request;
    EXPECT_EQ(calls[0].kind, "sendRequest");
    EXPECT_EQ(request.method, holvex::http::HttpMethod::Post);
    EXPECT_EQ(request.scheme, holvex::http::ServiceEndpoint::Scheme::Https);
    EXPECT_EQ(request.host, "rewards.example");
    EXPECT_EQ(request.port, 443);
    EXPECT_EQ(request.resource, "users/18446744073709551615/platforms/steam/nv41goodies/claims");
    EXPECT_EQ(request.priority, holvex::http::RequestPriority::HighPriority);
    EXPECT_EQ(request.authorisationKind, holvex::http::AuthorisationKind::BearerHeader);
    EXPECT_EQ(request.timeout, 10);
    EXPECT_EQ(request.version, holvex::http::HttpVersion::Http11);
    EXPECT_TRUE(request.body.empty());
    EXPECT_TRUE(request.headers.empty());
    EXPECT_EQ(games_test_support::linesWith(capture, {"rewards", "reward status"}),
              (std::vector<std::string>{
                  "I: Scheduling request to get the game reward status for user 18446744073709551615. Attempt 1/5.",
                  fmt::format("I: Nexvale Prime rewards have already been unlocked. Treating request [{}] as "
                              "successful.",
                              request.id)}));
}

TEST_F(RewardsTest, FiveFailuresRetryWithGrowingDelaysAndFailOnce)
{
    AnsweringSender sender({Answer{500, "", {}}});
    WexaRewards rewards("quv", orv::environment::nexvalePrimeGameId, sender);
    Outcomes outcomes(rewards);
    LogCapture capture;
    rewards.fetchGameRewardStatus(orv::environment::nexvalePrimeGameId, 7, AuthenticationMethod::RefreshToken, false);
    ASSERT_TRUE(outcomes.wait());
    Outcomes::settle();

    EXPECT_EQ(outcomes.failures, std::vector<UserIdType>{7});
    EXPECT_TRUE(outcomes.successes.empty());
    EXPECT_EQ(outcomes.threads, std::vector<QThread*>{QCoreApplication::instance()->thread()});
    const auto calls = sender.calls();
    std::vector<std::string> seen;
    for (const auto& call : calls) {
        seen.push_back(fmt::format("{} {}", call.kind, call.delay.count()));
        EXPECT_EQ(call.request.resource, "users/7/platforms/quv/nv41goodies/claims");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"sendRequest 0", "sendRequestAfter 500", "sendRequestAfter 1000",
                                              "sendRequestAfter 1500", "sendRequestAfter 2000"}));
    ASSERT_EQ(calls.size(), 5u);
    std::vector<std::string> expected;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        expected.push_back(
            fmt::format("I: Scheduling request to get the game reward status for user 7. Attempt {}/5.", attempt));
        expected.push_back(fmt::format("E: Request [{}] to unlock Nexvale Prime rewards failed with code 500 - "
                                       "Internal Server Error and no content.",
                                       calls[attempt - 1].request.id));
        if (attempt < 5) {
            expected.push_back(fmt::format(
                "W: Failed to get the game reward status for user 7 on attempt {}/5. Retrying.", attempt));
        }
    }
    expected.push_back("E: Failed to get the game reward status for user 7. Reached the maximum number of "
                       "attempts (5). Will not retry again.");
    EXPECT_EQ(games_test_support::linesWith(capture, {"rewards", "reward status"}), expected);
}

TEST_F(RewardsTest, TransportErrorsAndOddStatusesCountAsFailedAttempts)
{
    AnsweringSender sender({Answer{0, "", ResponseListener::ErrorType::Timeout}, Answer{599, "busy", {}},
                            Answer{201, "ignored", {}}});
    WexaRewards rewards("steam", orv::environment::nexvalePrimeGameId, sender);
    Outcomes outcomes(rewards);
    LogCapture capture;
    rewards.fetchGameRewardStatus(orv::environment::nexvalePrimeGameId, 9, AuthenticationMethod::RefreshToken, false);
    ASSERT_TRUE(outcomes.wait());
    Outcomes::settle();

    // A 2xx claim succeeds without passing its body on.
    EXPECT_EQ(outcomes.successes, std::vector<std::string>{"9 nexvalePrime <none>"});
    const auto calls = sender.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(games_test_support::linesWith(capture, {"Request ["}),
              (std::vector<std::string>{
                  fmt::format("E: Request [{}] to unlock Nexvale Prime rewards failed: Timeout", calls[0].request.id),
                  fmt::format("E: Request [{}] to unlock Nexvale Prime rewards failed with code 599 and content "
                              "'busy'.",
                              calls[1].request.id),
                  fmt::format("I: Request [{}] to unlock Nexvale Prime rewards succeeded.", calls[2].request.id)}));
}

TEST_F(RewardsTest, TheDailyLoginPassesTheBodyOnAndAnEmptyBodyAsNoReply)
{
    struct Case {
        std::string body;
        std::string success;
    };
    for (const auto& item : std::vector<Case>{{R"({"reward":"gold"})", R"(5 tarnel {"reward":"gold"})"},
                                              {"", "5 tarnel <none>"}}) {
        AnsweringSender sender({Answer{200, item.body, {}}});
        WexaRewards rewards("steam", orv::environment::nexvalePrimeGameId, sender);
        Outcomes outcomes(rewards);
        LogCapture capture;
        // The card game asks whatever the sign-in method and flag say.
        rewards.fetchGameRewardStatus(orv::environment::tarnelGameId, 5, AuthenticationMethod::AuthorizationCode,
                                      true);
        ASSERT_TRUE(outcomes.wait());
        EXPECT_EQ(outcomes.successes, std::vector<std::string>{item.success});
        const auto calls = sender.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].request.method, holvex::http::HttpMethod::Get);
        EXPECT_EQ(calls[0].request.resource, "users/5/daily_login");
        EXPECT_EQ(calls[0].request.authorisationKind, holvex::http::AuthorisationKind::BearerHeader);
        EXPECT_EQ(games_test_support::linesWith(capture, {"TARNEL"}),
                  std::vector<std::string>{
                      fmt::format("I: Request [{}] for TARNEL daily rewards succeeded.", calls[0].request.id)});
    }
}

TEST_F(RewardsTest, RequestsGoThroughTheClientManagerWithTheAccessToken)
{
    testing_support::HttpsTestServer server;
    routeRewardEndpoints(fmt::format("{}:{}", server.host(), server.port()));
    server.setHandler([](const testing_support::RecordedRequest& request) {
        testing_support::ScriptedResponse response;
        if (request.method == "POST") {
            response.status = 409;
        } else {
            response.body = R"({"day":3})";
        }
        return response;
    });
    holvex::scheduling::SleepController sleepController;
    holvex::http::HttpClientManagerSettings settings;
    settings.pool.tlsContext = server.clientContext();
    holvex::http::HttpClientManager manager(sleepController, {}, {}, std::string("ORVtest/1.0"), std::move(settings));
    holvex::http::RefreshAccessTokenResult signedIn("access-token-for-rewards", "refresh-token-for-rewards", 31, 3600,
                                                    std::string("session-1"), 0);
    manager.setAsAuthenticated(signedIn);

    WexaRewards rewards("steam", orv::environment::nexvalePrimeGameId, manager);
    Outcomes outcomes(rewards);
    rewards.fetchGameRewardStatus(orv::environment::nexvalePrimeGameId, 31, AuthenticationMethod::RefreshToken, false);
    ASSERT_TRUE(outcomes.wait(30s));
    rewards.fetchGameRewardStatus(orv::environment::tarnelGameId, 31, AuthenticationMethod::RefreshToken, true);
    EXPECT_TRUE(handleEventsUntil([&] { return outcomes.successes.size() >= 2; }, 10s))
        << "the second reward status did not arrive";

    EXPECT_EQ(outcomes.successes,
              (std::vector<std::string>{"31 nexvalePrime <none>", R"(31 tarnel {"day":3})"}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].uri, "/users/31/platforms/steam/nv41goodies/claims");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].uri, "/users/31/daily_login");
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("Authorization"), "Bearer access-token-for-rewards");
    }
}

/// The launcher's HTTP client manager over a loopback service, its calendar (for the token's expiry)
/// in the test's hands.
struct ManagedRewardsTest : RewardsTest {
    ManagedRewardsTest()
    {
        routeRewardEndpoints(fmt::format("{}:{}", server.host(), server.port()));
        holvex::http::HttpClientManagerSettings settings;
        settings.pool.tlsContext = server.clientContext();
        settings.calendarClock = [seconds = calendar] { return seconds->load(); };
        manager = std::make_unique<holvex::http::HttpClientManager>(sleepController, Optional<std::uint32_t>(),
                                                                    Optional<std::string>(),
                                                                    std::string("ORVtest/1.0"), std::move(settings));
    }

    testing_support::HttpsTestServer server;
    holvex::scheduling::SleepController sleepController;
    std::shared_ptr<std::atomic<std::int64_t>> calendar = std::make_shared<std::atomic<std::int64_t>>(1000000);
    std::unique_ptr<holvex::http::HttpClientManager> manager;
};

TEST_F(ManagedRewardsTest, AnAttemptWhoseAnswerTricklesEndsWithinItsDeadline)
{
    // A byte every 100 ms, well within the ten-second wait, of an answer that never ends.
    const std::chrono::milliseconds deadline = 1500ms;
    const testing_support::ShortRequestDeadlines deadlines(deadline);
    testing_support::ScriptedResponse endless{200, "", {}, std::string(1000, 'x')};
    endless.trickle = 100ms;
    server.setDefaultResponse(endless);
    manager->setAsAuthenticated(holvex::http::RefreshAccessTokenResult("access-token-for-rewards", "refresh-token",
                                                                       31, 3600, std::string("session-1"), 0));
    WexaRewards rewards("steam", orv::environment::nexvalePrimeGameId, *manager);
    LogCapture capture;
    const auto start = std::chrono::steady_clock::now();

    rewards.fetchGameRewardStatus(orv::environment::tarnelGameId, 31, AuthenticationMethod::RefreshToken, true);

    // The exchange is cut at the deadline (its failure's report, with the stack read, comes after).
    EXPECT_TRUE(handleEventsUntil([&] { return capture.contains("The request's deadline of 1500 ms passed"); }))
        << capture.dump();
    // Twice the deadline leaves room for a loaded machine and still tells a cut exchange from a
    // trickle that would run on for a minute and a half.
    EXPECT_LT(std::chrono::steady_clock::now() - start, deadline * 2) << capture.dump();
    const std::string retry = "Failed to get the game reward status for user 31 on attempt 1/5. Retrying.";
    EXPECT_TRUE(handleEventsUntil([&] { return capture.contains(retry); })) << capture.dump();
}

TEST_F(ManagedRewardsTest, AnAnswerLargerThanARewardHoldsIsAFailedAttempt)
{
    // A well-formed daily login, but far larger once inflated than any reward answer.
    const std::string inflated = R"({"day":")" + std::string(300 * 1024, 'd') + R"("})";
    server.setDefaultResponse({200, "", {{"Content-Encoding", "gzip"}}, testing_support::deflateText(inflated, 9, 15 + 16)});
    manager->setAsAuthenticated(holvex::http::RefreshAccessTokenResult("access-token-for-rewards", "refresh-token",
                                                                       31, 3600, std::string("session-1"), 0));
    WexaRewards rewards("steam", orv::environment::nexvalePrimeGameId, *manager);
    Outcomes outcomes(rewards);
    LogCapture capture;

    rewards.fetchGameRewardStatus(orv::environment::tarnelGameId, 31, AuthenticationMethod::RefreshToken, true);

    const std::string retry = "Failed to get the game reward status for user 31 on attempt 1/5. Retrying.";
    EXPECT_TRUE(handleEventsUntil([&] { return capture.contains(retry) || !outcomes.successes.empty(); }));
    EXPECT_TRUE(capture.contains(retry)) << capture.dump();
    EXPECT_TRUE(capture.contains("Invalid response size: more than 262144")) << capture.dump();
    EXPECT_TRUE(outcomes.successes.empty());
}

TEST_F(ManagedRewardsTest, ARewardAskedWithAnExpiredTokenLeavesTheMainThreadAtOnce)
{
    // The token service takes its time to refresh the expired token; the main thread, which asks
    // for the rewards, does not wait for it.
    server.setHandler([](const testing_support::RecordedRequest& request) {
        if (request.path == "/token") {
            return testing_support::ScriptedResponse{
                200, "", {},
                R"({"access_token":"access-token-refreshed","refresh_token":"refresh-token-2","expires_in":3600,)"
                R"("user_id":"31","session_id":"session-1"})",
                1500ms};
        }
        return testing_support::ScriptedResponse{200, "", {}, R"({"day":3})"};
    });
    manager->setAsAuthenticated(holvex::http::RefreshAccessTokenResult("access-token-expiring", "refresh-token", 31,
                                                                       60, std::string("session-1"), 0));
    *calendar += 61;
    ASSERT_TRUE(testing_support::waitUntil([&] { return manager->tokenState() == holvex::http::TokenState::Invalid; }))
        << "the expired token was not marked invalid";
    WexaRewards rewards("steam", orv::environment::nexvalePrimeGameId, *manager);
    Outcomes outcomes(rewards);
    const auto start = std::chrono::steady_clock::now();

    rewards.fetchGameRewardStatus(orv::environment::tarnelGameId, 31, AuthenticationMethod::RefreshToken, true);

    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    ASSERT_TRUE(outcomes.wait(30s));
    EXPECT_EQ(outcomes.successes, std::vector<std::string>{R"(31 tarnel {"day":3})"});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/token");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer access-token-refreshed");
}

} // namespace
