// The authenticated client over the real threaded client and a loopback token service: the send
// gate, authorisation by kind, expiry at the second, refresh results, 401 answers for stale headers
// and across redirects, and clearing.

#include "online/AuthenticatedHttpClient.h"

#include "diagnostics/ClientSelfUpdateFailed.h"
#include "diagnostics/ProblemReportSender.h"
#include "foundation/StringUtils.h"
#include "online/ThreadedHttpClient.h"
#include "online/tests/AuthTestSupport.h"
#include "online/tests/RecordingListener.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <limits>
#include <thread>

namespace {

using auth_test::ManualCalendar;
using auth_test::RecordingAuthListener;
using http_test::RecordingListener;
using auth_test::signedIn;
using auth_test::tokenText;
using holvex::fundamentals::abbreviate;
using holvex::fundamentals::Optional;
using holvex::http::AuthenticatedHttpClient;
using holvex::http::AuthorisationKind;
using holvex::http::HttpRequest;
using holvex::http::RefreshAccessTokenResult;
using holvex::http::ResponseListener;
using holvex::http::ThreadedHttpClient;
using holvex::http::TokenState;
using testing_support::HttpsTestServer;
using testing_support::LogCapture;
using testing_support::ScriptedResponse;
using namespace std::chrono_literals;

constexpr std::string_view clientId = "11111111111111111";
constexpr std::string_view clientSecret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr std::int64_t start = 1000000;

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct AuthenticatedHttpClientTest : ::testing::Test {
    AuthenticatedHttpClientTest() { auth_test::routeEndpointsTo(server); }

    ~AuthenticatedHttpClientTest() override
    {
        stopTicking();
        // Listener tasks call into the client: they end before it goes.
        wrapped.shutdown();
        wrapped.stopThreads();
        while (wrapped.pendingListenerTasks() != 0) {
            wrapped.processScheduledRequests();
            std::this_thread::sleep_for(1ms);
        }
    }

    HttpRequest request(AuthorisationKind kind, const std::string& resource = "data") const
    {
        return auth_test::requestTo(server, kind, resource);
    }

    /// Drives checkAccessToken as the manager's thread does.
    void startTicking()
    {
        ticker = std::thread([this] {
            while (!stopTicker.load()) {
                client.checkAccessToken();
                std::this_thread::sleep_for(10ms);
            }
        });
    }

    void stopTicking()
    {
        stopTicker = true;
        if (ticker.joinable()) {
            ticker.join();
        }
    }

    /// Signed in with token A (100 seconds), then the calendar moved past its expiry: requests park
    /// without starting a refresh, because the state still says Valid.
    void parkTwoRequests()
    {
        client.setAuthenticated(signedIn("A", "R", 100));
        calendar.set(start + 101);
        client.sendRequest(request(AuthorisationKind::BearerHeader), first);
        client.sendRequest(request(AuthorisationKind::BearerHeader), second);
        ASSERT_EQ(client.scheduledRequestCount(), 2u);
    }

    // Every channel is on before any thread starts, and stays on until the last has ended.
    auth_test::AllChannelsOn channels;
    HttpsTestServer server;
    auth_test::TokenService service{server};
    holvex::fundamentals::StdChronoClock steady;
    ThreadedHttpClient wrapped{steady, {}, Optional<std::uint32_t>(), 1, 2, 1, 0, {}, {server.clientContext()}};
    ManualCalendar calendar;
    std::shared_ptr<RecordingAuthListener> events = std::make_shared<RecordingAuthListener>();
    AuthenticatedHttpClient client{clientId, clientSecret, wrapped, events, calendar.clock()};
    std::shared_ptr<RecordingListener> first = std::make_shared<RecordingListener>();
    std::shared_ptr<RecordingListener> second = std::make_shared<RecordingListener>();
    std::atomic<bool> stopTicker{false};
    std::thread ticker;
};

TEST_F(AuthenticatedHttpClientTest, RefusesRequestsBeforeAnySignInOnTheCallingThread)
{
    LogCapture capture;
    for (const auto kind : {AuthorisationKind::BearerHeader, AuthorisationKind::TokenParameter}) {
        auto listener = std::make_shared<RecordingListener>();
        client.sendRequest(request(kind, "refused"), listener);
        const auto outcomes = listener->outcomes();
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_TRUE(outcomes[0].error.has_value());
        EXPECT_EQ(outcomes[0].error, ResponseListener::ErrorType::Other);
        EXPECT_EQ(outcomes[0].thread, std::this_thread::get_id());
    }
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_CRITICAL),
              std::vector<std::string>(2, "No request should be sent before any login action. Resource: refused"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(client.tokenState(), TokenState::NotAvailable);
}

TEST_F(AuthenticatedHttpClientTest, AuthorisesEachRequestByItsKind)
{
    LogCapture capture;
    service.accept(tokenText("A"));
    client.setAuthenticated(signedIn("A", "R"));
    EXPECT_EQ(client.userId(), 42u);
    EXPECT_EQ(client.sessionId().value(), "session-1");

    client.sendRequest(request(AuthorisationKind::BearerHeader, "bearer"), first);
    ASSERT_TRUE(first->waitFor(1));
    client.sendRequest(request(AuthorisationKind::TokenParameter, "param"), second);
    ASSERT_TRUE(second->waitFor(1));

    const auto received = server.requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].uri, "/bearer");
    EXPECT_EQ(received[0].header("Authorization"), "Bearer " + tokenText("A"));
    EXPECT_EQ(received[1].uri, "/param?token=" + tokenText("A"));
    EXPECT_FALSE(received[1].hasHeader("Authorization"));
    EXPECT_EQ(first->outcomes()[0].response.status, 200);

    EXPECT_TRUE(capture.contains("Sending request with authorization header: " + abbreviate("Bearer " + tokenText("A"))))
        << capture.dump();
    EXPECT_TRUE(capture.contains("Sending request with authorization param: " + abbreviate(tokenText("A"))));
    EXPECT_FALSE(capture.contains(tokenText("A"))) << capture.dump();
}

