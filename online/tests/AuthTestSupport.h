#pragma once
// Shared by the authentication tests: a loopback service that plays the token service and a
// protected resource, endpoint routing to it, a calendar the test sets, and a listener that records
// the authentication notifications.

#include "logging/LoggingState.h"
#include "online/AuthenticatedRequestSender.h"
#include "testing/HttpsTestServer.h"
#include "testing/Polling.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace auth_test {

using testing_support::waitUntil;

/// A GET of the resource on the server, with the authorisation kind, in the regular group.
holvex::http::HttpRequest requestTo(const testing_support::HttpsTestServer& server,
                                    holvex::http::AuthorisationKind kind, const std::string& resource = "data");

/// 40 characters, so a log line can only show it abbreviated.
std::string tokenText(const std::string& name);

/// Routes the "auth", "users" and "embed" endpoints: auth and users to the server's
/// "127.0.0.1:<port>", embed to "embed.example".
void routeEndpointsTo(const testing_support::HttpsTestServer& server);
/// Routes "auth" and "users" to a loopback port nobody listens on.
void routeEndpointsToRefusedPort();

/// Every log channel the HTTP stack writes, switched on for the fixture's lifetime.
class AllChannelsOn {
public:
    AllChannelsOn();
    ~AllChannelsOn();

private:
    std::vector<holvex::logging::LogChannel> saved_;
};

/// Plays the token service ("/token", refresh grant) and a protected resource (any other path).
/// Each refresh issues the next access token tokenText("B"), tokenText("C") ...; the resource
/// answers 200 "ok" to a valid bearer header or "token" parameter and 401 to anything else.
class TokenService {
public:
    explicit TokenService(testing_support::HttpsTestServer& server);

    /// The access token that the first sign-in hands out; valid until rejected.
    void accept(const std::string& accessToken);
    void reject(const std::string& accessToken);
    /// Every resource request answers 401 whatever it carries.
    void rejectEverything();
    /// The token service waits this long before answering.
    void setRefreshDelay(std::chrono::milliseconds delay);

    int refreshCount() const;
    /// The access token the n-th refresh issued (1-based).
    static std::string issuedToken(int refresh);
    /// The "Authorization" values of the resource requests, in arrival order.
    std::vector<std::string> resourceAuthorizations() const;
    std::vector<testing_support::RecordedRequest> tokenRequests() const;

private:
    /// Shared with the server's handler, which may still run on a server thread after the service
    /// object is gone.
    struct State {
        std::mutex mutex;
        std::set<std::string> valid;
        bool rejectEverything = false;
        std::chrono::milliseconds refreshDelay{0};
        int refreshes = 0;
        std::vector<std::string> authorizations;
        std::vector<testing_support::RecordedRequest> tokenRequests;
    };

    static testing_support::ScriptedResponse answer(State& state, const testing_support::RecordedRequest& request);

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// Records each notification as its name ("onAuthenticated 0", "onAuthenticationLost" ...).
class RecordingAuthListener : public holvex::http::internals::AuthenticationListener {
public:
    void onAuthenticated(const holvex::http::RefreshAccessTokenResult& result) override;
    void onAuthenticationFailed(const holvex::http::RefreshAccessTokenResult& result) override;
    void onAuthenticationLost() override;
    void onAccessTokenRefreshed(const holvex::http::RefreshAccessTokenResult& result) override;
    void onAccessTokenRefreshFailed(const holvex::http::RefreshAccessTokenResult& result) override;
    void onAccessTokenExpired() override;

    std::vector<std::string> events() const;

private:
    void record(std::string event);

    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

/// Calendar seconds the test sets.
struct ManualCalendar {
    std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(1000000);

    std::function<std::int64_t()> clock() const
    {
        auto shared = seconds;
        return [shared] { return shared->load(); };
    }
    void set(std::int64_t value) const { seconds->store(value); }
};

/// A sign-in result with the tokens of the names, user 42 and session "session-1".
holvex::http::RefreshAccessTokenResult signedIn(const std::string& accessName, const std::string& refreshName,
                                                std::int64_t expiresIn = 3600);

} // namespace auth_test
