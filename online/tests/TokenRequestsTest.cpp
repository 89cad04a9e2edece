// The token-service and user-information conversations against a loopback service: the request
// builders, the token fetch's answers by status and body, the authorization-code exchange and the
// user-information fetch.

#include "online/TokenRequests.h"

#include "environment/ConfigurationProvider.h"
#include "foundation/StringUtils.h"
#include "foundation/TracedError.h"
#include "online/AuthStrategy.h"
#include "online/HttpClientManager.h"
#include "online/HttpErrors.h"
#include "online/OAuthCredentials.h"
#include "online/ThreadedHttpClient.h"
#include "online/tests/AuthTestSupport.h"
#include "testing/Deflate.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"
#include "testing/ShortDeadlines.h"

#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using auth_test::signedIn;
using auth_test::tokenText;
using holvex::authentication::internals::AuthorizationCodeAuthStrategy;
using holvex::fundamentals::AbortSignal;
using holvex::fundamentals::Optional;
using holvex::http::AuthorisationKind;
using holvex::http::HttpRequest;
using holvex::http::RefreshAccessTokenResult;
using holvex::http::RequestPriority;
using holvex::http::ServiceEndpoint;
using holvex::http::SignInResult;
using holvex::http::ThreadedHttpClient;
using testing_support::HttpsTestServer;
using testing_support::LogCapture;
using testing_support::ScriptedResponse;
using namespace std::chrono_literals;

ScriptedResponse json(int status, std::string body)
{
    return ScriptedResponse{status, "", {{"Content-Type", "application/json"}}, std::move(body)};
}

/// The resource the builder makes, in the order written.
std::string exchangeResource(const std::string& encodedCode)
{
    const auto& credentials = holvex::http::signInClientCredentials();
    return fmt::format("token?client_id={}&client_secret={}&grant_type=authorization_code&code={}&redirect_uri="
                       "https%3A%2F%2Fembed.example%2Fon_login_success%3Forigin%3Dclient",
                       credentials.clientId, credentials.clientSecret, encodedCode);
}

/// The same request as it reaches the server: the client sends the query in key order.
std::string sentExchangeUri(const std::string& encodedCode, const std::string& sessionId = "")
{
    const auto& credentials = holvex::http::signInClientCredentials();
    return fmt::format("/token?client_id={}&client_secret={}&code={}&grant_type=authorization_code&redirect_uri="
                       "https%3A%2F%2Fembed.example%2Fon_login_success%3Forigin%3Dclient{}",
                       credentials.clientId, credentials.clientSecret, encodedCode,
                       sessionId.empty() ? "" : "&session_id=" + sessionId);
}