TEST_F(AuthenticatedHttpClientTest, ATokenExpiresOneSecondAfterItsExpiryTime)
{
    LogCapture capture;
    service.accept(tokenText("A"));
    client.setAuthenticated(signedIn("A", "R", 100));
    calendar.set(start + 100);
    EXPECT_TRUE(client.isAccessTokenValid());
    client.sendRequest(request(AuthorisationKind::BearerHeader), first);
    ASSERT_TRUE(first->waitFor(1));
    EXPECT_EQ(first->outcomes()[0].response.status, 200);

    calendar.set(start + 101);
    EXPECT_FALSE(client.isAccessTokenValid());
    EXPECT_TRUE(client.isAuthenticated());
    client.sendRequest(request(AuthorisationKind::BearerHeader), second);
    EXPECT_EQ(client.scheduledRequestCount(), 1u);
    client.checkAccessToken();
    EXPECT_EQ(client.tokenState(), TokenState::Invalid);
    EXPECT_EQ(events->events(), std::vector<std::string>{"onAccessTokenExpired"});
    EXPECT_TRUE(contains(testing_support::linesAt(capture, Poco::Message::PRIO_INFORMATION),
                         "Assuming that current access token has expired: now=1000101, expires=1000100"));

    // A new token from elsewhere (the authenticator) lets the parked request go with it.
    service.accept(tokenText("C"));
    client.setAuthenticated(signedIn("C", "R2", 100));
    client.checkAccessToken();
    ASSERT_TRUE(second->waitFor(1));
    EXPECT_EQ(second->outcomes()[0].response.status, 200);
    EXPECT_EQ(service.resourceAuthorizations(),
              (std::vector<std::string>{"Bearer " + tokenText("A"), "Bearer " + tokenText("C")}));
    EXPECT_EQ(service.refreshCount(), 0);

    // Lifetimes at the limits of the range neither overflow nor wrap around.
    client.setAuthenticated(signedIn("C", "R2", std::numeric_limits<std::int64_t>::max()));
    EXPECT_TRUE(client.isAccessTokenValid());
    client.setAuthenticated(signedIn("C", "R2", std::numeric_limits<std::int64_t>::min()));
    EXPECT_FALSE(client.isAccessTokenValid());
}

