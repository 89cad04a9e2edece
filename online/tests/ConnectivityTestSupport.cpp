// The connectivity tests' loopback client and clocks (online/tests/ConnectivityTestSupport.h).

#include "online/tests/ConnectivityTestSupport.h"

#include "oslayer/processes/Processes.h"
#include "oslayer/seeds/ProcessSeeds.h"

namespace connectivity_test {

using holvex::configuration::ConfigurationProvider;
using testing_support::RecordedRequest;
using testing_support::ScriptedResponse;

void seedInteractiveUser(const std::string& sid)
{
    oslayer::seedActiveConsoleSession(1);
    oslayer::ProcessRecord shell;
    shell.processId = 500;
    shell.exeFile = "explorer.exe";
    shell.sessionId = 1;
    shell.userSid = sid;
    oslayer::seedProcess(shell);
}

std::string endPointsMember(const std::string& host)
{
    return R"("end_points": {"auth": ")" + host + R"(", "users": ")" + host + R"(", "api-status": ")" + host +
           R"(", "embed": "embed.example"})";
}

FakeBackend::FakeBackend()
{
    server.setHandler([this](const RecordedRequest& request) { return answer(request); });
}

void FakeBackend::route() const
{
    pointAtServer(server);
}

std::string FakeBackend::statusDocument(const std::string& status) const
{
    return "{" + endPointsMember(server) + R"(, "status": ")" + status + R"("})";
}

void FakeBackend::enqueue(Kind kind, ScriptedResponse response)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    queued_[kind].push_back(std::move(response));
}

void FakeBackend::setDefault(Kind kind, ScriptedResponse response)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    defaults_[kind] = std::move(response);
}

std::vector<RecordedRequest> FakeBackend::requests(Kind kind) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RecordedRequest> result;
    for (const auto& [seenKind, request] : seen_) {
        if (seenKind == kind) {
            result.push_back(request);
        }
    }
    return result;
}

std::vector<FakeBackend::Kind> FakeBackend::order() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Kind> result;
    for (const auto& entry : seen_) {
        result.push_back(entry.first);
    }
    return result;
}

ScriptedResponse FakeBackend::answer(const RecordedRequest& request)
{
    Kind kind = Kind::Other;
    if (request.path == "/token") {
        kind = request.uri.find("grant_type=authorization_code") != std::string::npos ? Kind::Exchange : Kind::Refresh;
    } else if (request.path.rfind("/users/", 0) == 0) {
        kind = Kind::UserInfo;
    } else if (request.path == "/desktop-holvex-client/config.json") {
        kind = Kind::ApiStatus;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    seen_.emplace_back(kind, request);
    auto& queue = queued_[kind];
    if (!queue.empty()) {
        ScriptedResponse next = queue.front();
        queue.pop_front();
        return next;
    }
    const auto found = defaults_.find(kind);
    return found != defaults_.end() ? found->second : ScriptedResponse{404, "", {}, ""};
}

ScriptedResponse jsonAnswer(int status, const std::string& body)
{
    return ScriptedResponse{status, "", {{"Content-Type", "application/json"}}, body};
}

std::string exchangeBody(const std::string& accessToken, const std::string& refreshToken, std::int64_t expiresIn)
{
    return R"({"access_token": ")" + accessToken + R"(", "token_type": "bearer", "refresh_token": ")" + refreshToken +
           R"(", "user_id": 42, "expires_in": )" + std::to_string(expiresIn) + R"(, "session_id": "session-1"})";
}

std::string refreshBody(const std::string& accessToken, const std::string& refreshToken, std::int64_t expiresIn)
{
    return R"({"access_token": ")" + accessToken + R"(", "refresh_token": ")" + refreshToken +
           R"(", "user_id": "42", "expires_in": )" + std::to_string(expiresIn) + R"(, "session_id": "session-1"})";
}

std::string userBody(const std::string& username, const std::vector<std::string>& tags)
{
    std::string tagList;
    for (const std::string& tag : tags) {
        tagList += (tagList.empty() ? "\"" : ", \"") + tag + "\"";
    }
    return R"({"username": ")" + username + R"(", "avatar": {"medium": "m.png"}, "email": "user@example.com", "tags": [)" +
           tagList + "]}";
}

} // namespace connectivity_test