/// The warning and error lines, level-tagged.
std::vector<std::string> problemLines(const LogCapture& capture)
{
    std::vector<std::string> lines;
    for (const auto& line : testing_support::levelTaggedLines(capture)) {
        if (line.rfind("W: ", 0) == 0 || line.rfind("E: ", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(TokenRequestBuildersTest, BuildTheExchangeRefreshAndUserInformationRequests)
{
    HttpsTestServer server;
    auth_test::routeEndpointsTo(server);

    const HttpRequest exchange = holvex::http::createAuthorizationCodeExchangeRequest("c0de", {});
    EXPECT_EQ(exchange.resource, exchangeResource("c0de"));
    EXPECT_EQ(exchange.method, holvex::http::HttpMethod::Get);
    EXPECT_EQ(exchange.scheme, ServiceEndpoint::Scheme::Https);
    EXPECT_EQ(exchange.host, "127.0.0.1");
    EXPECT_EQ(exchange.port, server.port());
    EXPECT_EQ(exchange.priority, RequestPriority::SignIn);
    EXPECT_EQ(exchange.authorisationKind, AuthorisationKind::None);
    EXPECT_EQ(exchange.timeout, 20);
    EXPECT_FALSE(exchange.useETagCache);
    EXPECT_TRUE(exchange.parameters.empty());

    // Values inside the resource are encoded once, so "&" cannot start a parameter of its own.
    const HttpRequest withSession =
        holvex::http::createAuthorizationCodeExchangeRequest("a b&c=%", std::string("s/1&x"));
    EXPECT_EQ(withSession.resource, exchangeResource("a%20b%26c%3D%25") + "&session_id=s%2F1%26x");

    const HttpRequest refresh = holvex::http::createRefreshTokenRequest("r&t", "123", "sec", std::string("s1"));
    EXPECT_EQ(refresh.resource, "token");
    EXPECT_EQ(refresh.header("Accept"), "application/json");
    EXPECT_EQ(refresh.header("Content-Type"), "application/json");
    EXPECT_EQ(refresh.timeout, 10);
    EXPECT_EQ(refresh.priority, RequestPriority::SignIn);
    EXPECT_EQ(refresh.parameters,
              (holvex::http::ParameterMap{{"client_id", "123"}, {"client_secret", "sec"},
                                          {"grant_type", "refresh_token"}, {"refresh_token", "r&t"},
                                          {"session_id", "s1"}}));
    EXPECT_EQ(holvex::http::createRefreshTokenRequest("r", "1", "2", {}).parameters.count("session_id"), 0u);

    const HttpRequest user = holvex::http::createUserInfoRequest(18446744073709551615ull);
    EXPECT_EQ(user.resource, "users/18446744073709551615");
    EXPECT_EQ(user.authorisationKind, AuthorisationKind::BearerHeader);
    EXPECT_TRUE(user.useETagCache);
    EXPECT_EQ(user.port, server.port());
}

TEST(TokenRequestBuildersTest, TargetsTheEndpointsPortOr443)
{
    struct Case {
        std::string endpoint;
        std::string host;
        std::uint16_t port;
    };
    for (const Case& row : std::vector<Case>{{"auth.example", "auth.example", 443},
                                             {"127.0.0.1:8443", "127.0.0.1", 8443},
                                             {"[::1]:9000", "::1", 9000},
                                             {"[::1]", "::1", 443},
                                             {"::1", "::1", 443},
                                             {"h:65535", "h", 65535}}) {
        HttpRequest request(AuthorisationKind::None, RequestPriority::Regular);
        holvex::http::targetEndpoint(request, row.endpoint);
        EXPECT_EQ(request.host, row.host) << row.endpoint;
        EXPECT_EQ(request.port, row.port) << row.endpoint;
        EXPECT_EQ(request.scheme, ServiceEndpoint::Scheme::Https);
    }
    for (const std::string endpoint : {"h:", "h:0", "h:65536", "h:99999999999", "h:44x", "h:-1", "[::1]:", "[::1", "[::1]9000"}) {
        HttpRequest request(AuthorisationKind::None, RequestPriority::Regular);
        EXPECT_THROW(holvex::http::targetEndpoint(request, endpoint), holvex::http::UriError) << endpoint;
    }
}

// An endpoint override naming an IPv6 address in brackets, as a host and port of the endpoint table
// are written, reaches the service on that address.
TEST(TokenServiceOverIpv6, ABracketedAddressOverrideReachesTheService)
{
    const testing_support::TestCertificateAuthority authority;
    std::unique_ptr<HttpsTestServer> server;
    try {
        server = std::make_unique<HttpsTestServer>(authority, authority.issueNamedCertificate({"loopback", {}, {"::1"}}),
                                                   "::1");
    } catch (const Poco::Exception&) {
        GTEST_SKIP() << "no IPv6 loopback on this host";
    }
    auth_test::routeEndpointsTo(*server);
    server->enqueue(json(200, R"({"access_token":"a1","refresh_token":"r1","expires_in":60,"user_id":"5","session_id":"s"})"));
    holvex::fundamentals::StdChronoClock steady;
    ThreadedHttpClient client{steady, {}, Optional<std::uint32_t>(), 1, 1, 1, 0, {}, {server->clientContext()}};
    const RefreshAccessTokenResult result =
        holvex::http::fetchAccessToken(client, "r0", "12345678901234567", "feed", {});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.accessToken, "a1");
    ASSERT_EQ(server->requestCount(), 1u);
    EXPECT_EQ(server->requests()[0].header("Host"), fmt::format("[::1]:{}", server->port()));
}

struct TokenServiceTest : ::testing::Test {
    TokenServiceTest() { auth_test::routeEndpointsTo(server); }

    HttpsTestServer server;
    holvex::fundamentals::StdChronoClock steady;
    ThreadedHttpClient client{steady, {}, Optional<std::uint32_t>(), 1, 1, 1, 0, {}, {server.clientContext()}};
};

TEST_F(TokenServiceTest, FetchAccessTokenReportsEachAnswerByStatus)
{
    const std::string access = tokenText("A");
    const std::string refresh = tokenText("R");
    const std::string complete = fmt::format(
        R"({{"access_token":"{}","refresh_token":"{}","expires_in":3600,"user_id":"1,234,567","session_id":"s9"}})",
        access, refresh);
    const std::string maskedError = R"({"error":"invalid_grant","refresh_token":")" +
                                    holvex::fundamentals::abbreviate(refresh) + R"("})";
    const std::string errorBody = R"({"error":"invalid_grant","refresh_token":")" + refresh + R"("})";
    struct Case {
        std::string name;
        ScriptedResponse answer;
        bool refused;
        int status;
        std::string logLine;
        holvex::fundamentals::UserIdType userId;
    };
    const std::vector<Case> cases{
        {"400", json(400, errorBody), false, 1, "E: Http bad request occurred. Response: " + maskedError, 0},
        {"401 error", json(401, errorBody), false, 2, "E: Error received! Response: " + maskedError, 0},
        {"403 error", json(403, errorBody), false, 3, "E: Error received! Response: " + maskedError, 0},
        {"200 error_description", json(200, R"({"error_description":"gone"})"), false, 2,
         R"(E: Error received! Response: {"error_description":"gone"})", 0},
        {"no session id",
         json(200, fmt::format(R"({{"access_token":"{}","refresh_token":"x","expires_in":1,"user_id":5}})", access)),
         false, 2,
         fmt::format(R"(W: Unable to fetch token from auth response. Response: {{"access_token":"{}",)"
                     R"("refresh_token":"...","expires_in":1,"user_id":5}})",
                     holvex::fundamentals::abbreviate(access)),
         0},
        {"user id with thousands separators", json(200, complete), false, 0,
         "D: Successfully fetched and parsed access token.", 1234567},
        {"user id as a number",
         json(200, R"({"access_token":"a1","refresh_token":"r1","expires_in":60,"user_id":98765,"session_id":"s"})"),
         false, 0, "D: Successfully fetched and parsed access token.", 98765},
        {"user id not a number",
         json(200, R"({"access_token":"a1","refresh_token":"r1","expires_in":60,"user_id":"12a","session_id":"s"})"),
         false, 2, "", 0},
        {"user id beyond the range",
         json(200, R"({"access_token":"a1","refresh_token":"r1","expires_in":60,"user_id":"9,223,372,036,854,775,808",)"
                   R"("session_id":"s"})"),
         false, 2, "", 0},
        {"largest user id",
         json(200, R"({"access_token":"a1","refresh_token":"r1","expires_in":60,"user_id":"9223372036854775807",)"
                   R"("session_id":"s"})"),
         false, 0, "", 9223372036854775807ull},
        {"negative user id",
         json(200, R"({"access_token":"a1","refresh_token":"r1","expires_in":60,"user_id":-3,"session_id":"s"})"),
         false, 2, "", 0},
        {"access token with a line break",
         json(200, R"({"access_token":"a1\r\nX-Forged: 1","refresh_token":"r1","expires_in":60,"user_id":"5",)"
                   R"("session_id":"s"})"),
         false, 2, "W: The token service gave a malformed token of 15 bytes; the reply is not used.", 0},
        {"refresh token with a NUL",
         json(200, R"({"access_token":"a1","refresh_token":"r\u00001","expires_in":60,"user_id":"5","session_id":"s"})"),
         false, 2, "W: The token service gave a malformed token of 3 bytes; the reply is not used.", 0},
        {"access token of more than 64 KiB",
         json(200, R"({"access_token":")" + std::string(65537, 'a') +
                       R"(","refresh_token":"r1","expires_in":60,"user_id":"5","session_id":"s"})"),
         false, 2, "W: The token service gave a malformed token of 65537 bytes; the reply is not used.", 0},
        {"not JSON", ScriptedResponse{200, "", {}, "<html>\nbusy</html>"}, false, 2,
         "E: Could not parse the response! Response: <html>\\nbusy</html>", 0},
        // A service that answers as a form (as OAuth services may without an Accept header) still
        // has its tokens shortened in the line that quotes the answer.
        {"form answer",
         ScriptedResponse{200, "", {}, "access_token=" + access + "&refresh_token=" + refresh + "&expires_in=3600"},
         false, 2,
         "E: Could not parse the response! Response: access_token=" + holvex::fundamentals::abbreviate(access) +
             "&refresh_token=" + holvex::fundamentals::abbreviate(refresh) + "&expires_in=3600",
         0},
        {"refused port", {}, true, 4, "W: Unable to fetch token from auth response", 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.refused) {
            auth_test::routeEndpointsToRefusedPort();
        } else {
            auth_test::routeEndpointsTo(server);
            server.enqueue(row.answer);
        }
        LogCapture capture;
        const RefreshAccessTokenResult result =
            holvex::http::fetchAccessToken(client, refresh, "12345678901234567", "feed", std::string("s0"));
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.userId, row.userId);
        const auto lines = testing_support::levelTaggedLines(capture);
        if (!row.logLine.empty()) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), row.logLine), lines.end()) << capture.dump();
        }
        EXPECT_FALSE(capture.contains(refresh)) << capture.dump();
        if (row.status == 0) {
            EXPECT_FALSE(result.accessToken.empty());
            EXPECT_FALSE(result.refreshToken.empty());
            EXPECT_TRUE(result.sessionId.hasValue());
        } else {
            EXPECT_EQ(result.accessToken, "");
            EXPECT_EQ(result.refreshToken, "");
            EXPECT_FALSE(result.sessionId.hasValue());
        }
    }
    auth_test::routeEndpointsTo(server);
    server.clearRequests();
    server.enqueue(json(200, complete));
    const RefreshAccessTokenResult result =
        holvex::http::fetchAccessToken(client, refresh, "12345678901234567", "feed", {});
    EXPECT_EQ(result.accessToken, access);
    EXPECT_EQ(result.refreshToken, refresh);
    EXPECT_EQ(result.expiresIn, 3600);
    EXPECT_EQ(result.sessionId.value(), "s9");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].uri, "/token?client_id=12345678901234567&client_secret=feed&grant_type="
                                        "refresh_token&refresh_token=" + refresh);
}

