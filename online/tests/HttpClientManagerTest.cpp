// The HTTP client manager over a loopback token service: routing by authorisation kind, parked
// requests sharing one refresh, the 401 re-send sequence, its own authentication state and
// signals, thread counts, and destruction with requests in flight.

#include "online/HttpClientManager.h"

#include "foundation/StringUtils.h"
#include "online/OAuthCredentials.h"
#include "online/tests/AuthTestSupport.h"
#include "online/tests/RecordingListener.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace {

using auth_test::ManualCalendar;
using auth_test::RecordingAuthListener;
using http_test::RecordingListener;
using auth_test::requestTo;
using auth_test::signedIn;
using auth_test::tokenText;
using holvex::fundamentals::Optional;
using holvex::http::AuthorisationKind;
using holvex::http::HttpClientManager;
using holvex::http::HttpClientManagerSettings;
using holvex::http::HttpRequest;
using holvex::http::RefreshAccessTokenResult;
using holvex::http::RequestThreadCounts;
using holvex::http::ResponseListener;
using holvex::http::TokenState;
using testing_support::HttpsTestServer;
using testing_support::LogCapture;
using testing_support::ScriptedResponse;
using namespace std::chrono_literals;

constexpr std::int64_t clockStart = 1000000;

using auth_test::waitUntil;

std::size_t countLines(const LogCapture& capture, const std::string& prefix)
{
    const auto lines = testing_support::linesAt(capture, Poco::Message::PRIO_INFORMATION);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind(prefix, 0) == 0;
    }));
}

struct HttpClientManagerTest : ::testing::Test {
    HttpClientManagerTest() { auth_test::routeEndpointsTo(server); }

    std::unique_ptr<HttpClientManager> makeManager(RequestThreadCounts threads = RequestThreadCounts::launcher(),
                                                   const HttpsTestServer* trusted = nullptr)
    {
        HttpClientManagerSettings settings;
        settings.threads = threads;
        settings.pool.tlsContext = (trusted ? *trusted : server).clientContext();
        settings.calendarClock = calendar.clock();
        auto made = std::make_unique<HttpClientManager>(sleepController, Optional<std::uint32_t>(),
                                                        Optional<std::string>(), std::string("ORVtest/1.0"),
                                                        std::move(settings));
        made->addAuthenticationListener(events);
        return made;
    }

    HttpRequest request(AuthorisationKind kind, const std::string& resource = "data") const
    {
        return requestTo(server, kind, resource);
    }

    /// Waits until the listener has heard of `count` authentication events.
    bool waitForEvents(std::size_t count) const
    {
        return waitUntil([&] { return events->events().size() >= count; });
    }

    // Every channel is on before any thread starts, and stays on until the last has ended.
    auth_test::AllChannelsOn channels;
    HttpsTestServer server;
    auth_test::TokenService service{server};
    holvex::scheduling::SleepController sleepController;
    ManualCalendar calendar;
    std::shared_ptr<RecordingAuthListener> events = std::make_shared<RecordingAuthListener>();
};

