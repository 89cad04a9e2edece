#include "online/ApiStatus.h"

#include "connection/RequestDeadlines.h"
#include "foundation/json/Json.h"
#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "online/HttpEnumerations.h"
#include "online/SynchronousRequest.h"
#include "online/TokenRequests.h"
#include "online/Url.h"
#include "environment/ConfigurationProvider.h"

namespace holvex::connectivity {

std::string_view apiStatusName(ApiStatus status)
{
    switch (status) {
    case ApiStatus::Unknown: return "Unknown";
    case ApiStatus::Online: return "Online";
    case ApiStatus::Offline: return "Offline";
    }
    http::internals::throwUnrecognisedConversion("ApiStatus", static_cast<long long>(status));
}

fundamentals::Optional<ApiStatus> fetchApiStatus(http::AuthenticatedRequestSender& sender,
                                                 const fundamentals::AbortSignal& abortSignal, int attemptKind,
                                                 std::int64_t timeoutSeconds, const fundamentals::SimpleClock& clock)
{
    const http::AuthorisationKind authorisation =
        sender.isAuthenticated() ? http::AuthorisationKind::BearerHeader : http::AuthorisationKind::None;
    http::HttpRequest request = http::createApiStatusRequest(authorisation, timeoutSeconds);
    http::HttpResponse response;
    if (http::SynchronousRequest(sender, request, response, attemptKind, &abortSignal, clock) !=
        http::RequestState::Ready) {
        return {};
    }
    if (response.status < 200 || response.status > 299) {
        return {};
    }
    const fundamentals::Optional<Poco::JSON::Object> document = json::parseObject(response.body);
    if (!document.hasValue()) {
        logging::logWarning(
            "APIStatus: Could not deserialize holvex config json file from '{}'. Response code '{}', file contents: {}",
            http::composeUrl(request, fundamentals::abbreviate), response.status,
            logging::outsideText(json::maskSensitiveValues(response.body)));
        return {};
    }
    configuration::ConfigurationProvider::applyRemoteConfiguration(document);
    if (!document->has("status")) {
        return ApiStatus::Offline;
    }
    const auto status = json::convertValue<std::string>(document->get("status"), "config.json", "status");
    return status == "online" ? ApiStatus::Online : ApiStatus::Offline;
}

} // namespace holvex::connectivity

namespace holvex::http {

/// The most the status document may hold once decoded: the status and the remote configuration,
/// with room to spare. The engine's cap for any answer is far larger, and a small compressed answer
/// can inflate up to it.
constexpr std::uint64_t apiStatusAnswerLimit = 1024 * 1024;

HttpRequest createApiStatusRequest(AuthorisationKind authorisation, std::int64_t timeoutSeconds)
{
    HttpRequest request(authorisation, RequestPriority::SignIn);
    request.method = HttpMethod::Get;
    request.version = HttpVersion::Http11;
    targetEndpoint(request, configuration::ConfigurationProvider::instance().apiStatusEndpoint());
    request.resource = "desktop-holvex-client/config.json";
    request.useETagCache = true;
    request.timeout = timeoutSeconds;
    request.deadline = deadlineOf(RequestKind::Api);
    request.maximumBodySize = apiStatusAnswerLimit;
    return request;
}

} // namespace holvex::http