// A token answer is held to the size of one, counted as decoded: an answer of a few kilobytes
// compressed twice, which would inflate to 130 MiB, ends at that size and signs nobody in.
TEST_F(TokenServiceTest, ACompressedAnswerIsHeldToTheSizeOfATokenAnswer)
{
    const std::string compressed = testing_support::doublyGzippedZeros(130);
    EXPECT_LT(compressed.size(), 10000u);
    server.enqueue(ScriptedResponse{200, "", {{"Content-Encoding", "gzip, gzip"}}, compressed});
    LogCapture capture;
    const RefreshAccessTokenResult result =
        holvex::http::fetchAccessToken(client, "r0", "12345678901234567", "feed", {});
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.accessToken, "");
    EXPECT_TRUE(capture.contains("received response of size more than 262144 for request")) << capture.dump();
}

TEST_F(TokenServiceTest, ATokenLifetimeIsHeldBetweenAMinuteAndADayAndANegativeOneRefused)
{
    struct Case {
        std::int64_t expiresIn;
        int status;
        std::int64_t used;
        std::string warning;
    };
    const std::vector<Case> cases{
        {0, 0, 60, "W: The token service gave a token lifetime of 0 seconds; using 60 seconds."},
        {59, 0, 60, "W: The token service gave a token lifetime of 59 seconds; using 60 seconds."},
        {60, 0, 60, ""},
        {3600, 0, 3600, ""},
        {86400, 0, 86400, ""},
        {86401, 0, 86400, "W: The token service gave a token lifetime of 86401 seconds; using 86400 seconds."},
        // Added to the current time, this would saturate into a token that never expires.
        {9223372036854775807, 0, 86400,
         "W: The token service gave a token lifetime of 9223372036854775807 seconds; using 86400 seconds."},
        {-5, 2, 0, "W: The token service gave a negative token lifetime (-5 seconds); the reply is not used."},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.expiresIn);
        server.enqueue(json(200, fmt::format(R"({{"access_token":"a1","refresh_token":"r1","expires_in":{},)"
                                             R"("user_id":"5","session_id":"s"}})",
                                             row.expiresIn)));
        LogCapture capture;
        const RefreshAccessTokenResult result =
            holvex::http::fetchAccessToken(client, "r0", "12345678901234567", "feed", {});
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.expiresIn, row.used);
        const auto warnings = testing_support::linesAt(capture, Poco::Message::PRIO_WARNING);
        if (row.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << capture.dump();
        } else {
            const auto lines = testing_support::levelTaggedLines(capture);
            EXPECT_NE(std::find(lines.begin(), lines.end(), row.warning), lines.end()) << capture.dump();
        }
    }
}