TEST_F(HttpClientManagerTest, ThreeRequestsParkedForAnExpiredTokenShareOneRefresh)
{
    LogCapture capture;
    auto manager = makeManager();
    service.accept(tokenText("A"));
    manager->setAsAuthenticated(signedIn("A", "R", 60));
    calendar.set(clockStart + 61);
    // The listeners hear of the expiry after the token state has changed: the manager's own state
    // follows with them.
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(manager->tokenState(), TokenState::Invalid);
    EXPECT_FALSE(manager->isAuthenticated());

    service.setRefreshDelay(300ms);
    std::vector<std::shared_ptr<RecordingListener>> listeners;
    std::vector<std::thread> senders;
    for (int index = 0; index < 3; ++index) {
        listeners.push_back(std::make_shared<RecordingListener>());
        senders.emplace_back([&, listener = listeners.back()] {
            manager->sendRequest(request(AuthorisationKind::BearerHeader), listener);
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    for (const auto& listener : listeners) {
        ASSERT_TRUE(listener->waitFor(1));
        EXPECT_EQ(listener->outcomes()[0].response.status, 200);
        EXPECT_EQ(listener->outcomes()[0].response.body, "ok");
    }
    EXPECT_EQ(service.refreshCount(), 1);
    EXPECT_EQ(service.resourceAuthorizations(), std::vector<std::string>(3, "Bearer " + tokenText("B")));
    EXPECT_EQ(countLines(capture, "Scheduling a request for sending later. URL: 'https://127.0.0.1:"), 3u);

    const auto tokenRequests = service.tokenRequests();
    ASSERT_EQ(tokenRequests.size(), 1u);
    const auto& credentials = holvex::http::apiClientCredentials();
    EXPECT_EQ(tokenRequests[0].uri, fmt::format("/token?client_id={}&client_secret={}&grant_type=refresh_token&"
                                                "refresh_token={}&session_id=session-1",
                                                credentials.clientId, credentials.clientSecret, tokenText("R")));
    EXPECT_EQ(tokenRequests[0].header("Accept"), "application/json");
    EXPECT_EQ(events->events(), (std::vector<std::string>{"onAccessTokenExpired", "onAccessTokenRefreshed 0"}));
    EXPECT_TRUE(manager->isAuthenticated());
    EXPECT_EQ(manager->accessToken(), tokenText("B"));
    EXPECT_EQ(manager->refreshToken(), tokenText("refresh-1"));

    manager.reset();
    // Every channel was on: tokens, refresh tokens and client secret appear only abbreviated.
    for (const std::string& secret : {tokenText("A"), tokenText("B"), tokenText("R"), tokenText("refresh-1"),
                                      std::string(credentials.clientSecret)}) {
        EXPECT_FALSE(capture.contains(secret)) << secret << "\n" << capture.dump();
    }
    EXPECT_TRUE(capture.contains("Performing a refresh request: refresh token=" +
                                 holvex::fundamentals::abbreviate(tokenText("R"))));
    // The client secret shows not even the half that shortening keeps of other values.
    EXPECT_FALSE(capture.contains(holvex::fundamentals::abbreviate(credentials.clientSecret))) << capture.dump();
    EXPECT_TRUE(capture.contains("client_secret=...&")) << capture.dump();
}

TEST_F(HttpClientManagerTest, FourUnauthorizedAnswersGiveThreeResendsAndThenTheAnswer)
{
    LogCapture capture;
    auto manager = makeManager();
    service.rejectEverything();
    manager->setAsAuthenticated(signedIn("A", "R"));
    const HttpRequest sent = request(AuthorisationKind::BearerHeader);
    auto listener = std::make_shared<RecordingListener>();
    manager->sendRequest(sent, listener);
    ASSERT_TRUE(listener->waitFor(1));
    std::this_thread::sleep_for(200ms);
    auto outcomes = listener->outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].error.has_value());
    EXPECT_EQ(outcomes[0].response.status, 401);
    EXPECT_EQ(outcomes[0].response.body, "unauthorized");
    EXPECT_EQ(outcomes[0].request->id, sent.id);
    const std::vector<std::string> firstRound{"Bearer " + tokenText("A"), "Bearer " + tokenText("B"),
                                              "Bearer " + tokenText("C"), "Bearer " + tokenText("D")};
    EXPECT_EQ(service.resourceAuthorizations(), firstRound);
    EXPECT_EQ(service.refreshCount(), 3);
    const std::string warning = fmt::format("Request {} exceeded authentication retry limit.", sent.id);
    auto warnings = testing_support::linesAt(capture, Poco::Message::PRIO_WARNING);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), warning), 1);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "It was current authorization header that failed; invalidating access token."),
              4);

    // The fourth answer invalidated D too. The count was erased: the same request, parked for a
    // refresh at once, is sent four more times.
    EXPECT_EQ(manager->tokenState(), TokenState::Invalid);
    manager->sendRequest(sent, listener);
    ASSERT_TRUE(listener->waitFor(2));
    EXPECT_EQ(service.resourceAuthorizations().size(), 8u);
    EXPECT_EQ(service.resourceAuthorizations().back(), "Bearer " + tokenText("H"));
    EXPECT_EQ(service.refreshCount(), 7);
    EXPECT_EQ(listener->outcomes()[1].response.status, 401);
}

