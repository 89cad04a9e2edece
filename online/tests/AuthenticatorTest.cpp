// The authenticator over the real HTTP client manager, against a loopback backend that plays the
// token, user-information and API-status services, with the refresh token persisted in the
// emulated registry, a second process that signs in with it, and a clock the tests move.

#include "online/Authenticator.h"

#include "foundation/windows/SleepController.h"
#include "foundation/TracedError.h"
#include "online/HttpClientManager.h"
#include "online/TokenRequests.h"
#include "online/tests/ConnectivityTestSupport.h"
#include "oslayer/registry/RegistryKey.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"
#include "testing/RefusingPort.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"

#include <Poco/Net/ServerSocket.h>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using connectivity_test::FakeBackend;
using connectivity_test::jsonAnswer;
using holvex::authentication::AuthenticationMethod;
using holvex::authentication::Authenticator;
using holvex::authentication::RefreshTokenProvider;
using holvex::configuration::ConfigurationProvider;
using holvex::connectivity::ApiStatus;
using holvex::fundamentals::Optional;
using holvex::http::HttpClientManager;
using holvex::http::RefreshAccessTokenResult;
using holvex::http::SignInResult;
using Kind = connectivity_test::FakeBackend::Kind;
using namespace std::chrono_literals;

// The emulated registry keeps the refresh token under this user's hive. The fixture seeds this SID
// as the interactive user, and persistedToken() reads the same key straight from the registry, so
// the tests check what was really stored and not what the authenticator says it stored.
const std::string userSid = "S-1-5-21-7-8-9-1001";
const std::string clientKey = "HKEY_USERS\\" + userSid + "\\SOFTWARE\\QuvCorp\\Holvex";
// Must match the suite and test name of the child at the end of the file, since it becomes the
// --gtest_filter of the second process. By default a filter that matches nothing still exits with
// 0, so a mismatch shows only in the check of the child's printed line.
const std::string childTest = "AuthenticatorChild.DISABLED_SignsInWithThePersistedToken";

/// 40 characters, so that a log line can only hold it shortened.
std::string secret(const std::string& name)
{
    // The padding depends only on the name, so a test can call this again wherever it needs the
    // same value. For "A" the prefix "secret-A-" has 9 characters, the first one added is 'a' + 9
    // = 'j', and letters follow until the length is 40.
    std::string text = "secret-" + name + "-";
    while (text.size() < 40) {
        text += static_cast<char>('a' + text.size() % 26);
    }
    return text;
}

std::unique_ptr<HttpClientManager> makeManager(holvex::scheduling::SleepController& sleepController,
                                               Poco::Net::Context::Ptr context)
{
    // The three empty optionals leave the manager without those settings. Only the TLS context
    // differs from a default set-up: it comes from the test server, so that the client accepts the
    // loopback backend's certificate.
    holvex::http::HttpClientManagerSettings settings;
    settings.pool.tlsContext = std::move(context);
    return std::make_unique<HttpClientManager>(sleepController, Optional<std::uint32_t>(), Optional<std::string>(),
                                               Optional<std::string>(), std::move(settings));
}

/// Pumps the executor until the condition holds; false after ten seconds.
bool pumpUntil(Authenticator& authenticator, const std::function<bool()>& condition)
{
    return testing_support::pumpUntil(authenticator.executor(), condition, 10s);
}

/// The persisted refresh token as the desktop client would read it; empty when there is none.
std::string persistedToken()
{
    // The key is asked for before the value, so a user who never signed in reads as an empty
    // string. A stored empty string would look the same, which is why the tests compare with full
    // secrets.
    oslayer::RegistryKey key(clientKey, true);
    return key.exists() && key.exists("refreshToken") ? key.getString("refreshToken") : std::string();
}

// The two arguments of signInFinished in the order the signal carries them: how the sign-in was
// made, then its outcome.
struct SignIn {
    AuthenticationMethod method;
    SignInResult result;
};

std::vector<SignIn> signIns(const QSignalSpy& spy)
{
    // QVariant::value() gives a default-constructed object when the stored type differs. If the
    // signal's arguments change type or order, this still compiles and the tests see default
    // values instead.
    std::vector<SignIn> result;
    for (const QList<QVariant>& arguments : spy) {
        result.push_back({arguments.at(0).value<AuthenticationMethod>(), arguments.at(1).value<SignInResult>()});
    }
    return result;
}