struct SignInTest : TokenServiceTest {
    std::unique_ptr<holvex::http::HttpClientManager> makeManager()
    {
        holvex::http::HttpClientManagerSettings settings;
        settings.pool.tlsContext = server.clientContext();
        return std::make_unique<holvex::http::HttpClientManager>(sleepController, Optional<std::uint32_t>(),
                                                                 Optional<std::string>(), Optional<std::string>(),
                                                                 std::move(settings));
    }

    holvex::scheduling::SleepController sleepController;
    AbortSignal abortSignal;
};

TEST_F(SignInTest, ATokenServiceThatHoldsTheSignInIsCutAtTheDeadline)
{
    // The exchange waits twenty seconds for an answer; the deadline ends it long before.
    const testing_support::ShortRequestDeadlines deadlines(300ms);
    testing_support::LogCapture capture;
    auto manager = makeManager();
    // The failure's report reads the stack's symbols; the first report of the process loads them
    // all, which takes seconds on a loaded machine and is not what is timed here.
    static_cast<void>(holvex::error_handling::TracedError("symbols loaded").what());
    server.holdResponses();
    auto strategy = std::make_shared<AuthorizationCodeAuthStrategy>(*manager, "code 1");
    const auto start = std::chrono::steady_clock::now();
    const SignInResult result = strategy->authenticate(abortSignal);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(result.status, 0);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    // The request's thread tells the deadline as it breaks the connection; on a loaded machine the
    // call may have given up waiting for that report (a moment past the deadline) before it came.
    EXPECT_TRUE(testing_support::waitUntil([&] { return capture.contains("The request's deadline of 300 ms passed"); },
                                           5s))
        << capture.dump();
    server.releaseResponses();
}