TEST_F(HttpClientManagerTest, RoutesByAuthorisationKind)
{
    auto manager = makeManager();
    auto listener = std::make_shared<RecordingListener>();
    manager->sendRequest(request(AuthorisationKind::BearerHeader, "refused"), listener);
    ASSERT_EQ(listener->outcomes().size(), 1u);
    EXPECT_EQ(listener->outcomes()[0].error, ResponseListener::ErrorType::Other);

    manager->sendRequest(request(AuthorisationKind::None, "open"), listener);
    manager->sendRequestAfter(1ms, request(AuthorisationKind::None, "after"), listener);
    manager->sendRequestAt(std::chrono::steady_clock::now(), request(AuthorisationKind::None, "at"), listener);
    ASSERT_TRUE(listener->waitFor(4));
    auto uris = std::vector<std::string>();
    for (const auto& received : server.requests()) {
        uris.push_back(received.uri);
        EXPECT_FALSE(received.hasHeader("Authorization"));
        EXPECT_EQ(received.header("User-Agent"), "ORVtest/1.0");
    }
    std::sort(uris.begin(), uris.end());
    EXPECT_EQ(uris, (std::vector<std::string>{"/after", "/at", "/open"}));

    service.accept(tokenText("A"));
    manager->setAsAuthenticated(signedIn("A", "R"));
    manager->sendRequestAfter(1ms, request(AuthorisationKind::BearerHeader, "later"), listener);
    ASSERT_TRUE(listener->waitFor(5));
    EXPECT_EQ(listener->outcomes()[4].response.status, 200);
    EXPECT_EQ(service.resourceAuthorizations().back(), "Bearer " + tokenText("A"));
}

