/*
 * Plays several HTTPS services through one handler, which tells them apart by request path. A
 * client trades the authorization code for a token pair at /token; the access token then opens the
 * paths below /users/, and the refresh token buys another pair. Status requests and posted events
 * need no token. The handler and the backend object share one State, whose mutex is held for a
 * whole request, and each answer leaves a line there that takeEvents collects.
 */
#include "testing/demo/DemoBackend.h"

#include "online/OAuthCredentials.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/URI.h>

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

namespace launcher_demo {

namespace {

using testing_support::RecordedRequest;
using testing_support::ScriptedResponse;

/// Lower-case hexadecimal text of the length from the system's random source.
std::string randomText(std::size_t length)
{
    // One random source serves the whole process, and it may not be called from two threads at
    // once. This lock is taken last, sometimes under a State's mutex, and nothing else is locked
    // while it is held.
    static std::mutex mutex;
    static std::random_device source;
    const std::lock_guard<std::mutex> guard(mutex);
    // Both bounds are included, so the index covers the sixteen digits. Each character carries 4
    // bits: a length of 32 gives 128 bits.
    std::uniform_int_distribution<int> digit(0, 15);
    std::string text;
    for (std::size_t index = 0; index < length; ++index) {
        text += "0123456789abcdef"[digit(source)];
    }
    return text;
}

ScriptedResponse json(int status, const Poco::JSON::Object& body)
{
    std::ostringstream text;
    body.stringify(text);
    return ScriptedResponse{status, {}, {{"Content-Type", "application/json"}}, text.str()};
}

ScriptedResponse error(int status, const std::string& code)
{
    Poco::JSON::Object body;
    body.set("error", code);
    return json(status, body);
}

std::map<std::string, std::string> queryOf(const RecordedRequest& request)
{
    std::map<std::string, std::string> parameters;
    try {
        for (auto& [name, value] : Poco::URI(request.uri).getQueryParameters()) {
            // emplace keeps the first of repeated names: "code=a&code=b" yields "a".
            parameters.emplace(std::move(name), std::move(value));
        }
    } catch (const Poco::Exception&) {
        // A target that is no URI has no parameters.
    }
    return parameters;
}

/// A round picture of the size as a data address, so the page needs no server to show it.
std::string avatarPicture(int size)
{
    const std::string half = std::to_string(size / 2);
    // The angle brackets and the '#' of the colour are percent-encoded; a bare '#' would start the
    // fragment and cut the picture off.
    return "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='" + std::to_string(size) +
           "' height='" + std::to_string(size) + "'%3E%3Ccircle cx='" + half + "' cy='" + half + "' r='" + half +
           "' fill='%231d8f52'/%3E%3C/svg%3E";
}

bool knownClient(const std::map<std::string, std::string>& parameters)
{
    const auto id = parameters.find("client_id");
    const auto secret = parameters.find("client_secret");
    if (id == parameters.end() || secret == parameters.end()) {
        return false;
    }
    // Id and secret must belong to the same client; the id of one with the secret of the other is
    // refused.
    for (const holvex::http::OAuthClientCredentials* client :
         {&holvex::http::signInClientCredentials(), &holvex::http::apiClientCredentials()}) {
        if (id->second == client->clientId && secret->second == client->clientSecret) {
            return true;
        }
    }
    return false;
}

/// The "type" member of a posted event, "?" when the body says none.
std::string eventType(const std::string& body)
{
    try {
        // A body that is no JSON, or JSON other than an object, makes Poco throw, which ends in
        // "?" like a missing member.
        const auto object = Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
        if (object && object->has("type")) {
            return object->getValue<std::string>("type");
        }
    } catch (const Poco::Exception&) {
    }
    return "?";
}

} // namespace

struct DemoBackend::State {
    std::mutex mutex;
    std::string code = randomText(32);
    DemoUser user{4242, "Demo Player", "player@demo.invalid"};
    std::string sessionId = randomText(16);
    // Tokens are added and never removed, so a pair issued before a refresh keeps working for the
    // life of the State.
    std::set<std::string> accessTokens;
    std::set<std::string> refreshTokens;
    std::vector<std::string> events;

    /// New tokens for the user; the caller holds the mutex.
    Poco::JSON::Object issueTokens(bool userIdAsText)
    {
        const std::string access = randomText(40);
        const std::string refresh = randomText(40);
        accessTokens.insert(access);
        refreshTokens.insert(refresh);
        Poco::JSON::Object body;
        body.set("access_token", access);
        body.set("token_type", "bearer");
        body.set("refresh_token", refresh);
        body.set("expires_in", 3600);
        body.set("session_id", sessionId);
        // The code exchange sends the id as the number 4242, a refresh as the text "4242", so the
        // launcher has to read both forms.
        if (userIdAsText) {
            body.set("user_id", std::to_string(user.id));
        } else {
            body.set("user_id", user.id);
        }
        return body;
    }

