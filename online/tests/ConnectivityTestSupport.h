#pragma once
// Shared by the connectivity and sign-in tests: a real HTTP client to a loopback HTTPS server
// behind the authenticated sending interface, the remote configuration pointed at that server, and
// clocks that tests move.

#include "foundation/Clock.h"
#include "online/PendingAuthenticatedSender.h"
#include "online/ThreadedHttpClient.h"
#include "online/environment/ConfigurationProvider.h"
#include "foundation/Json.h"
#include "testing/HttpsTestServer.h"

#include <atomic>
#include <chrono>
#include <string>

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
    holvex::fundamentals::UserIdType userId() const override { return 0; }
    holvex::fundamentals::Optional<std::string> sessionId() const override { return {}; }

    std::atomic<bool> authenticated{false};
    std::atomic<holvex::http::AuthorisationKind> lastAuthorisation{holvex::http::AuthorisationKind::TokenParameter};

private:
    holvex::http::internals::SessionPoolSettings settings_;
    holvex::http::ThreadedHttpClient client_;
};

/// The "end_points" member that sends the API-status request to the server.
inline std::string endPointsMember(const testing_support::HttpsTestServer& server)
{
    return R"("end_points": {"api-status": "127.0.0.1:)" + std::to_string(server.port()) + R"("})";
}

/// Installs a remote configuration that points the API-status endpoint at the server.
inline void pointAtServer(const testing_support::HttpsTestServer& server)
{
    holvex::configuration::ConfigurationProvider::applyRemoteConfiguration(
        holvex::json::parseObject("{" + endPointsMember(server) + "}"));
}

/// A steady clock that only the test moves, readable from any thread.
class ManualClock : public holvex::fundamentals::SimpleClock {
public:
    time_point now() const override { return time_point(duration(ticks_.load())); }
    void advance(duration step) { ticks_.fetch_add(step.count()); }

private:
    std::atomic<duration::rep> ticks_{duration(std::chrono::hours(24)).count()};
};

/// A clock that moves on by a fixed step each time it is read, so time-outs of seconds pass in a
/// few polls.
class RacingClock : public holvex::fundamentals::SimpleClock {
public:
    explicit RacingClock(duration step) : step_(step) {}
    time_point now() const override { return time_point(duration(ticks_.fetch_add(step_.count()))); }

private:
    duration step_;
    mutable std::atomic<duration::rep> ticks_{0};
};

} // namespace connectivity_test