TEST_F(HttpClientManagerTest, ItsSignInStateIsTheClientsAndItsSignalsFollowTheClient)
{
    auto manager = makeManager();
    auto& client = manager->authenticatedClient();
    QSignalSpy success(manager.get(), &HttpClientManager::authSuccess);
    QSignalSpy refreshed(manager.get(), &HttpClientManager::accessTokenRefreshed);
    QSignalSpy expired(manager.get(), &HttpClientManager::accessTokenExpired);
    QSignalSpy lost(manager.get(), &HttpClientManager::authLost);
    const auto signalCounts = [&] {
        return std::vector<int>{static_cast<int>(success.count()), static_cast<int>(refreshed.count()),
                                static_cast<int>(expired.count()), static_cast<int>(lost.count())};
    };
    EXPECT_FALSE(manager->isAuthenticated());

    struct Step {
        std::string name;
        std::function<void()> action;
        bool authenticated;
        std::vector<int> counts; // authSuccess, accessTokenRefreshed, accessTokenExpired, authLost
    };
    calendar.set(clockStart);
    const RefreshAccessTokenResult result = signedIn("A", "R", 100);
    const std::vector<Step> steps{
        {"setAsAuthenticated", [&] { manager->setAsAuthenticated(result); }, true, {0, 0, 0, 0}},
        {"clearAuthentication", [&] { manager->clearAuthentication(); }, false, {0, 0, 0, 1}},
        {"setAsAuthenticated", [&] { manager->setAsAuthenticated(result); }, true, {0, 0, 0, 1}},
        {"a failed refresh", [&] { client.onAuthenticationFinished(RefreshAccessTokenResult(2)); }, true,
         {0, 0, 0, 1}},
        {"expiry found by the manager's thread",
         [&] {
             calendar.set(clockStart + 101);
             ASSERT_TRUE(waitUntil([&] { return expired.count() == 1; }));
         },
         false, {0, 0, 1, 1}},
        {"a refresh", [&] { client.onAuthenticationFinished(signedIn("B", "R2", 100)); }, true, {0, 1, 1, 1}},
        {"clearAuthenticationIfAny", [&] { manager->clearAuthenticationIfAny(); }, false, {0, 1, 1, 2}},
        {"a failed sign-in", [&] { client.onAuthenticationFinished(RefreshAccessTokenResult(2)); }, false,
         {0, 1, 1, 2}},
        {"a sign-in", [&] { client.onAuthenticationFinished(signedIn("C", "R3", 100)); }, true, {1, 1, 1, 2}},
        {"clearAuthenticationIfAny", [&] { manager->clearAuthenticationIfAny(); }, false, {1, 1, 1, 3}},
        {"clearAuthenticationIfAny again", [&] { manager->clearAuthenticationIfAny(); }, false, {1, 1, 1, 3}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.action();
        EXPECT_EQ(manager->isAuthenticated(), step.authenticated);
        EXPECT_EQ(manager->isAuthenticated(), manager->tokenState() == TokenState::Valid);
        EXPECT_EQ(signalCounts(), step.counts);
    }
    EXPECT_EQ(success.at(0).at(0).value<RefreshAccessTokenResult>().accessToken, tokenText("C"));

    manager->setAsAuthenticatedOffline(42);
    EXPECT_EQ(manager->userId(), 42u);
    EXPECT_FALSE(manager->isAuthenticated());
    EXPECT_EQ(manager->tokenState(), TokenState::NotAvailable);
}

/// Calls its action for each log line that contains the text, on the logging thread.
class LineHook : public Poco::Channel {
public:
    LineHook(std::string text, std::function<void()> action) : text_(std::move(text)), action_(std::move(action)) {}
    void log(const Poco::Message& message) override
    {
        if (message.getText().find(text_) != std::string::npos) {
            action_();
        }
    }

private:
    std::string text_;
    std::function<void()> action_;
};

TEST_F(HttpClientManagerTest, SignInsAndSignOutsFromTwoThreadsLeaveOneStoryOfTheSignIn)
{
    // Whichever comes last wins; the manager and its client never tell different stories. The
    // sign-in lingers a moment as it stores the token, so that the sign-out meets it there.
    auto manager = makeManager();
    const RefreshAccessTokenResult result = signedIn("A", "R");
    Poco::AutoPtr<LineHook> hook(new LineHook("Changing access token state from 'NotAvailable' to 'Valid'",
                                              [] { std::this_thread::sleep_for(200us); }));
    Poco::Logger::root();
    Poco::Logger::setChannel("", hook);
    int disagreements = 0;
    for (int round = 0; round < 3000; ++round) {
        std::atomic<bool> go{false};
        std::thread signIn([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            manager->setAsAuthenticated(result);
        });
        std::thread signOut([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(round % 300));
            manager->clearAuthenticationIfAny();
        });
        go = true;
        signIn.join();
        signOut.join();
        disagreements += manager->isAuthenticated() != (manager->tokenState() == TokenState::Valid) ? 1 : 0;
        manager->clearAuthenticationIfAny();
    }
    Poco::Logger::setChannel("", nullptr);
    EXPECT_EQ(disagreements, 0);
}

