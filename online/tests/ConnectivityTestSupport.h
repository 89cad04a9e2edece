#pragma once
// Shared by the connectivity and sign-in tests: a real HTTP client to a loopback HTTPS server
// behind the authenticated sending interface, the remote configuration pointed at that server, and
// clocks that tests move.

#include "foundation/time/Clock.h"
#include "online/AuthenticatedRequestSender.h"
#include "online/ThreadedHttpClient.h"
#include "environment/ConfigurationProvider.h"
#include "foundation/json/Json.h"
#include "testing/HttpsTestServer.h"
#include "testing/ManualClock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace connectivity_test {

/// A threaded HTTP client trusting the server's authority, that reports the authentication state a
/// test sets and remembers the authorisation kind of the last request handed over.
class LoopbackSender : public holvex::http::AuthenticatedRequestSender {
public:
    explicit LoopbackSender(const testing_support::HttpsTestServer& server)
        : settings_{server.clientContext()},
          client_(holvex::fundamentals::steadyClock(), {}, holvex::fundamentals::Optional<std::uint32_t>(), 1, 1, 1, 0,
                  {}, settings_)
    {
    }

    void sendRequest(const holvex::http::HttpRequest& request,
                     std::shared_ptr<holvex::http::ResponseListener> listener) override
    {
        lastAuthorisation = request.authorisationKind;
        client_.sendRequest(request, std::move(listener));
    }
    void sendRequestAfter(Duration delay, const holvex::http::HttpRequest& request,
                          std::shared_ptr<holvex::http::ResponseListener> listener) override
    {
        client_.sendRequestAfter(delay, request, std::move(listener));
    }
    void sendRequestAt(TimePoint timePoint, const holvex::http::HttpRequest& request,
                       std::shared_ptr<holvex::http::ResponseListener> listener) override
    {
        client_.sendRequestAt(timePoint, request, std::move(listener));
    }
    void shutdown() override { client_.shutdown(); }
    void addDefaultHeadersProvider(holvex::http::DefaultHeadersProvider provider) override
    {
        client_.addDefaultHeadersProvider(std::move(provider));
    }
    bool isAuthenticated() const override { return authenticated; }
    bool isAccessTokenValid() const override { return authenticated; }
    std::string refreshToken() const override { return {}; }
    std::string accessToken() const override { return {}; }
    holvex::http::TokenState tokenState() const override
    {
        return authenticated ? holvex::http::TokenState::Valid : holvex::http::TokenState::NotAvailable;
    }
    holvex::fundamentals::UserIdType userId() const override { return 0; }
    holvex::fundamentals::Optional<std::string> sessionId() const override { return {}; }

    std::atomic<bool> authenticated{false};
    std::atomic<holvex::http::AuthorisationKind> lastAuthorisation{holvex::http::AuthorisationKind::TokenParameter};

private:
    holvex::http::internals::SessionPoolSettings settings_;
    holvex::http::ThreadedHttpClient client_;
};

/// The "end_points" member that routes the token, user-information and API-status services to the
/// host ("127.0.0.1:<port>").
std::string endPointsMember(const std::string& host);

/// The same for the server.
inline std::string endPointsMember(const testing_support::HttpsTestServer& server)
{
    return endPointsMember("127.0.0.1:" + std::to_string(server.port()));
}

/// Installs a remote configuration that routes the services to the server.
inline void pointAtServer(const testing_support::HttpsTestServer& server)
{
    holvex::configuration::ConfigurationProvider::applyRemoteConfiguration(
        holvex::json::parseObject("{" + endPointsMember(server) + "}"));
}

/// Plays the backend's token service (the code exchange and the refresh grant on "/token"), its
/// user-information service ("/users/<id>") and its API-status service on one loopback server.
/// Each kind of request gets its queued answers in order, then its default answer.
class FakeBackend {
public:
    enum class Kind { Exchange, Refresh, UserInfo, ApiStatus, Other };

    FakeBackend();

    /// Installs a remote configuration that routes the services to the server.
    void route() const;
    /// An API-status document that keeps the routing, with the given "status" text.
    std::string statusDocument(const std::string& status) const;

    void enqueue(Kind kind, testing_support::ScriptedResponse response);
    void setDefault(Kind kind, testing_support::ScriptedResponse response);
    std::vector<testing_support::RecordedRequest> requests(Kind kind) const;
    /// The kinds of every request, in arrival order.
    std::vector<Kind> order() const;

private:
    testing_support::ScriptedResponse answer(const testing_support::RecordedRequest& request);

    mutable std::mutex mutex_;
    std::map<Kind, std::deque<testing_support::ScriptedResponse>> queued_;
    std::map<Kind, testing_support::ScriptedResponse> defaults_;
    std::vector<std::pair<Kind, testing_support::RecordedRequest>> seen_;

public:
    // Last, so that it stops answering before the answers go.
    testing_support::HttpsTestServer server;
};

/// A JSON answer.
testing_support::ScriptedResponse jsonAnswer(int status, const std::string& body);
/// The code exchange's answer: user 42, one hour, session "session-1".
std::string exchangeBody(const std::string& accessToken, const std::string& refreshToken, std::int64_t expiresIn = 3600);
/// The refresh grant's answer: user "42" as text, session "session-1".
std::string refreshBody(const std::string& accessToken, const std::string& refreshToken, std::int64_t expiresIn = 3600);
/// User information with the name and the tags.
std::string userBody(const std::string& username, const std::vector<std::string>& tags = {});

using testing_support::ManualClock;

/// Makes the user with the SID the interactive user: console session 1 with their shell in it.
void seedInteractiveUser(const std::string& sid);

using testing_support::RacingClock;

} // namespace connectivity_test