// Each test gets a fresh backend, registry, manager and authenticator. Answers put in with
// enqueue() are used once, while those given to setDefault() serve the requests for which nothing
// is queued. The authenticator's operations advance only while its executor is pumped, so a test
// that neither pumps nor calls processOperations() can look at work that is still queued.
struct AuthenticatorTest : ::testing::Test {
    void SetUp() override
    {
        // Comes before the authenticator is built, because the refresh token belongs to the
        // interactive user's part of the registry.
        connectivity_test::seedInteractiveUser(userSid);
        backend.route();
        // With these two defaults a sign-in needs only its token answer queued: the API counts as
        // online and the user resolves to "neo".
        backend.setDefault(Kind::ApiStatus, jsonAnswer(200, backend.statusDocument("online")));
        backend.setDefault(Kind::UserInfo, jsonAnswer(200, connectivity_test::userBody("neo")));
        manager = makeManager(sleepController, backend.server.clientContext());
        // The functor only counts its calls, so a test can tell whether the authenticator cleared
        // the credentials by itself. The clock is the fixture's, so timers run out only when a
        // test advances it.
        authenticator = std::make_unique<Authenticator>(
            *manager, [this] { ++cleared; }, std::make_unique<RefreshTokenProvider>(), clock);
    }
    void TearDown() override
    {
        // The authenticator goes first, because it was given a reference to the manager and
        // receives its signals.
        authenticator.reset();
        manager.reset();
        // The remote configuration is static state that outlives the fixture, so it is emptied to
        // keep one test's endpoints out of the next.
        ConfigurationProvider::applyRemoteConfiguration({});
    }

    /// Signs in with a code that the backend exchanges for secret("A") and secret("R1").
    SignInResult signInWithCode()
    {
        backend.enqueue(Kind::Exchange, jsonAnswer(200, connectivity_test::exchangeBody(secret("A"), secret("R1"))));
        // The spy is connected before the call so that no emission can be missed.
        QSignalSpy spy(authenticator.get(), &Authenticator::signInFinished);
        authenticator->signInWithAuthorizationCode("code-7");
        EXPECT_TRUE(pumpUntil(*authenticator, [&] { return spy.count() == 1; }));
        // After a timeout the failure is already recorded, and the empty spy yields a default
        // result instead of an out-of-range access. Callers that build on the sign-in assert its
        // status themselves.
        return spy.isEmpty() ? SignInResult() : signIns(spy).at(0).result;
    }

    // Members are built in this order and destroyed in reverse, so the machine root exists before
    // anything touches the registry and outlasts the rest. The sleep controller and the clock
    // likewise outlive the manager and the authenticator that use them.
    testing_support::TemporaryMachineRoot machine;
    testing_support::LogCapture capture;
    FakeBackend backend;
    holvex::scheduling::SleepController sleepController;
    connectivity_test::ManualClock clock;
    // How often the "clear user credentials" functor ran.
    int cleared = 0;
    std::unique_ptr<HttpClientManager> manager;
    std::unique_ptr<Authenticator> authenticator;
};

TEST_F(AuthenticatorTest, ACodeSignInAppliesTheTokensReadsTheUserPersistsTheRefreshTokenAndArmsTheTimer)
{
    const SignInResult result = signInWithCode();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.username, "neo");
    EXPECT_EQ(result.userId, 42u);
    EXPECT_EQ(result.accessToken, secret("A"));
    EXPECT_EQ(persistedToken(), secret("R1"));
    EXPECT_TRUE(manager->isAuthenticated());
    ASSERT_TRUE(authenticator->accessTokenTimer().hasValue());
    // The timer takes three quarters of the token's lifetime, so that a refresh comes before the
    // token expires: 3600 seconds give 2700.
    EXPECT_EQ(authenticator->accessTokenTimer()->duration(), 2700s);

    const auto exchanges = backend.requests(Kind::Exchange);
    ASSERT_EQ(exchanges.size(), 1u);
    // The ampersands on both sides make this match the whole parameter: "code=code-70" would not
    // pass for "code=code-7".
    EXPECT_NE(exchanges[0].uri.find("&code=code-7&"), std::string::npos) << exchanges[0].uri;
    EXPECT_NE(exchanges[0].uri.find("&grant_type=authorization_code&"), std::string::npos) << exchanges[0].uri;
    const auto users = backend.requests(Kind::UserInfo);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].path, "/users/42");
    // The user is read with the token just received, so the manager must have taken over the new
    // tokens before this request went out.
    EXPECT_EQ(users[0].header("Authorization"), "Bearer " + secret("A"));

    EXPECT_TRUE(capture.contains("Successfully Signed in. Setting accessTokenTimer to new expiration: 2700 seconds."));
    EXPECT_FALSE(capture.contains(secret("R1")));
    EXPECT_FALSE(capture.contains(secret("A")));
}

TEST_F(AuthenticatorTest, AnAccountWithAHiddenEmailFailsAndPersistsNothing)
{
    // The exchange itself still succeeds. The sign-in is refused one step later, when the user's
    // attributes turn out to hold "hidden_email", so tokens already applied have to be taken back.
    backend.setDefault(Kind::UserInfo, jsonAnswer(200, connectivity_test::userBody("neo", {"gaea", "hidden_email"})));
    const SignInResult result = signInWithCode();
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.hiddenEmail);
    EXPECT_EQ(persistedToken(), "");
    EXPECT_FALSE(authenticator->accessTokenTimer().hasValue());
    const auto errors = testing_support::linesAt(capture, Poco::Message::PRIO_ERROR);
    // Comparing the whole list fixes the order of the two messages and shows that nothing else was
    // logged as an error.
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "The QUV login flow was not completed and so the account is not enabled.",
                          "Error while resolving user info."}));
    // The refused account's tokens are not kept: no later request carries them.
    EXPECT_FALSE(manager->isAuthenticated());
    EXPECT_EQ(manager->tokenState(), holvex::http::TokenState::NotAvailable);
    EXPECT_EQ(manager->accessToken(), "");
    EXPECT_EQ(manager->refreshToken(), "");
    // A request that is not sent leaves no event to wait for. The count is taken first and
    // compared after a pause in which a request would have reached the loopback backend.
    const std::size_t before = backend.server.requestCount();
    manager->sendRequest(holvex::http::createUserInfoRequest(42), nullptr);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(backend.server.requestCount(), before);
}