TEST_F(HttpClientManagerTest, ASignInCountsAsAuthenticatedOnlyOnceItsTokenIsStored)
{
    // Callers on other threads wait for isAuthenticated() and then send authorised requests; one
    // sent while the token is not yet stored would be refused as sent before any sign-in.
    auto manager = makeManager();
    std::vector<std::pair<bool, std::string_view>> seen;
    Poco::AutoPtr<LineHook> hook(new LineHook("Setting user as authenticated with userId", [&] {
        seen.emplace_back(manager->isAuthenticated(), holvex::http::tokenStateName(manager->tokenState()));
    }));
    Poco::Logger::root();
    Poco::Logger::setChannel("", hook);
    Poco::Logger::setLevel("", Poco::Message::PRIO_TRACE);
    manager->setAsAuthenticated(signedIn("A", "R"));
    Poco::Logger::setChannel("", nullptr);
    Poco::Logger::setLevel("", Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(seen, (std::vector<std::pair<bool, std::string_view>>{{false, "NotAvailable"}}));
    EXPECT_TRUE(manager->isAuthenticated());
}

TEST_F(HttpClientManagerTest, LogsSignInsAbbreviatedAndSleepAndWakeOnly)
{
    auto manager = makeManager();
    LogCapture capture;
    manager->setAsAuthenticated(signedIn("A", "R"));
    const std::string access = tokenText("A");
    const std::string refresh = tokenText("R");
    EXPECT_EQ(access.size(), 40u);
    EXPECT_TRUE(capture.contains(fmt::format(
        "HttpClientManager::setAsAuthenticated with user ID 42, refresh token {}...{}, access token {}...{}",
        refresh.substr(0, 8), refresh.substr(32), access.substr(0, 8), access.substr(32))))
        << capture.dump();
    EXPECT_FALSE(capture.contains(access));

    capture.clear();
    emit sleepController.sleep();
    emit sleepController.wake(std::chrono::seconds(30));
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_DEBUG),
              (std::vector<std::string>{"Sleep occurred. Should stop HttpClientManager.",
                                        "Wake occurred. Should restart HttpClientManager."}));
    EXPECT_TRUE(manager->isAuthenticated());
}

TEST_F(HttpClientManagerTest, TokensReachTheLogShortenedWithTheirLineBreaksEscaped)
{
    // A token that ends a log line early would write a line of its own into the security log.
    LogCapture capture;
    auto manager = makeManager();
    const std::string forged = "\r\n[TID 1][Default]: forged\n";
    const RefreshAccessTokenResult result(forged + "tail-of-the-access", "ref" + forged + "tail-of-the-refresh",
                                          42, 60, std::string("session-1"), 0);
    manager->setAsAuthenticated(result);
    // A request with it (which no header can carry), then its expiry parks the next request, whose
    // refresh logs the refresh token and the new tokens.
    auto refused = std::make_shared<RecordingListener>();
    manager->sendRequest(request(AuthorisationKind::BearerHeader), refused);
    ASSERT_TRUE(refused->waitFor(1));
    calendar.set(clockStart + 61);
    ASSERT_TRUE(waitUntil([&] { return manager->tokenState() == TokenState::Invalid; }));
    auto listener = std::make_shared<RecordingListener>();
    manager->sendRequest(request(AuthorisationKind::BearerHeader), listener);
    ASSERT_TRUE(listener->waitFor(1));
    manager.reset();

    EXPECT_TRUE(capture.contains("HttpClientManager::setAsAuthenticated with user ID 42, refresh token ref\\r\\n[TI..."))
        << capture.dump();
    EXPECT_TRUE(capture.contains("Sending request with authorization header: Bearer \\r...e-access")) << capture.dump();
    EXPECT_TRUE(capture.contains("Performing a refresh request: refresh token=ref\\r\\n[TI...")) << capture.dump();
    for (const auto& line : capture.lines()) {
        if (line.logger == "Security" || line.text.find("authorization") != std::string::npos) {
            EXPECT_EQ(line.text.find_first_of("\r\n"), std::string::npos) << line.text;
        }
    }
}

TEST_F(HttpClientManagerTest, ResizesTheDownloadGroupOnlyWhenTheCountChanges)
{
    auto manager = makeManager(RequestThreadCounts::updater());
    LogCapture capture;
    manager->setDownloadThreadCount(0);
    EXPECT_TRUE(testing_support::levelTaggedLines(capture).empty());
    manager->setDownloadThreadCount(3);
    manager->setDownloadThreadCount(3);
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_INFORMATION),
              (std::vector<std::string>{"Changing number of HttpClient download threads: 1 -> 3",
                                        "Number of HttpClient download threads is already at 3."}));
    EXPECT_EQ(manager->threadedClient().downloadThreads().maximumThreads(), 3u);
}

/// Throws from every notification, as a faulty caller might.
class ThrowingListener : public ResponseListener {
public:
    void onResponse(const HttpRequest&, const holvex::http::HttpResponse&) override
    {
        throw std::runtime_error("listener broke");
    }
    void onError(const HttpRequest&, ErrorType, const Optional<holvex::http::HttpResponse>&) override
    {
        throw std::runtime_error("listener broke");
    }
};

