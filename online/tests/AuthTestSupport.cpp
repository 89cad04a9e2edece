// The authentication tests' loopback token service and recorders (online/tests/AuthTestSupport.h).

#include "online/tests/AuthTestSupport.h"

#include "logging/LoggingState.h"
#include "online/Url.h"
#include "environment/ConfigurationProvider.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/ServerSocket.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace auth_test {

using testing_support::RecordedRequest;
using testing_support::ScriptedResponse;

namespace {

void routeAuthAndUsers(const std::string& host)
{
    Poco::JSON::Object endpoints;
    endpoints.set("auth", host);
    endpoints.set("users", host);
    endpoints.set("embed", "embed.example");
    Poco::JSON::Object document;
    document.set("end_points", endpoints);
    holvex::configuration::ConfigurationProvider::applyRemoteConfiguration(document);
}

} // namespace

holvex::http::HttpRequest requestTo(const testing_support::HttpsTestServer& server,
                                    holvex::http::AuthorisationKind kind, const std::string& resource)
{
    holvex::http::HttpRequest made(kind, holvex::http::RequestPriority::Regular);
    made.method = holvex::http::HttpMethod::Get;
    made.scheme = holvex::http::ServiceEndpoint::Scheme::Https;
    made.host = server.host();
    made.port = server.port();
    made.resource = resource;
    return made;
}

std::string tokenText(const std::string& name)
{
    std::string text = "token-" + name + "-";
    while (text.size() < 40) {
        text += static_cast<char>('a' + text.size() % 26);
    }
    return text;
}

void routeEndpointsTo(const testing_support::HttpsTestServer& server)
{
    // An IPv6 address is bracketed, so that its colons are not taken for the port's.
    const bool ipv6 = server.host().find(':') != std::string::npos;
    routeAuthAndUsers(ipv6 ? fmt::format("[{}]:{}", server.host(), server.port())
                           : fmt::format("{}:{}", server.host(), server.port()));
}

void routeEndpointsToRefusedPort()
{
    std::uint16_t port;
    {
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
        port = socket.address().port();
    }
    routeAuthAndUsers(fmt::format("127.0.0.1:{}", port));
}

AllChannelsOn::AllChannelsOn() : saved_(holvex::logging::loggingState().channels)
{
    auto& channels = holvex::logging::loggingState().channels;
    for (const char* name :
         {"HttpTraffic", "Security", "MultiCdn", "OperationExecutor", "ConfigurationFile", "Endpoints", "Intervals"}) {
        channels.push_back(holvex::logging::LogChannel{8, name});
    }
}

AllChannelsOn::~AllChannelsOn()
{
    holvex::logging::loggingState().channels = saved_;
}

TokenService::TokenService(testing_support::HttpsTestServer& server)
{
    server.setHandler([state = state_](const RecordedRequest& request) { return answer(*state, request); });
}

void TokenService::accept(const std::string& accessToken)
{
    const std::lock_guard lock(state_->mutex);
    state_->valid.insert(accessToken);
}

void TokenService::reject(const std::string& accessToken)
{
    const std::lock_guard lock(state_->mutex);
    state_->valid.erase(accessToken);
}

void TokenService::rejectEverything()
{
    const std::lock_guard lock(state_->mutex);
    state_->rejectEverything = true;
}

void TokenService::setRefreshDelay(std::chrono::milliseconds delay)
{
    const std::lock_guard lock(state_->mutex);
    state_->refreshDelay = delay;
}

int TokenService::refreshCount() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->refreshes;
}

std::string TokenService::issuedToken(int refresh)
{
    return tokenText(std::string(1, static_cast<char>('A' + refresh)));
}

std::vector<std::string> TokenService::resourceAuthorizations() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->authorizations;
}

std::vector<RecordedRequest> TokenService::tokenRequests() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->tokenRequests;
}

ScriptedResponse TokenService::answer(State& state, const RecordedRequest& request)
{
    const std::lock_guard lock(state.mutex);
    ScriptedResponse response;
    if (request.path == "/token") {
        state.tokenRequests.push_back(request);
        ++state.refreshes;
        const std::string access = issuedToken(state.refreshes);
        state.valid.insert(access);
        response.headers.emplace_back("Content-Type", "application/json");
        response.body = fmt::format(R"({{"access_token":"{}","refresh_token":"{}","expires_in":3600,)"
                                    R"("user_id":"42","session_id":"session-1"}})",
                                    access, tokenText("refresh-" + std::to_string(state.refreshes)));
        response.delay = state.refreshDelay;
        return response;
    }
    const std::string authorization = request.header("Authorization");
    state.authorizations.push_back(authorization);
    const std::string prefix = "Bearer ";
    bool known = authorization.rfind(prefix, 0) == 0 && state.valid.count(authorization.substr(prefix.size())) != 0;
    const auto query = request.uri.find('?');
    if (query != std::string::npos) {
        for (const auto& [key, value] : holvex::http::parseQueryParameters(request.uri.substr(query + 1))) {
            known = known || (key == "token" && state.valid.count(value) != 0);
        }
    }
    if (state.rejectEverything || !known) {
        response.status = 401;
        response.body = "unauthorized";
    } else {
        response.body = "ok";
    }
    return response;
}

void RecordingAuthListener::onAuthenticated(const holvex::http::RefreshAccessTokenResult& result)
{
    record(fmt::format("onAuthenticated {}", result.status));
}

void RecordingAuthListener::onAuthenticationFailed(const holvex::http::RefreshAccessTokenResult& result)
{
    record(fmt::format("onAuthenticationFailed {}", result.status));
}

void RecordingAuthListener::onAuthenticationLost()
{
    record("onAuthenticationLost");
}

void RecordingAuthListener::onAccessTokenRefreshed(const holvex::http::RefreshAccessTokenResult& result)
{
    record(fmt::format("onAccessTokenRefreshed {}", result.status));
}

void RecordingAuthListener::onAccessTokenRefreshFailed(const holvex::http::RefreshAccessTokenResult& result)
{
    record(fmt::format("onAccessTokenRefreshFailed {}", result.status));
}

void RecordingAuthListener::onAccessTokenExpired()
{
    record("onAccessTokenExpired");
}

std::vector<std::string> RecordingAuthListener::events() const
{
    const std::lock_guard lock(mutex_);
    return events_;
}

void RecordingAuthListener::record(std::string event)
{
    const std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

holvex::http::RefreshAccessTokenResult signedIn(const std::string& accessName, const std::string& refreshName,
                                                std::int64_t expiresIn)
{
    return holvex::http::RefreshAccessTokenResult(tokenText(accessName), tokenText(refreshName), 42, expiresIn,
                                                  std::string("session-1"), 0);
}

} // namespace auth_test
