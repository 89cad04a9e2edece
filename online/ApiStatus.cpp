#include "online/ApiStatus.h"

#include "foundation/Json.h"
#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "online/HttpEnumerations.h"
#include "online/SynchronousRequest.h"
#include "online/Url.h"
#include "online/environment/ConfigurationProvider.h"

#include <charconv>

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

HttpRequest createApiStatusRequest(AuthorisationKind authorisation, std::int64_t timeoutSeconds)
{
    HttpRequest request(authorisation, RequestPriority::HighPriority);
    request.method = HttpMethod::Get;
    request.version = HttpVersion::Http11;
    request.scheme = ServiceEndpoint::Scheme::Https;
    request.port = 443;
    setEndpointHost(request, configuration::ConfigurationProvider::instance().apiStatusEndpoint());
    request.resource = "desktop-holvex-client/config.json";
    request.useETagCache = true;
    request.timeout = timeoutSeconds;
    return request;
}

void setEndpointHost(HttpRequest& request, const std::string& endpointHost)
{
    // "name:port" or a bare host. A port that is no number from 1 to 65535 (or a text with several
    // colons) leaves the text whole, so the session fails on it visibly rather than going to a port
    // nobody chose.
    const std::size_t colon = endpointHost.find(':');
    if (colon != std::string::npos && colon == endpointHost.rfind(':') && colon > 0) {
        const char* first = endpointHost.data() + colon + 1;
        const char* last = endpointHost.data() + endpointHost.size();
        unsigned port = 0;
        const auto [end, error] = std::from_chars(first, last, port);
        if (error == std::errc() && end == last && first != last && port >= 1 && port <= 65535) {
            request.host = endpointHost.substr(0, colon);
            request.port = static_cast<std::uint16_t>(port);
            return;
        }
    }
    request.host = endpointHost;
}

} // namespace holvex::http