TEST_F(HttpClientManagerTest, AnExceptionOfOnePassIsLoggedAndTheLoopGoesOn)
{
    LogCapture capture;
    // A refresh, should the pass find the token expired before the request parks, gets no answer:
    // the request stays parked either way.
    auth_test::routeEndpointsToRefusedPort();
    auto manager = makeManager();
    manager->setAsAuthenticated(signedIn("A", "R", 100));
    calendar.set(clockStart + 101);
    manager->sendRequest(request(AuthorisationKind::BearerHeader), std::make_shared<ThrowingListener>());
    ASSERT_TRUE(waitUntil([&] { return manager->tokenState() == TokenState::Invalid; }));
    // The refused re-send calls the listener on the manager thread, and it throws there.
    manager->threadedClient().shutdown();
    manager->setAsAuthenticated(signedIn("B", "R2", 100));
    const std::string error = "Uncaught exception occurred in HttpClientManager thread. Error: listener broke";
    ASSERT_TRUE(waitUntil([&] {
        const auto lines = testing_support::linesAt(capture, Poco::Message::PRIO_ERROR);
        return std::find(lines.begin(), lines.end(), error) != lines.end();
    })) << capture.dump();
    // The loop still runs: the next expiry is noticed. The first token's end came as an expiry
    // that a pass noticed, or, when the request went out with it first, as the server's refusal of
    // it, which tells no expiry: the count before is either.
    const std::size_t before = events->events().size();
    ASSERT_LE(before, 1u);
    calendar.set(clockStart + 202);
    ASSERT_TRUE(waitForEvents(before + 1)) << ::testing::PrintToString(events->events()) << capture.dump();
    EXPECT_EQ(manager->tokenState(), TokenState::Invalid);
    EXPECT_EQ(events->events(), std::vector<std::string>(before + 1, "onAccessTokenExpired"));
}

TEST_F(HttpClientManagerTest, AScheduledRequestWithoutAUrlFailsAloneAndTheLoopGoesOnAtItsPace)
{
    LogCapture capture;
    auto manager = makeManager();
    manager->setAsAuthenticated(signedIn("A", "R", 100));
    HttpRequest broken = request(AuthorisationKind::None);
    broken.host.clear();
    auto brokenListener = std::make_shared<RecordingListener>();
    auto validListener = std::make_shared<RecordingListener>();
    manager->sendRequestAfter(0ms, broken, brokenListener);
    manager->sendRequestAfter(1ms, request(AuthorisationKind::None, "valid"), validListener);

    ASSERT_TRUE(brokenListener->waitFor(1));
    ASSERT_TRUE(validListener->waitFor(1));
    const auto failed = brokenListener->outcomes().at(0);
    EXPECT_TRUE(failed.error.has_value());
    EXPECT_EQ(failed.error, ResponseListener::ErrorType::Other);
    EXPECT_EQ(failed.request->id, broken.id);
    EXPECT_FALSE(validListener->outcomes().at(0).error.has_value());
    // The broken request is dropped after its one error: the loop goes on at its pace and still
    // notices the expiry.
    calendar.set(clockStart + 101);
    ASSERT_TRUE(waitUntil([&] { return manager->tokenState() == TokenState::Invalid; }));
    EXPECT_FALSE(capture.contains("Uncaught exception occurred in HttpClientManager thread")) << capture.dump();
    const auto errors = testing_support::linesAt(capture, Poco::Message::PRIO_ERROR);
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [&](const std::string& line) {
                                return line.rfind(fmt::format("Scheduled request (requestId: {}) can't be sent: ",
                                                              broken.id),
                                                  0) == 0;
                            }),
              1)
        << capture.dump();
}