TEST_F(AuthenticatorTest, AnIncompleteExchangeReplySignsNobodyIn)
{
    const std::string whole = connectivity_test::exchangeBody(secret("A"), secret("R1"));
    // Each round cuts one member out of a complete reply. The comma goes with it, the leading one
    // in the first case and the trailing one in the second, so the rest stays valid JSON and only
    // the missing member can be the reason for the refusal.
    for (const std::string missing : {R"(, "session_id": "session-1")", R"("token_type": "bearer", )"}) {
        SCOPED_TRACE(missing);
        std::string body = whole;
        // If the helper's body is ever worded differently, the test stops here with a clear
        // failure; erase() at npos would throw instead.
        ASSERT_NE(body.find(missing), std::string::npos);
        body.erase(body.find(missing), missing.size());
        backend.enqueue(Kind::Exchange, jsonAnswer(200, body));
        QSignalSpy spy(authenticator.get(), &Authenticator::signInFinished);
        authenticator->signInWithAuthorizationCode("code-7");
        ASSERT_TRUE(pumpUntil(*authenticator, [&] { return spy.count() == 1; }));
        EXPECT_NE(signIns(spy).at(0).result.status, 0);
        EXPECT_FALSE(manager->isAuthenticated());
        EXPECT_EQ(persistedToken(), "");
        EXPECT_FALSE(authenticator->accessTokenTimer().hasValue());
    }
    // In neither round was the user asked for: the reply is refused before its access token is put
    // to use.
    EXPECT_TRUE(backend.requests(Kind::UserInfo).empty());
}

TEST_F(AuthenticatorTest, ARefreshThatASignOutOvertookChangesNothing)
{
    ASSERT_EQ(signInWithCode().status, 0);
    QSignalSpy refreshed(authenticator.get(), &Authenticator::accessTokenRefreshed);
    QSignalSpy signedOut(authenticator.get(), &Authenticator::signOutFinished);
    backend.enqueue(Kind::Refresh, jsonAnswer(200, connectivity_test::refreshBody(secret("B"), secret("R2"), 4000)));
    // Holding the answer keeps the refresh under way while the user signs out. The request count
    // is taken before the refresh starts, so that waiting for one more proves the request reached
    // the backend first; without that wait the sign-out could come before the refresh and the test
    // would show nothing.
    backend.server.holdResponses();
    const std::size_t before = backend.server.requestCount();
    authenticator->refreshAccessToken();
    authenticator->executor().processOperations();
    ASSERT_TRUE(backend.server.waitForRequests(before + 1));

    // The sign-out as the launcher does it: the manager loses the user, the owner removes the token.
    manager->clearAuthenticationIfAny();
    // Checked without pumping: clearAuthenticationIfAny() has the sign-out reported before it
    // returns.
    ASSERT_EQ(signedOut.count(), 1);
    ASSERT_TRUE(authenticator->refreshTokenProvider().removeRefreshToken());
    backend.server.releaseResponses();
    // A dropped refresh emits no signal, so the log line is the only sign that its answer has been
    // dealt with. Checking the spy and the registry earlier would pass even if the late result
    // were applied afterwards.
    ASSERT_TRUE(pumpUntil(*authenticator, [&] {
        return capture.contains("Dropped the result of a token refresh: the user signed out meanwhile.");
    })) << capture.dump();
    EXPECT_EQ(refreshed.count(), 0);
    EXPECT_FALSE(manager->isAuthenticated());
    EXPECT_EQ(persistedToken(), "");
}

TEST_F(AuthenticatorTest, ASecondProcessSignsInWithThePersistedTokenAfterAnOnlineApiStatus)
{
    ASSERT_EQ(signInWithCode().status, 0);
    ASSERT_EQ(persistedToken(), secret("R1"));
    // The parent's own sign-in has already left requests in the backend's record. Only what comes
    // after this position belongs to the child.
    const std::size_t before = backend.order().size();
    backend.enqueue(Kind::Refresh, jsonAnswer(200, connectivity_test::refreshBody(secret("B"), secret("R2"))));

    ::setenv("ORV_TEST_BACKEND_PORT", std::to_string(backend.server.port()).c_str(), 1);
    ::setenv("ORV_TEST_TRUST_STORE", backend.server.trustStorePath().c_str(), 1);
    // Starts this same test binary again. The child is marked DISABLED_ so that a normal run
    // leaves it out, which is why the second flag is needed. It learns the backend's port and
    // trust store from the two environment variables, which are removed again once it has ended.
    const auto child = testing_support::runProgram(
        "/proc/self/exe", {"--gtest_filter=" + childTest, "--gtest_also_run_disabled_tests"});
    ::unsetenv("ORV_TEST_BACKEND_PORT");
    ::unsetenv("ORV_TEST_TRUST_STORE");
    ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
    // The child prints the enumerator as a number. The newline is part of the search, so the user
    // name must end there.
    EXPECT_NE(child.out.find("signInFinished method=0 status=0 user=neo\n"), std::string::npos) << child.out;

    const auto order = backend.order();
    ASSERT_EQ(order.size(), before + 3);
    // The order matters: the API status is checked first, the refresh token is spent only once the
    // API is online, and the user is read with the access token that the refresh returned.
    EXPECT_EQ(std::vector<Kind>(order.begin() + before, order.end()),
              (std::vector<Kind>{Kind::ApiStatus, Kind::Refresh, Kind::UserInfo}));
    const auto refreshes = backend.requests(Kind::Refresh);
    // The parent's sign-in used a code and made no refresh, so the first one recorded is the
    // child's. It carries R1, which the child can only have read from the registry.
    EXPECT_NE(refreshes.at(0).uri.find("refresh_token=" + secret("R1")), std::string::npos);
    // The child stored the replacement token, and the parent sees it because both processes share
    // the machine root.
    EXPECT_EQ(persistedToken(), secret("R2"));
}