TEST_F(SignInTest, TheCodeExchangeSignsInOnlyWithACompleteAnswer)
{
    auto manager = makeManager();
    const std::string complete = R"({"access_token":"a1","token_type":"bearer","refresh_token":"r1",)"
                                 R"("user_id":77,"expires_in":3600,"session_id":"s-new"})";
    server.enqueue(json(200, complete));
    auto strategy = std::make_shared<AuthorizationCodeAuthStrategy>(*manager, "code 1");
    SignInResult result = strategy->authenticate(abortSignal);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.accessToken, "a1");
    EXPECT_EQ(result.tokenType, "bearer");
    EXPECT_EQ(result.refreshToken, "r1");
    EXPECT_EQ(result.userId, 77u);
    EXPECT_EQ(result.expiresIn, 3600);
    EXPECT_EQ(result.sessionId.value(), "s-new");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].uri, sentExchangeUri("code%201"));

    // The manager's session id goes with the next exchange.
    manager->setAsAuthenticated(signedIn("A", "R"));
    struct Case {
        std::string name;
        ScriptedResponse answer;
        std::vector<std::string> logLines;
    };
    const std::vector<Case> cases{
        {"missing session id",
         json(200, R"({"access_token":"a1","token_type":"bearer","refresh_token":"r1","user_id":77,"expires_in":1})"),
         {"E: Error getting session_id from authorization code exchange request."}},
        {"empty object", json(201, "{}"),
         {"E: Error getting access_token from authorization code exchange request.",
          "E: Error getting token_type from authorization code exchange request.",
          "E: Error getting refresh_token from authorization code exchange request.",
          "E: Error getting user_id token from authorization code exchange request.",
          "E: Error getting expires_in token from authorization code exchange request.",
          "E: Error getting session_id from authorization code exchange request."}},
        {"not JSON", ScriptedResponse{200, "", {}, "welcome"},
         {"E: Reading generic JSON buffer failed. Buffer: welcome Exception: JSON Exception (unexpected byte 'w' in "
          "value), code=0",
          "E: Error parsing the authorization code exchange response."}},
        {"negative lifetime",
         json(200, R"({"access_token":"a1","token_type":"bearer","refresh_token":"r1","user_id":77,"expires_in":-5,)"
                   R"("session_id":"s"})"),
         {"W: The token service gave a negative token lifetime (-5 seconds); the reply is not used."}},
        {"token with a line break",
         json(200, R"({"access_token":"a1\nforged","token_type":"bearer","refresh_token":"r1","user_id":77,)"
                   R"("expires_in":3600,"session_id":"s"})"),
         {"W: The token service gave a malformed token of 9 bytes; the reply is not used."}},
        {"error status", json(500, R"({"code":"secret-code-value"})"),
         {"W: Error '500' during exchange token request: {\"code\":\"" +
          holvex::fundamentals::abbreviate("secret-code-value") + "\"}"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        server.clearRequests();
        server.enqueue(row.answer);
        LogCapture capture;
        const SignInResult failed = AuthorizationCodeAuthStrategy(*manager, "c").authenticate(abortSignal);
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(problemLines(capture), row.logLines);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].uri, sentExchangeUri("c", "session-1"));
    }
}