    // Runs under the mutex that answer holds. The client is checked before the grant, so an
    // unknown client gets 401 whatever else it sends; a missing grant_type falls through to the
    // last refusal.
    ScriptedResponse token(const RecordedRequest& request)
    {
        const auto parameters = queryOf(request);
        if (!knownClient(parameters)) {
            events.push_back("token service: refused a request from an unknown client");
            return error(401, "invalid_client");
        }
        const auto grant = parameters.find("grant_type");
        if (grant != parameters.end() && grant->second == "authorization_code") {
            const auto given = parameters.find("code");
            if (given == parameters.end() || given->second != code) {
                events.push_back("token service: refused an unknown authorization code");
                return error(400, "invalid_grant");
            }
            events.push_back("token service: exchanged the authorization code for tokens of user " +
                             std::to_string(user.id));
            return json(200, issueTokens(false));
        }
        if (grant != parameters.end() && grant->second == "refresh_token") {
            const auto given = parameters.find("refresh_token");
            if (given == parameters.end() || refreshTokens.count(given->second) == 0) {
                events.push_back("token service: refused an unknown refresh token");
                return error(400, "invalid_grant");
            }
            events.push_back("token service: refreshed the tokens of user " + std::to_string(user.id));
            return json(200, issueTokens(true));
        }
        events.push_back("token service: refused a request without a known grant");
        return error(400, "unsupported_grant_type");
    }

    bool authorized(const RecordedRequest& request) const
    {
        const std::string value = request.header("Authorization");
        const std::string prefix = "Bearer ";
        // A value shorter than the prefix simply compares unequal, and substr runs only after a
        // match, so its start is never past the end. The match is case-sensitive.
        return value.compare(0, prefix.size(), prefix) == 0 && accessTokens.count(value.substr(prefix.size())) != 0;
    }

    ScriptedResponse answer(const RecordedRequest& request)
    {
        // Held until the response is built. The mutex is not recursive, so token, issueTokens and
        // authorized must not lock it again.
        const std::lock_guard<std::mutex> guard(mutex);
        const std::string& path = request.path;
        const std::string userPath = "/users/" + std::to_string(user.id);
        if (path == "/token") {
            return token(request);
        }
        if (path == "/desktop-holvex-client/config.json") {
            events.push_back("API status: online");
            Poco::JSON::Object body;
            body.set("status", "online");
            return json(200, body);
        }
        // 7 and 9 are the lengths of the two literals and have to change with them.
        if (path.compare(0, 7, "/users/") == 0 || path.compare(0, 9, "/clients/") == 0) {
            // Comes before the token check, so events are accepted from a launcher that has not
            // signed in. Other methods on /clients/ need a token and then end in the 404 below.
            if (path.compare(0, 9, "/clients/") == 0 && request.method == "POST") {
                events.push_back("event collector: received the event '" + eventType(request.body) + "'");
                return ScriptedResponse{204, {}, {}, {}};
            }
            if (!authorized(request)) {
                events.push_back("refused " + request.method + " " + path + " without a valid access token");
                return error(401, "invalid_token");
            }
            if (path == userPath && request.method == "GET") {
                events.push_back("user information: answered " + user.name + " (" + std::to_string(user.id) + ")");
                Poco::JSON::Object body;
                body.set("username", user.name);
                body.set("email", user.email);
                Poco::JSON::Object avatar;
                avatar.set("medium", avatarPicture(48));
                avatar.set("medium_2x", avatarPicture(96));
                body.set("avatar", avatar);
                body.set("tags", Poco::JSON::Array());
                return json(200, body);
            }
            // The added slash makes this a match on "/users/4242/", 12 characters, so a longer id
            // such as "/users/42420" is not taken for this user.
            if (path.compare(0, userPath.size() + 1, userPath + "/") == 0) {
                events.push_back("rewards: answered " + request.method + " " + path);
                return json(200, Poco::JSON::Object());
            }
        }
        // Also reached with a good token, for example by a POST to the user's own path or a
        // request for another user.
        events.push_back("no service for " + request.method + " " + path);
        return error(404, "not_found");
    }
};

// state_ is declared before server_, so it exists when the handler copies it. The handler captures
// that pointer and not this, so answering never touches the backend object.
DemoBackend::DemoBackend() : state_(std::make_shared<State>())
{
    // The handler keeps the state alive: the server may still answer while the backend goes away.
    server_.setHandler([state = state_](const RecordedRequest& request) { return state->answer(request); });
}

DemoBackend::~DemoBackend() = default;

std::string DemoBackend::hostAndPort() const
{
    return server_.host() + ":" + std::to_string(server_.port());
}

const std::string& DemoBackend::trustStorePath() const
{
    return server_.trustStorePath();
}

const std::string& DemoBackend::authorizationCode() const
{
    // Read without the lock because nothing changes the code after construction. The reference
    // points into the State and must not outlive it.
    return state_->code;
}

const DemoUser& DemoBackend::user() const
{
    return state_->user;
}

const std::vector<std::string>& DemoBackend::endpointKeys()
{
    // All of these keys lead to the same host and port, so a new service also needs a path of its
    // own in answer.
    static const std::vector<std::string> keys{"auth",       "users",          "api-status",    "insights-collector",
                                               "problem-reports", "holvex-library", "tarnel-rewards"};
    return keys;
}

std::vector<std::string> DemoBackend::takeEvents()
{
    const std::lock_guard<std::mutex> guard(state_->mutex);
    std::vector<std::string> events;
    // Taking and emptying the list is one step under the lock, so no event is lost or returned
    // twice.
    events.swap(state_->events);
    return events;
}

} // namespace launcher_demo