TEST_F(AuthenticatorTest, APersistedSignInWhileTheApiAnswers503ReportsAFailureAndRefreshesNothing)
{
    // A provider apart from the authenticator's own. The two meet only in the registry, so a token
    // saved here is found by the authenticator.
    RefreshTokenProvider provider;
    // EXPECT_THROW checks only the type. The inner handler compares the message and then rethrows
    // the same exception for the outer check. The call throws at once and does not report through
    // signInFinished.
    EXPECT_THROW(
        {
            try {
                authenticator->signInWithPersistedRefreshToken();
            } catch (const holvex::error_handling::TracedError& error) {
                EXPECT_EQ(error.message(), "Cannot sign in with persisted refresh token because it doesn't exist");
                throw;
            }
        },
        holvex::error_handling::TracedError);

    ASSERT_TRUE(provider.saveRefreshToken(secret("R1")));
    // The body still says "online", so it is the HTTP status 503 that makes the sign-in fail.
    backend.setDefault(Kind::ApiStatus, jsonAnswer(503, backend.statusDocument("online")));
    QSignalSpy spy(authenticator.get(), &Authenticator::signInFinished);
    authenticator->signInWithPersistedRefreshToken();
    ASSERT_TRUE(pumpUntil(*authenticator, [&] { return spy.count() == 1; }));
    const SignIn signIn = signIns(spy).at(0);
    EXPECT_EQ(signIn.method, AuthenticationMethod::RefreshToken);
    EXPECT_EQ(signIn.result.status, 1);
    EXPECT_EQ(signIn.result.refreshToken, "");
    // One status request and no refresh: the stored token was not spent, so it remains usable for
    // a later attempt, as the next check shows.
    EXPECT_EQ(backend.order(), std::vector<Kind>{Kind::ApiStatus});
    EXPECT_EQ(persistedToken(), secret("R1"));
    EXPECT_FALSE(manager->isAuthenticated());
}

TEST_F(AuthenticatorTest, RefreshesStartFromThePersistedTokenAndOnlySuccessRearmsAndPersists)
{
    QSignalSpy refreshed(authenticator.get(), &Authenticator::accessTokenRefreshed);
    // Nothing is stored yet. The refusal is immediate, and both executor counts stay at zero
    // because no operation was created.
    authenticator->refreshAccessToken();
    EXPECT_TRUE(capture.contains("Won't refresh access token: refresh token has no value."));
    EXPECT_EQ(authenticator->executor().pendingOperationCount() + authenticator->executor().runningOperationCount(), 0u);

    ASSERT_TRUE(RefreshTokenProvider().saveRefreshToken(secret("R1")));
    for (const int status : {400, 500}) {
        SCOPED_TRACE(status);
        capture.clear();
        backend.enqueue(Kind::Refresh, jsonAnswer(status, R"({"error": "invalid_grant"})"));
        authenticator->refreshAccessToken();
        // A failed refresh does not emit accessTokenRefreshed, so the warning is what marks its
        // end. The log is cleared in each round to keep the expected count at one.
        ASSERT_TRUE(pumpUntil(*authenticator, [&] {
            return testing_support::linesAt(capture, Poco::Message::PRIO_WARNING).size() == 1;
        })) << capture.dump();
        EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_WARNING),
                  std::vector<std::string>{"Failed to refresh access token."});
    }
    EXPECT_EQ(refreshed.count(), 0);
    EXPECT_FALSE(authenticator->accessTokenTimer().hasValue());
    EXPECT_EQ(persistedToken(), secret("R1"));

    backend.enqueue(Kind::Refresh, jsonAnswer(200, connectivity_test::refreshBody(secret("B"), secret("R2"), 4000)));
    authenticator->refreshAccessToken();
    ASSERT_TRUE(pumpUntil(*authenticator, [&] { return refreshed.count() == 1; }));
    const auto result = refreshed.at(0).at(0).value<RefreshAccessTokenResult>();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.accessToken, secret("B"));
    EXPECT_EQ(persistedToken(), secret("R2"));
    // The lifetime in the reply is 4000 seconds, and three quarters of it are 3000.
    EXPECT_EQ(authenticator->accessTokenTimer()->duration(), 3000s);
    EXPECT_TRUE(manager->isAuthenticated());
    EXPECT_EQ(manager->accessToken(), secret("B"));
    // The failed attempts and the successful one all sent R1: a failure neither removes nor
    // replaces the stored token.
    for (const auto& request : backend.requests(Kind::Refresh)) {
        EXPECT_NE(request.uri.find("refresh_token=" + secret("R1")), std::string::npos) << request.uri;
    }
}

