#pragma once
// Usage events for the maker's metrics service: the request for one event (a JSON object posted to
// the insights collector), its headers, and a short-lived fetcher that sends one event synchronously
// and treats every answer but 204 as a failure.

#include "foundation/AbortSignal.h"
#include "foundation/windows/Language.h"
#include "foundation/Optional.h"
#include "foundation/SupportedPlatform.h"
#include "online/AuthenticatedRequestSender.h"
#include "online/HttpMessage.h"
#include "online/RequestSender.h"
#include "online/SynchronousRequest.h"

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace holvex::metrics {

using HeaderMap = std::unordered_map<std::string, std::string>;
/// The event's "type", "date" and "uuid" texts.
using EventFields = std::unordered_map<std::string, std::string>;
using MetaValues = std::map<std::string, std::string>;

/// "X-Instance" with the instance id and, when there is a visit id, "X-Visit" with it.
http::DefaultHeaders metricsHeaders(const std::string& instanceId, const fundamentals::Optional<std::string>& visitId);

/// {"type": type, "date": date, "uuid": uuid}.
EventFields eventFields(const std::string& type, const std::string& date, const std::string& uuid);

/// POST "clients/<client id>/events" on the "insights-collector" endpoint with the event as compact
/// JSON, "Content-Type: application/json" and the extra headers; bearer authorisation only when
/// required; high priority; the session may be pooled.
http::HttpRequest buildEventRequest(std::string_view clientId, bool requiresAuthorization, std::int64_t timeout,
                                    const fundamentals::Optional<HeaderMap>& headers,
                                    const Poco::JSON::Object& event);

class MetricsApi : public http::ResponseFetcher {
public:
    /// The sender and the client id must outlive the object.
    MetricsApi(const fundamentals::AbortSignal& abortSignal, http::AuthenticatedRequestSender& sender,
               std::string_view clientId);
    virtual ~MetricsApi();

    /// Builds and sends one event. Throws TracedError when authorisation is required and nobody is
    /// signed in, the fetcher's error when the request fails, and UnexpectedHttpStatus for any
    /// answer but 204 (an aborted request gives an empty answer, which fails that check too).
    void sendEvent(bool requiresAuthorization, std::int64_t timeout, const EventFields& fields,
                   const fundamentals::Optional<HeaderMap>& headers,
                   const fundamentals::Optional<Poco::JSON::Object>& data,
                   const fundamentals::Optional<MetaValues>& meta,
                   const fundamentals::Optional<Poco::JSON::Object::Ptr>& campaign);

    /// Sends an event object as it is, without the sign-in check.
    void sendBuiltEvent(bool requiresAuthorization, std::int64_t timeout,
                        const fundamentals::Optional<HeaderMap>& headers, const Poco::JSON::Object& event);

    /// "app_launched" without authorisation, 15-second time-out.
    void sendAppLaunched(const std::string& date, const std::string& uuid, bool isFirstLaunch,
                         fundamentals::language::QuvLanguage language, const std::string& gameId);
    /// "game_launched" with authorisation while somebody is signed in, 3-second time-out.
    void sendGameLaunched(const std::string& date, const std::string& uuid,
                          const fundamentals::SupportedPlatform& platform, const std::string& gameId);

    http::AuthenticatedRequestSender& sender() const noexcept { return authenticatedSender_; }

private:
    http::AuthenticatedRequestSender& authenticatedSender_;
    std::string_view clientId_;
};

} // namespace holvex::metrics