TEST_F(AuthenticatedHttpClientTest, AFreshTokenIsNeverTakenForExpiredByACheckBesideIt)
{
    // The manager's thread checks the expiry while sign-ins and refreshes store new tokens. A check
    // that sees the new token's state with the old token's expiry (none after a sign-out), or that
    // acts on what it read before the new token came, would park every request behind a refresh
    // that a fresh token does not need.
    std::atomic<std::uint64_t> checks{0};
    std::atomic<bool> stop{false};
    std::thread checker([&] {
        while (!stop.load()) {
            client.checkAccessToken();
            ++checks;
        }
    });
    for (int round = 0; round < 300; ++round) {
        if (round % 2 == 0) {
            client.clearAuthentication();
        } else {
            // A refresh: the previous token has expired, and the next check sees it so.
            calendar.set(start + 1000 * round);
        }
        client.setAuthenticated(signedIn("A", "R", 100));
        const std::uint64_t seen = checks.load();
        ASSERT_TRUE(auth_test::waitUntil([&] { return checks.load() >= seen + 2; }));
        if (client.tokenState() != TokenState::Valid) {
            ADD_FAILURE() << "round " << round << ": " << holvex::http::tokenStateName(client.tokenState());
            break;
        }
    }
    stop = true;
    checker.join();
}

TEST_F(AuthenticatedHttpClientTest, ASignedInUserIsSeenWithItsIdentityFromAnyThread)
{
    // The launcher reads the user id once the client says a user is signed in: the state, the tokens
    // and the identity change as one, so no reader sees a signed-in state with the previous user.
    std::mutex mutex;
    std::condition_variable changed;
    int started = -1;
    int finished = -1;
    std::vector<std::string> mismatches;
    std::thread reader([&] {
        for (int round = 0; round < 300; ++round) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return started == round; });
            }
            while (!client.isAuthenticated()) {
            }
            const auto user = client.userId();
            const auto session = client.sessionId();
            const auto token = client.accessToken();
            if (user != static_cast<holvex::fundamentals::UserIdType>(round + 1) || !session ||
                *session != "session-" + std::to_string(round) || token != tokenText("A" + std::to_string(round))) {
                mismatches.push_back(fmt::format("round {}: user {}, session {}", round, user,
                                                 session ? *session : std::string("none")));
            }
            const std::lock_guard lock(mutex);
            finished = round;
            changed.notify_all();
        }
    });
    for (int round = 0; round < 300; ++round) {
        client.clearAuthenticationIfAny();
        {
            const std::lock_guard lock(mutex);
            started = round;
            changed.notify_all();
        }
        client.setAuthenticated(RefreshAccessTokenResult(tokenText("A" + std::to_string(round)), tokenText("R"),
                                                         round + 1, 100, "session-" + std::to_string(round), 0));
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return finished == round; });
    }
    reader.join();
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " mismatches, first: " << mismatches.front();
}