TEST_F(AuthenticatorTest, ARefreshIsRefusedWhileAnOperationIsRunningOrQueued)
{
    ASSERT_TRUE(RefreshTokenProvider().saveRefreshToken(secret("R1")));
    // With the answers held back, the first sign-in stays running and the second stays queued, so
    // the refusal below has to name both.
    backend.server.holdResponses();
    QSignalSpy spy(authenticator.get(), &Authenticator::signInFinished);
    authenticator->signInWithAuthorizationCode("code-7");
    authenticator->signInWithAuthorizationCode("code-8");
    authenticator->executor().processOperations();
    capture.clear();

    authenticator->refreshAccessToken();
    // The request threads log at this level too while the sign-ins run: only the refusal counts.
    std::vector<std::string> debug;
    for (const std::string& line : testing_support::linesAt(capture, Poco::Message::PRIO_DEBUG)) {
        // rfind() with position 0 can match only at the start of the line, which makes it a prefix
        // test.
        if (line.rfind("Won't refresh", 0) == 0) {
            debug.push_back(line);
        }
    }
    ASSERT_EQ(debug.size(), 1u) << capture.dump();
    // The comparison stops at the opening parenthesis, so the details the operation puts after it
    // are left open.
    EXPECT_EQ(debug[0].rfind("Won't refresh access token due to pending operations: Executor 'Authenticator "
                             "executor'\nExecuting Operations:\n\tSign in with authorization code(", 0), 0u)
        << debug[0];
    EXPECT_NE(debug[0].find("Pending Operations:\n\tSign in with authorization code("), std::string::npos) << debug[0];
    // Still one running and one queued: the refused refresh was not added behind them.
    EXPECT_EQ(authenticator->executor().runningOperationCount(), 1u);
    EXPECT_EQ(authenticator->executor().pendingOperationCount(), 1u);

    backend.server.releaseResponses();
    // Both sign-ins must finish before the last check, as a refresh postponed instead of refused
    // could only show after them. Their results do not matter here.
    ASSERT_TRUE(pumpUntil(*authenticator, [&] { return spy.count() == 2; }));
    EXPECT_TRUE(backend.requests(Kind::Refresh).empty());
}

TEST_F(AuthenticatorTest, ABadRequestToTheClientsOwnRefreshEndsInSignOut)
{
    ASSERT_EQ(signInWithCode().status, 0);
    QSignalSpy signedOut(authenticator.get(), &Authenticator::signOutFinished);
    // The next protected request is refused: the client invalidates the token and refreshes it
    // itself, and the token service calls the credentials bad.
    backend.enqueue(Kind::UserInfo, jsonAnswer(401, "{}"));
    backend.enqueue(Kind::Refresh, jsonAnswer(400, R"({"error": "invalid_grant"})"));
    manager->sendRequest(holvex::http::createUserInfoRequest(42), nullptr);
    // Waits without pumping the executor, because the sign-out is reported from the client's
    // thread and not by an authenticator operation.
    EXPECT_TRUE(testing_support::waitUntil([&] { return signedOut.count() != 0; }, 10s)) << "no sign-out finished";
    EXPECT_EQ(signedOut.count(), 1);
    EXPECT_EQ(backend.requests(Kind::Refresh).size(), 1u);
    // The owner clears the credentials; the authenticator keeps the persisted token for it to remove.
    EXPECT_EQ(cleared, 0);
    // The accessor returns the functor handed to the constructor, and the second pair of
    // parentheses runs it, as the owner would.
    authenticator->clearUserCredentials()();
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(persistedToken(), secret("R1"));
}

// The client's own threads run the authenticator's receivers of the manager's signals: the
// authenticator goes only once the one under way there has ended, so that it never emits, nor
// reads its members, after it is gone.
TEST_F(AuthenticatorTest, TheAuthenticatorGoesOnlyAfterASignOutUnderWayOnTheClientsThread)
{
    ASSERT_EQ(signInWithCode().status, 0);
    std::promise<void> entered;
    std::atomic<bool> ended{false};
    // The direct connection runs the lambda on the thread that emits the signal, here the
    // client's. The destruction on the test's thread then really overlaps with a running receiver.
    QObject::connect(
        authenticator.get(), &Authenticator::signOutFinished, authenticator.get(),
        [&] {
            // From here the main thread may destroy the authenticator. A promise can be set only
            // once, so a second sign-out would throw here.
            entered.set_value();
            // Long enough for the destruction below to end meanwhile, were it not waiting.
            std::this_thread::sleep_for(300ms);
            ended = true;
        },
        Qt::DirectConnection);
    backend.enqueue(Kind::UserInfo, jsonAnswer(401, "{}"));
    backend.enqueue(Kind::Refresh, jsonAnswer(400, R"({"error": "invalid_grant"})"));
    manager->sendRequest(holvex::http::createUserInfoRequest(42), nullptr);
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready) << "no sign-out finished";
    authenticator.reset();
    // Holds only if reset() blocked until the receiver returned. Had it come back early, the
    // receiver would still be in its 300 ms pause and the flag false.
    EXPECT_TRUE(ended);
}