TEST_F(HttpClientManagerTest, ItsThreadStartsWithTheFirstWorkItDrivesAndPlainRequestsNeedNone)
{
    const struct {
        const char* what;
        std::function<void(HttpClientManager&)> work;
        bool starts;
    } cases[] = {
        {"a plain request answered", [&](HttpClientManager& manager) {
             auto listener = std::make_shared<RecordingListener>();
             manager.sendRequest(request(AuthorisationKind::None), listener);
             ASSERT_TRUE(listener->waitFor(1));
         }, false},
        {"a scheduled request", [&](HttpClientManager& manager) {
             auto listener = std::make_shared<RecordingListener>();
             manager.sendRequestAfter(1ms, request(AuthorisationKind::None), listener);
             // Only the loop sends it.
             ASSERT_TRUE(listener->waitFor(1));
         }, true},
        {"a request with a bearer token", [&](HttpClientManager& manager) {
             manager.sendRequest(request(AuthorisationKind::BearerHeader), std::make_shared<RecordingListener>());
         }, true},
        {"a sign-in", [&](HttpClientManager& manager) { manager.setAsAuthenticated(signedIn("A", "R")); }, true},
        {"a listener of the sign-in", [&](HttpClientManager& manager) { manager.addAuthenticationListener(events); },
         true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        HttpClientManagerSettings settings;
        settings.pool.tlsContext = server.clientContext();
        settings.calendarClock = calendar.clock();
        HttpClientManager manager(sleepController, Optional<std::uint32_t>(), Optional<std::string>(),
                                  std::string("ORVtest/1.0"), std::move(settings));
        EXPECT_FALSE(manager.loopStarted());
        testCase.work(manager);
        EXPECT_EQ(manager.loopStarted(), testCase.starts);
    }
}

TEST_F(HttpClientManagerTest, DestroyingAnIdleManagerDoesNotSitOutTheLoopPause)
{
    // The manager thread is in its pause between passes when the manager goes; the stop must end
    // that pause. The fastest of a few tries is compared, so a loaded machine's slow wake-ups do not
    // count.
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto manager = makeManager();
        std::this_thread::sleep_for(10ms);
        const auto started = std::chrono::steady_clock::now();
        manager.reset();
        fastest = std::min(fastest, std::chrono::steady_clock::now() - started);
    }
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(fastest).count(),
              (HttpClientManager::loopPeriod / 2).count());
}

TEST_F(HttpClientManagerTest, DestroyingTheManagerWithFiveRequestsInFlightIsClean)
{
    struct Case {
        std::string name;
        std::chrono::milliseconds answerDelay;
        std::chrono::milliseconds refreshDelay;
    };
    // Slow answers: five requests on the wire. Fast 401 answers with a slow token service: listener
    // tasks are inside a refresh while the manager goes.
    const std::vector<Case> cases{{"slow answers", 2000ms, 0ms}, {"refresh under way", 0ms, 2000ms}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        HttpsTestServer slow(server.authority());
        auth_test::TokenService slowService(slow);
        slowService.rejectEverything();
        slowService.setRefreshDelay(row.refreshDelay);
        auth_test::routeEndpointsTo(slow);
        if (row.answerDelay.count() != 0) {
            slow.setHandler([&](const testing_support::RecordedRequest&) {
                return ScriptedResponse{200, "", {}, "late", row.answerDelay};
            });
        }
        auto manager = makeManager(RequestThreadCounts{1, 5, 1}, &slow);
        manager->setAsAuthenticated(signedIn("A", "R"));
        std::vector<std::shared_ptr<RecordingListener>> listeners;
        for (int index = 0; index < 5; ++index) {
            listeners.push_back(std::make_shared<RecordingListener>());
            manager->sendRequest(requestTo(slow, AuthorisationKind::BearerHeader), listeners.back());
        }
        ASSERT_TRUE(slow.waitForRequests(row.refreshDelay.count() != 0 ? 6 : 5));
        const auto started = std::chrono::steady_clock::now();
        manager.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
        for (const auto& listener : listeners) {
            for (const auto& outcome : listener->outcomes()) {
                EXPECT_TRUE(outcome.error.has_value());
            }
            EXPECT_LE(listener->outcomes().size(), 1u);
        }
    }
}

} // namespace
