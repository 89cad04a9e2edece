/*
 * Builds usage events as JSON and posts them to the insights collector. The two named events fill
 * a data object and go through sendEvent, which checks the sign-in and assembles the event;
 * sendBuiltEvent then has buildEventRequest make the request, fetches it synchronously and checks
 * the status. Failures reach the caller as exceptions, with no retry here. The sender is shared by
 * the fetching base class and by the sign-in checks, which read its user id.
 */
#include "online/MetricsApi.h"

#include "connection/RequestDeadlines.h"
#include "foundation/json/Json.h"
#include "foundation/TracedError.h"
#include "online/HttpErrors.h"
#include "online/TokenRequests.h"
#include "environment/ConfigurationProvider.h"

#include <fmt/format.h>

namespace holvex::metrics {

namespace {

constexpr std::int32_t noContent = 204;
/// The most the collector's answer to an event may hold once decoded: an acknowledgement or an
/// error text. The engine's cap for any answer is far larger, and a small compressed answer can
/// inflate up to it.
constexpr std::uint64_t eventAnswerLimit = 64 * 1024;

} // namespace

http::DefaultHeaders metricsHeaders(const std::string& instanceId, const fundamentals::Optional<std::string>& visitId)
{
    http::DefaultHeaders headers{{"X-Instance", instanceId}};
    if (visitId.hasValue()) {
        // Without a visit id the header is left out altogether, not sent with an empty value.
        headers.emplace("X-Visit", *visitId);
    }
    return headers;
}

EventFields eventFields(const std::string& type, const std::string& date, const std::string& uuid)
{
    return {{"type", type}, {"date", date}, {"uuid", uuid}};
}

http::HttpRequest buildEventRequest(std::string_view clientId, bool requiresAuthorization, std::int64_t timeout,
                                    const fundamentals::Optional<HeaderMap>& headers,
                                    const Poco::JSON::Object& event)
{
    http::HttpRequest request(requiresAuthorization ? http::AuthorisationKind::BearerHeader
                                                    : http::AuthorisationKind::None,
                              http::RequestPriority::HighPriority);
    request.setHeader("Content-Type", "application/json");
    if (headers.hasValue()) {
        for (const auto& [name, value] : *headers) {
            request.headers.emplace(name, value);
        }
    }
    request.reuseSession = true;
    request.body = json::stringify(event);
    http::targetEndpoint(request, configuration::ConfigurationProvider::instance().insightsCollectorEndpoint());
    request.method = http::HttpMethod::Post;
    // The path for client id "abc" is "clients/abc/events"; the id is inserted as it is, with no
    // escaping here.
    request.resource = fmt::format("clients/{}/events", clientId);
    request.timeout = timeout;
    request.deadline = http::deadlineOf(http::RequestKind::Metrics);
    // sendBuiltEvent quotes the whole body in its error text, so this limit of 65,536 bytes also
    // bounds the size of that message.
    request.maximumBodySize = eventAnswerLimit;
    return request;
}

MetricsApi::MetricsApi(const fundamentals::AbortSignal& abortSignal, http::AuthenticatedRequestSender& sender,
                       std::string_view clientId)
    : ResponseFetcher(abortSignal, sender), authenticatedSender_(sender), clientId_(clientId)
{
}

MetricsApi::~MetricsApi() = default;

void MetricsApi::sendEvent(bool requiresAuthorization, std::int64_t timeout, const EventFields& fields,
                           const fundamentals::Optional<HeaderMap>& headers,
                           const fundamentals::Optional<Poco::JSON::Object>& data,
                           const fundamentals::Optional<MetaValues>& meta,
                           const fundamentals::Optional<Poco::JSON::Object::Ptr>& campaign)
{
    // User id 0 means nobody is signed in. Checked before anything is built, so no request goes
    // out in that case; callers of sendBuiltEvent do not pass through this check.
    if (requiresAuthorization && authenticatedSender_.userId() == 0) {
        throw error_handling::TracedError("Request requires authorization, but user is logged out.");
    }
    // Without insertion order the members are written in ascending order of their names.
    Poco::JSON::Object event;
    // Set first, so a field named "data" or "meta" would be replaced by the object set under that
    // name below. An event with all its parts is written in the order data, date, meta, type,
    // uuid.
    for (const auto& [name, value] : fields) {
        event.set(name, value);
    }
    if (data.hasValue()) {
        event.set("data", *data);
    }
    // Either part is enough to create "meta". A campaign optional that holds a null pointer, with
    // no meta values, therefore still sends an empty object.
    if (meta.hasValue() || campaign.hasValue()) {
        Poco::JSON::Object metaObject;
        if (meta.hasValue()) {
            for (const auto& [name, value] : *meta) {
                metaObject.set(name, value);
            }
        }
        // Two levels are tested because the optional may hold a null Ptr, and dereferencing that
        // would throw. Set after the meta values, the campaign object replaces a meta value named
        // "campaign".
        if (campaign.hasValue() && *campaign) {
            metaObject.set("campaign", **campaign);
        }
        event.set("meta", metaObject);
    }
    sendBuiltEvent(requiresAuthorization, timeout, headers, event);
}

void MetricsApi::sendBuiltEvent(bool requiresAuthorization, std::int64_t timeout,
                                const fundamentals::Optional<HeaderMap>& headers, const Poco::JSON::Object& event)
{
    http::HttpRequest request = buildEventRequest(clientId_, requiresAuthorization, timeout, headers, event);
    const http::HttpResponse response = fetch(request);
    // Other success codes fail as well: a 200 with a body throws. The status is passed on beside
    // the text, so a catcher need not parse the message.
    if (response.status != noContent) {
        throw http::synchronous_request::UnexpectedHttpStatus(
            fmt::format("HTTP status is not {}. Error content: '{}', response code: {}.", noContent, response.body,
                        response.status),
            response.status);
    }
}

void MetricsApi::sendAppLaunched(const std::string& date, const std::string& uuid, bool isFirstLaunch,
                                 fundamentals::language::QuvLanguage language, const std::string& gameId)
{
    Poco::JSON::Object data;
    data.set("first_launch", isFirstLaunch);
    data.set("app_language", fundamentals::language::toCode(language));
    data.set("game_id", gameId);
    // No authorization is asked for, so the launch is reported even when nobody is signed in. The
    // empty optionals leave out extra headers and the "meta" member.
    sendEvent(false, 15, eventFields("app_launched", date, uuid), {}, data, {}, {});
}

void MetricsApi::sendGameLaunched(const std::string& date, const std::string& uuid,
                                  const fundamentals::SupportedPlatform& platform, const std::string& gameId)
{
    Poco::JSON::Object data;
    data.set("platform", platform.toString());
    data.set("game_id", gameId);
    // Authorization is requested only for a nonzero user id; a signed-out player's event goes out
    // without it instead of failing the check in sendEvent.
    sendEvent(authenticatedSender_.userId() != 0, 3, eventFields("game_launched", date, uuid), {}, data, {}, {});
}

} // namespace holvex::metrics