TEST_F(AuthenticatedHttpClientTest, RefreshResultsDecideWhatHappensToParkedRequests)
{
    struct Case {
        int status;
        bool signedInBefore;
        std::vector<std::string> events;
        std::size_t parkedAfter;
        std::string logLine;
    };
    const std::vector<Case> cases{
        {0, true, {"onAccessTokenRefreshed 0"}, 2, ""},
        {0, false, {"onAuthenticated 0"}, 0, ""},
        {1, true, {"onAuthenticationLost"}, 2,
         "W: Authorization response is HTTP_INVALID_REQUEST; assuming our credentials are invalid."},
        {2, true, {"onAccessTokenRefreshFailed 2"}, 0, "W: Failed to refresh authentication."},
        {3, true, {"onAccessTokenRefreshFailed 3"}, 0, "I: Access is denied during refresh authentication."},
        {2, false, {"onAuthenticationFailed 2"}, 0, "W: Failed to authenticate."},
        {3, false, {"onAuthenticationFailed 3"}, 0, "I: Access is denied during authentication."},
        {4, true, {}, 2, ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::Message() << "status " << row.status << (row.signedInBefore ? " signed in" : ""));
        calendar.set(start);
        auto listener = std::make_shared<RecordingAuthListener>();
        AuthenticatedHttpClient fresh{clientId, clientSecret, wrapped, listener, calendar.clock()};
        auto parked = std::make_shared<RecordingListener>();
        if (row.signedInBefore) {
            fresh.setAuthenticated(signedIn("A", "R", 100));
            calendar.set(start + 101);
            fresh.sendRequest(request(AuthorisationKind::BearerHeader), parked);
            fresh.sendRequest(request(AuthorisationKind::BearerHeader), parked);
        }
        LogCapture capture;
        RefreshAccessTokenResult result(row.status);
        if (row.status == 0) {
            result = signedIn("B", "R2");
        }
        fresh.onAuthenticationFinished(result);
        EXPECT_EQ(listener->events(), row.events);
        EXPECT_EQ(fresh.scheduledRequestCount(), row.parkedAfter);
        if (!row.logLine.empty()) {
            EXPECT_TRUE(contains(testing_support::levelTaggedLines(capture), row.logLine)) << capture.dump();
        }
        const auto outcomes = parked->outcomes();
        if (row.signedInBefore && row.parkedAfter == 0) {
            ASSERT_EQ(outcomes.size(), 2u);
            EXPECT_EQ(outcomes[1].error, ResponseListener::ErrorType::Other);
            EXPECT_TRUE(contains(testing_support::levelTaggedLines(capture), "I: Failing 2 scheduled requests"));
        } else {
            EXPECT_TRUE(outcomes.empty());
        }
        if (row.status == 0) {
            EXPECT_EQ(fresh.tokenState(), TokenState::Valid);
            EXPECT_EQ(fresh.accessToken(), tokenText("B"));
        }
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(AuthenticatedHttpClientTest, AnUnauthorizedOldHeaderIsSentAgainWithTheNewOneWithoutARefresh)
{
    client.setAuthenticated(signedIn("A", "R"));
    server.holdResponses();
    client.sendRequest(request(AuthorisationKind::BearerHeader), first);
    ASSERT_TRUE(server.waitForRequests(1));
    service.accept(tokenText("C"));
    client.setAuthenticated(signedIn("C", "R2"));
    startTicking();
    server.releaseResponses();
    ASSERT_TRUE(first->waitFor(1));
    EXPECT_EQ(first->outcomes()[0].response.status, 200);
    EXPECT_EQ(service.resourceAuthorizations(),
              (std::vector<std::string>{"Bearer " + tokenText("A"), "Bearer " + tokenText("C")}));
    EXPECT_EQ(service.refreshCount(), 0);
    EXPECT_EQ(client.tokenState(), TokenState::Valid);
}

TEST_F(AuthenticatedHttpClientTest, ARedirectedRequestIsSentAgainOnlyToItsOwnHost)
{
    LogCapture capture;
    HttpsTestServer other(server.authority());
    other.setDefaultResponse(ScriptedResponse{401, "", {}, "elsewhere"});
    server.setHandler([&](const testing_support::RecordedRequest&) {
        return ScriptedResponse{302, "", {{"Location", other.baseUrl() + "/landing"}}, ""};
    });
    client.setAuthenticated(signedIn("A", "R"));
    startTicking();
    const HttpRequest sent = request(AuthorisationKind::BearerHeader, "moved");
    client.sendRequest(sent, first);
    ASSERT_TRUE(first->waitFor(1));
    const auto outcomes = first->outcomes();
    EXPECT_EQ(outcomes[0].response.status, 401);
    EXPECT_EQ(outcomes[0].response.body, "elsewhere");
    const auto original = server.requests();
    ASSERT_EQ(original.size(), 4u);
    for (const auto& received : original) {
        EXPECT_EQ(received.uri, "/moved");
        EXPECT_EQ(received.header("Authorization"), "Bearer " + tokenText("A"));
    }
    const auto redirected = other.requests();
    ASSERT_EQ(redirected.size(), 4u);
    for (const auto& received : redirected) {
        EXPECT_FALSE(received.hasHeader("Authorization"));
    }
    // The other host's 401 says nothing about this token.
    EXPECT_EQ(client.tokenState(), TokenState::Valid);
    EXPECT_EQ(service.refreshCount(), 0);
    EXPECT_TRUE(contains(testing_support::linesAt(capture, Poco::Message::PRIO_WARNING),
                         fmt::format("Request {} exceeded authentication retry limit.", sent.id)))
        << capture.dump();
}

TEST_F(AuthenticatedHttpClientTest, ClearingFailsParkedRequestsAndTellsTheListenersOnce)
{
    parkTwoRequests();
    client.clearAuthenticationIfAny();
    EXPECT_EQ(client.tokenState(), TokenState::NotAvailable);
    EXPECT_EQ(client.accessToken(), "");
    EXPECT_EQ(client.refreshToken(), "");
    EXPECT_EQ(client.userId(), 0u);
    EXPECT_FALSE(client.sessionId().hasValue());
    EXPECT_EQ(client.scheduledRequestCount(), 0u);
    ASSERT_EQ(first->outcomes().size(), 1u);
    EXPECT_EQ(first->outcomes()[0].error, ResponseListener::ErrorType::Other);
    ASSERT_EQ(second->outcomes().size(), 1u);
    client.clearAuthenticationIfAny();
    client.clearAuthentication();
    EXPECT_EQ(events->events(), (std::vector<std::string>{"onAuthenticationLost", "onAuthenticationLost"}));
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(AuthenticatedHttpClientTest, ARefreshThatASignOutOvertookIsDropped)
{
    LogCapture capture;
    service.setRefreshDelay(300ms);
    client.setAuthenticated(signedIn("A", "R", 100));
    calendar.set(start + 101);
    client.checkAccessToken();
    ASSERT_EQ(client.tokenState(), TokenState::Invalid);
    // The first request parked for the invalid token starts the refresh.
    client.sendRequest(request(AuthorisationKind::BearerHeader), first);
    ASSERT_TRUE(auth_test::waitUntil([&] { return service.refreshCount() == 1; }));
    client.clearAuthenticationIfAny();
    EXPECT_TRUE(auth_test::waitUntil([&] {
        return capture.contains("Dropped the result of a token refresh: the sign-in changed meanwhile.");
    })) << capture.dump();
    EXPECT_EQ(client.tokenState(), TokenState::NotAvailable);
    EXPECT_EQ(client.accessToken(), "");
    EXPECT_EQ(client.refreshToken(), "");
    EXPECT_EQ(events->events(), (std::vector<std::string>{"onAccessTokenExpired", "onAuthenticationLost"}));
    ASSERT_EQ(first->outcomes().size(), 1u);
    EXPECT_EQ(first->outcomes()[0].error, ResponseListener::ErrorType::Other);
}

/// A token service in the process: every request sent through it is a refresh, answered at once with
/// a new sign-in.
class InstantTokenService : public holvex::http::RequestSender {
public:
    void sendRequest(const HttpRequest& request, std::shared_ptr<ResponseListener> listener) override
    {
        holvex::http::HttpResponse response;
        response.status = 200;
        response.body = R"({"access_token": "fresh-access-token-0123456789", "refresh_token": "fresh-refresh-0123",)"
                        R"( "expires_in": 3600, "user_id": "7", "session_id": "s"})";
        if (listener) {
            listener->onResponse(request, response);
        }
    }
    void sendRequestAfter(Duration, const HttpRequest& request, std::shared_ptr<ResponseListener> listener) override
    {
        sendRequest(request, std::move(listener));
    }
    void sendRequestAt(TimePoint, const HttpRequest& request, std::shared_ptr<ResponseListener> listener) override
    {
        sendRequest(request, std::move(listener));
    }
    void shutdown() override {}
    void addDefaultHeadersProvider(holvex::http::DefaultHeadersProvider) override {}
};

TEST(AuthenticatedHttpClientRaceTest, ARefreshRacingASignOutNeverSignsTheUserBackIn)
{
    // Each round: an expired token, a request that starts its refresh, and a sign-out from another
    // thread at the same moment. Whatever the order, the user ends signed out.
    InstantTokenService tokens;
    ManualCalendar calendar;
    AuthenticatedHttpClient client{clientId, clientSecret, tokens, nullptr, calendar.clock()};
    HttpRequest parked(AuthorisationKind::BearerHeader, holvex::http::RequestPriority::Regular);
    parked.resource = "data";
    int signInsAfterSignOut = 0;
    for (int round = 0; round < 3000; ++round) {
        calendar.set(start);
        client.setAuthenticated(signedIn("A", "R", 100));
        calendar.set(start + 101);
        client.checkAccessToken();
        ASSERT_EQ(client.tokenState(), TokenState::Invalid);
        std::atomic<bool> go{false};
        std::thread sender([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            client.sendRequest(parked, nullptr);
        });
        std::thread signOut([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            client.clearAuthenticationIfAny();
        });
        go = true;
        sender.join();
        signOut.join();
        while (client.isRefreshing()) {
            std::this_thread::yield();
        }
        signInsAfterSignOut += client.tokenState() == TokenState::Valid ? 1 : 0;
    }
    EXPECT_EQ(signInsAfterSignOut, 0);
}

TEST_F(AuthenticatedHttpClientTest, ARequestThatStartsARefreshReturnsAtOnceAndGoesOutAfterIt)
{
    // The refresh takes its time; the thread that sent (the UI thread, for the rewards) does not
    // wait for it.
    service.setRefreshDelay(1500ms);
    client.setAuthenticated(signedIn("A", "R", 100));
    calendar.set(start + 101);
    client.checkAccessToken();
    startTicking();
    const auto started = std::chrono::steady_clock::now();

    client.sendRequest(request(AuthorisationKind::BearerHeader), first);

    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    ASSERT_TRUE(first->waitFor(1));
    EXPECT_EQ(first->outcomes()[0].response.status, 200);
    EXPECT_EQ(service.refreshCount(), 1);
    EXPECT_EQ(service.resourceAuthorizations(), std::vector<std::string>{"Bearer " + tokenText("B")});
}

TEST_F(AuthenticatedHttpClientTest, ListenersAreRemovedByIdentityKeepingTheOthersInOrder)
{
    auto a = std::make_shared<RecordingAuthListener>();
    auto b = std::make_shared<RecordingAuthListener>();
    client.addAuthenticationListener(a);
    client.addAuthenticationListener(b);
    client.addAuthenticationListener(a);
    client.removeAuthenticationListener(a);
    client.removeAuthenticationListener(std::make_shared<RecordingAuthListener>());
    client.clearAuthentication();
    EXPECT_EQ(events->events().size(), 1u);
    EXPECT_EQ(a->events().size(), 1u);
    EXPECT_EQ(b->events().size(), 1u);
}

TEST_F(AuthenticatedHttpClientTest, ProblemReportsCarryTheValidAccessToken)
{
    using holvex::problem_reports::ProblemReportSender;
    HttpsTestServer reports(server.authority());
    reports.setDefaultResponse({204, "", {}, "", {}});
    holvex::problem_reports::ProblemReportSenderConfiguration configuration;
    configuration.sessionFactory = holvex::problem_reports::makeSessionFactory(
        reports.host() + ":" + std::to_string(reports.port()), reports.trustStorePath(), std::chrono::seconds(5));
    configuration.applicationType = "ORVlauncher";
    configuration.clientId = "client-7";
    ProblemReportSender::initialise(configuration, true);
    const auto sender = ProblemReportSender::instance();
    {
        AuthenticatedHttpClient reporting{clientId, clientSecret, wrapped, events, calendar.clock()};
        reporting.setAuthenticated(signedIn("A", "R"));
        ASSERT_TRUE(sender->send<holvex::problem_reports::ClientSelfUpdateFailed>(
            std::string("C:\\ORV\\ORVupdater.exe"), Optional<std::string>(), Optional<std::string>(),
            std::string("ORVupdater"), Optional<std::string>(), std::string("740"), Optional<std::string>(),
            Optional<std::string>(), Optional<std::string>(), Optional<std::string>(), std::string("failed")));
        ASSERT_TRUE(reports.waitForRequests(1));
        EXPECT_EQ(reports.requests()[0].header("Authorization"), "Bearer " + tokenText("A"));
    }
    // The client took its provider with it: the name is free again.
    EXPECT_NO_THROW(sender->registerValueProvider("Authorization", [] { return Optional<std::string>(); }));
    ProblemReportSender::shutdown();
}

TEST(TokenStateTest, NamesEveryStateAndRefusesOthers)
{
    EXPECT_EQ(fmt::format("{} {} {}", TokenState::Invalid, TokenState::NotAvailable, TokenState::Valid),
              "Invalid NotAvailable Valid");
    try {
        (void)holvex::http::tokenStateName(static_cast<TokenState>(7));
        FAIL() << "no error";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Unrecognised conversion of the strong enumeration type TokenState(7) to its weak "
                                   "type mapping.");
    }
}

} // namespace