TEST_F(SignInTest, UserInformationFillsTheResultOrSaysWhyNot)
{
    auto manager = makeManager();
    manager->setAsAuthenticated(signedIn("A", "R"));
    struct Case {
        std::string name;
        ScriptedResponse answer;
        bool succeeds;
        std::string logLine;
        SignInResult expected;
    };
    const auto filled = [](std::string username, std::string avatar, std::string email, bool hidden, bool gaea) {
        SignInResult result;
        result.username = std::move(username);
        result.avatar = std::move(avatar);
        result.email = std::move(email);
        result.hiddenEmail = hidden;
        result.gaeaTagged = gaea;
        return result;
    };
    const std::vector<Case> cases{
        {"everything", json(200, R"({"username":"ann","avatar":{"small":"s.png"},"email":"a@x","tags":["gaea"]})"),
         true, "", filled("ann", "{\n  \"small\": \"s.png\"\n}", "a@x", false, true)},
        {"no avatar or e-mail", json(200, R"({"username":"bob","tags":"none"})"), true, "",
         filled("bob", "", "", false, false)},
        {"hidden e-mail", json(200, R"({"username":"cy","tags":["hidden_email","gaea"]})"), false,
         "E: The QUV login flow was not completed and so the account is not enabled.",
         filled("", "", "", true, true)},
        {"no user name", json(200, R"({"avatar":"x"})"), false, "E: Error getting username from user info.",
         filled("", "", "", false, false)},
        {"not JSON", json(404, "missing"), false, "E: Error while de-serializing user info.",
         filled("", "", "", false, false)},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        server.clearRequests();
        server.enqueue(row.answer);
        LogCapture capture;
        SignInResult result;
        result.userId = 42;
        result.gaeaTagged = true;
        result.accessToken = "kept";
        EXPECT_EQ(holvex::http::fetchUserInfo(result, *manager, abortSignal), row.succeeds);
        EXPECT_EQ(result.status, row.succeeds ? 0 : 1);
        EXPECT_EQ(result.username, row.expected.username);
        EXPECT_EQ(result.avatar, row.expected.avatar);
        EXPECT_EQ(result.email, row.expected.email);
        EXPECT_EQ(result.hiddenEmail, row.expected.hiddenEmail);
        EXPECT_EQ(result.gaeaTagged, row.expected.gaeaTagged);
        EXPECT_EQ(result.accessToken, "kept");
        const auto lines = problemLines(capture);
        if (row.logLine.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), row.logLine);
        }
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].uri, "/users/42");
        EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer " + tokenText("A"));
    }
}

} // namespace