// The same for a refresh the client made itself, whose receiver queues the timer's update: it
// has no place to wait in, so the authenticator is destroyed again and again while the client's
// thread reports one refresh after another (a use after free shows in the sanitized build).
TEST_F(AuthenticatorTest, TheAuthenticatorGoesOnlyAfterAnExternalRefreshUnderWayOnTheClientsThread)
{
    // The fixture's authenticator would receive the same signals, so it goes first and leaves each
    // round's subject as the only authenticator.
    authenticator.reset();
    const RefreshAccessTokenResult refreshed(secret("C"), secret("R3"), 42, 3600, Optional<std::string>("s"), 0);
    for (int round = 0; round < 200; ++round) {
        auto subject = std::make_unique<Authenticator>(*manager, [] {}, std::make_unique<RefreshTokenProvider>(), clock);
        std::atomic<bool> stop{false};
        std::atomic<int> reported{0};
        std::thread client([&] {
            while (!stop) {
                emit manager->accessTokenRefreshed(refreshed);
                ++reported;
            }
        });
        // Three reports show that the client thread is in its loop, so the destruction that
        // follows falls among emissions and does not precede them.
        while (reported < 3) {
            std::this_thread::yield();
        }
        // The thread keeps emitting during the destruction and is stopped only afterwards.
        // Stopping it first would remove the overlap under test. The join has to come before the
        // round ends, because the thread uses its local variables.
        subject.reset();
        stop = true;
        client.join();
    }
}

TEST_F(AuthenticatorTest, TheClientsOwnRefreshPersistsTheNewRefreshTokenUnlessTheUserSignedOut)
{
    ASSERT_EQ(signInWithCode().status, 0);
    ASSERT_EQ(persistedToken(), secret("R1"));
    // A protected request is refused: the client refreshes by itself and the token service hands
    // out a new refresh token in place of the one it was given.
    backend.enqueue(Kind::UserInfo, jsonAnswer(401, "{}"));
    backend.enqueue(Kind::Refresh, jsonAnswer(200, connectivity_test::refreshBody(secret("B"), secret("R2"), 4000)));
    manager->sendRequest(holvex::http::createUserInfoRequest(42), nullptr);
    // Pumping is needed: the client's refresh only queues an operation in the authenticator, and
    // the new token is not stored until that has run.
    ASSERT_TRUE(pumpUntil(*authenticator, [&] { return persistedToken() == secret("R2"); }))
        << "persisted: " << persistedToken();
    EXPECT_EQ(authenticator->accessTokenTimer()->duration(), 3000s);
    EXPECT_FALSE(capture.contains(secret("R2")));

    // A refresh whose timer update is still queued when the user signs out persists nothing.
    const RefreshAccessTokenResult late(secret("C"), secret("R3"), 42, 3600, Optional<std::string>("s"), 0);
    // Called directly on this thread, so the update stays queued until processOperations() below.
    // The sign-out in between is therefore certain to come first.
    authenticator->handleAccessTokenRefreshedExternally(late);
    manager->clearAuthenticationIfAny();
    ASSERT_TRUE(authenticator->refreshTokenProvider().removeRefreshToken());
    authenticator->executor().processOperations();
    // A discarded update gives no signal. Only when nothing is pending or running is it certain
    // that the token was not written late.
    ASSERT_TRUE(pumpUntil(*authenticator, [&] {
        return authenticator->executor().pendingOperationCount() + authenticator->executor().runningOperationCount() ==
               0;
    }));
    EXPECT_EQ(persistedToken(), "");
}

TEST_F(AuthenticatorTest, AFailedTimedRefreshWaitsBeforeTheNextOneInsteadOfRetryingEveryTick)
{
    ASSERT_EQ(signInWithCode().status, 0);
    // The timer was armed with 2700 seconds, so 2800 put it past its end.
    clock.advance(2800s);
    // The owner's tick, as the launcher runs it: a refresh whenever the timer has run out.
    const auto tick = [&] {
        const auto& timer = authenticator->accessTokenTimer();
        if (timer && timer->isElapsed()) {
            authenticator->refreshAccessToken();
        }
        // Each tick waits until the executor is idle again. Otherwise later ticks could be refused
        // because of the running refresh, and the test would not show that the timer holds them
        // back.
        return pumpUntil(*authenticator, [&] {
            return authenticator->executor().pendingOperationCount() +
                       authenticator->executor().runningOperationCount() ==
                   0;
        });
    };
    // Each round: twenty ticks, one refresh; the next only once the delay has passed.
    for (const int status : {400, 500, 400}) {
        SCOPED_TRACE(status);
        const std::size_t before = backend.requests(Kind::Refresh).size();
        // A default answer and not a queued one, so that superfluous refreshes would get the same
        // failure and show in the count.
        backend.setDefault(Kind::Refresh, jsonAnswer(status, R"({"error": "invalid_grant"})"));
        // The first tick finds the timer elapsed and its refresh fails, which arms the timer anew
        // with the retry delay. The clock stands still, so the other nineteen find it running and
        // send nothing.
        for (int ticks = 0; ticks < 20; ++ticks) {
            ASSERT_TRUE(tick());
        }
        EXPECT_EQ(backend.requests(Kind::Refresh).size(), before + 1);
        // One second short of the delay the next tick still does nothing. The last second, added
        // after it, brings the timer exactly to its end, so the first tick of the next round, or
        // the successful one after the loop, refreshes again.
        clock.advance(Authenticator::failedRefreshRetryDelay - 1s);
        ASSERT_TRUE(tick());
        EXPECT_EQ(backend.requests(Kind::Refresh).size(), before + 1);
        clock.advance(1s);
    }
    EXPECT_EQ(persistedToken(), secret("R1"));
    // A refresh that succeeds arms the timer from the new lifetime again.
    backend.setDefault(Kind::Refresh, jsonAnswer(200, connectivity_test::refreshBody(secret("B"), secret("R2"), 4000)));
    ASSERT_TRUE(tick());
    EXPECT_EQ(authenticator->accessTokenTimer()->duration(), 3000s);
    EXPECT_EQ(persistedToken(), secret("R2"));
}

TEST_F(AuthenticatorTest, ReauthenticationRefreshesOnlyWhenTheTimerRanOutAndReportsAnUnreachableTokenService)
{
    // Nothing to go on: no timer, no sign-in, no persisted token.
    EXPECT_FALSE(authenticator->authenticateCurrentUser());

    ASSERT_EQ(signInWithCode().status, 0);
    capture.clear();
    // False here means that no sign-in was started, so no signInFinished will follow. That is also
    // the answer further down, where the timer has run out and a plain refresh starts; with a
    // stored token but no timer, the next test gets true.
    EXPECT_FALSE(authenticator->authenticateCurrentUser());
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_DEBUG),
              std::vector<std::string>{
                  "Omitting refreshing access token, as it is still valid (and token timer is not yet elapsed)."});

    // Run out, and past: a refresh, never a timer armed from a negative time.
    clock.advance(2800s);
    backend.enqueue(Kind::Refresh, jsonAnswer(200, connectivity_test::refreshBody(secret("B"), secret("R2"))));
    QSignalSpy refreshed(authenticator.get(), &Authenticator::accessTokenRefreshed);
    EXPECT_FALSE(authenticator->authenticateCurrentUser());
    ASSERT_TRUE(pumpUntil(*authenticator, [&] { return refreshed.count() == 1; }));
    // The new timer counts from the advanced clock. Its 2700 seconds are therefore all still
    // ahead, although 2800 have passed since the sign-in.
    EXPECT_EQ(authenticator->accessTokenTimer()->duration(), 2700s);
    EXPECT_FALSE(authenticator->accessTokenTimer()->isElapsed());
}

TEST_F(AuthenticatorTest, AReauthenticationWhoseTokenServiceIsUnreachableReportsStatusThree)
{
    // Only the token is there, without a sign-in and thus without a timer, so reauthentication has
    // to start with a full sign-in.
    ASSERT_TRUE(RefreshTokenProvider().saveRefreshToken(secret("R1")));
    // The API-status document routes the token service to a port nobody listens on.
    const testing_support::RefusingPort refusing;
    const std::uint16_t refusedPort = refusing.port();
    const std::string host = "127.0.0.1:" + std::to_string(backend.server.port());
    // The status request and the user service stay on the backend, so the API is reported online
    // and only the token request meets the refused port.
    backend.setDefault(Kind::ApiStatus,
                       jsonAnswer(200, R"({"status": "online", "end_points": {"api-status": ")" + host +
                                           R"(", "users": ")" + host + R"(", "auth": "127.0.0.1:)" +
                                           std::to_string(refusedPort) + R"("}})"));
    QSignalSpy statuses(authenticator.get(), &Authenticator::apiStatusChecked);
    QSignalSpy spy(authenticator.get(), &Authenticator::signInFinished);
    EXPECT_TRUE(authenticator->authenticateCurrentUser());
    ASSERT_TRUE(pumpUntil(*authenticator, [&] { return spy.count() == 1; }));
    ASSERT_EQ(statuses.count(), 1);
    EXPECT_EQ(statuses.at(0).at(0).value<ApiStatus>(), ApiStatus::Online);
    const SignIn signIn = signIns(spy).at(0);
    EXPECT_EQ(signIn.method, AuthenticationMethod::CurrentUser);
    // Status 3 sets an unreachable token service apart from the status 1 reported when the API
    // answers 503. The stored token is kept for another try.
    EXPECT_EQ(signIn.result.status, 3);
    EXPECT_EQ(persistedToken(), secret("R1"));
}

TEST_F(AuthenticatorTest, TheTimerTakesThreeQuartersAndExternalRefreshesAreQueuedBehindTheRunningOperation)
{
    // Fractions are dropped, so 7 gives 5 (21 / 4) and 1 gives 0, and a negative lifetime counts
    // as 0. The largest value would overflow if it were multiplied by 3 before the division, so
    // the calculation must avoid that product.
    const struct {
        std::int64_t expiresIn;
        std::int64_t seconds;
    } table[] = {
        {3600, 2700}, {1, 0}, {0, 0}, {4, 3}, {7, 5}, {-5, 0},
        {std::numeric_limits<std::int64_t>::max(), 6917529027641081855},
    };
    for (const auto& entry : table) {
        EXPECT_EQ(Authenticator::timerSeconds(entry.expiresIn), entry.seconds) << entry.expiresIn;
    }

    // A result built from a status alone, here 1, is a failed refresh and queues no timer update.
    authenticator->handleAccessTokenRefreshedExternally(RefreshAccessTokenResult(1));
    EXPECT_EQ(authenticator->executor().pendingOperationCount() + authenticator->executor().runningOperationCount(), 0u);

    authenticator->handleAccessTokenRefreshedExternally(
        RefreshAccessTokenResult("a", "r", 42, 3600, Optional<std::string>(), 0));
    // The timer appears only after pumping, because the update runs as an operation on the
    // executor. That keeps it from changing in the middle of a running one.
    ASSERT_TRUE(pumpUntil(*authenticator, [&] { return authenticator->accessTokenTimer().hasValue(); }));
    EXPECT_EQ(authenticator->accessTokenTimer()->duration(), 2700s);
    EXPECT_TRUE(capture.contains("Resetting accessTokenTimer to new expiration: 2700 seconds."));

    // A lifetime already past leaves the timer elapsed, so the owner's next tick refreshes.
    authenticator->handleAccessTokenRefreshedExternally(
        RefreshAccessTokenResult("a", "r", 42, -5, Optional<std::string>(), 0));
    ASSERT_TRUE(pumpUntil(*authenticator, [&] { return authenticator->accessTokenTimer()->isElapsed(); }));
    authenticator->disarmAccessTokenTimer();
    EXPECT_FALSE(authenticator->accessTokenTimer().hasValue());
}

TEST(AuthenticatorParts, TheCredentialsFunctionAndTheProviderAreRequired)
{
    testing_support::HttpsTestServer server;
    holvex::scheduling::SleepController sleepController;
    auto manager = makeManager(sleepController, server.clientContext());
    // Returns the constructor's error message, or "constructed" when it throws nothing, so that
    // each case is a single comparison.
    const auto message = [&](Authenticator::ClearUserCredentials clear,
                             std::unique_ptr<holvex::authentication::RefreshTokenProviderInterface> provider) {
        try {
            Authenticator authenticator(*manager, std::move(clear), std::move(provider));
        } catch (const holvex::error_handling::TracedError& error) {
            return error.message();
        }
        return std::string("constructed");
    };
    // Both arguments are missing, and the message names the functor: it is checked before the
    // provider.
    EXPECT_EQ(message(nullptr, nullptr), "'Clear user credentials' functor cannot be null!");
    EXPECT_EQ(message([] {}, nullptr), "Refresh token provider cannot be null!");
    EXPECT_EQ(message([] {}, std::make_unique<RefreshTokenProvider>()), "constructed");
}

// Run by ASecondProcessSignsInWithThePersistedTokenAfterAnOnlineApiStatus in a process of its own,
// on the same machine root, against the parent's backend.
TEST(AuthenticatorChild, DISABLED_SignsInWithThePersistedToken)
{
    const char* port = std::getenv("ORV_TEST_BACKEND_PORT");
    const char* trustStore = std::getenv("ORV_TEST_TRUST_STORE");
    // The variables are missing when someone runs the disabled tests by hand. Stopping here avoids
    // building a string from a null pointer below.
    ASSERT_TRUE(port != nullptr && trustStore != nullptr);
    // This process has none of the parent's configuration, so it must be pointed at the parent's
    // backend before the manager and the authenticator are used.
    ConfigurationProvider::applyRemoteConfiguration(
        holvex::json::parseObject("{" + connectivity_test::endPointsMember("127.0.0.1:" + std::string(port)) + "}"));
    holvex::scheduling::SleepController sleepController;
    auto manager = makeManager(sleepController, testing_support::HttpsTestServer::clientContext(trustStore));
    // No clock is passed, so the constructor's default applies; the child never depends on a timer
    // running out.
    Authenticator authenticator(*manager, [] {}, std::make_unique<RefreshTokenProvider>());
    QSignalSpy spy(&authenticator, &Authenticator::signInFinished);
    authenticator.signInWithPersistedRefreshToken();
    ASSERT_TRUE(pumpUntil(authenticator, [&] { return spy.count() == 1; }));
    const SignIn signIn = signIns(spy).at(0);
    // The parent searches its captured output for this exact text, so the wording, the spacing and
    // the closing newline must change in both places together.
    std::cout << "signInFinished method=" << static_cast<int>(signIn.method) << " status=" << signIn.result.status
              << " user=" << signIn.result.username << std::endl;
}

} // namespace
