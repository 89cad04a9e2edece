#pragma once
// The backend's status as the API-status document tells it, the request for that document, and
// the query that fetches it, applies it as the remote configuration and reads the status.

#include "foundation/AbortSignal.h"
#include "foundation/time/Clock.h"
#include "foundation/Optional.h"
#include "online/HttpMessage.h"
#include "online/AuthenticatedRequestSender.h"

#include <QMetaType>

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace holvex::connectivity {

enum class ApiStatus : std::int32_t { Unknown = 0, Online = 1, Offline = 2 };

/// "Unknown", "Online" or "Offline"; another value throws the strong-enumeration logic error.
std::string_view apiStatusName(ApiStatus status);

/// The sender's attempt kinds for the status query (those of SynchronousRequest).
inline constexpr int oneAttempt = 0;
inline constexpr int fiveAttempts = 1;

/// Asks the API-status endpoint for the client's configuration document, authorised with the
/// bearer header when the sender is authenticated. No answer or a status outside 200..299: nothing.
/// A body that is no JSON object: nothing, after a warning that quotes it. Otherwise the whole
/// document is applied as the remote configuration (its errors propagate) and the status is Online
/// exactly when "status" is the text "online"; a "status" that is no text throws json::JsonError.
fundamentals::Optional<ApiStatus> fetchApiStatus(http::AuthenticatedRequestSender& sender,
                                                 const fundamentals::AbortSignal& abortSignal, int attemptKind,
                                                 std::int64_t timeoutSeconds,
                                                 const fundamentals::SimpleClock& clock = fundamentals::steadyClock());

} // namespace holvex::connectivity

namespace holvex::http {

/// GET https "desktop-holvex-client/config.json" on the "api-status" endpoint, high priority,
/// entity-tag caching on, with the given authorisation and per-attempt timeout in seconds. An
/// endpoint whose port cannot be read throws UriError.
HttpRequest createApiStatusRequest(AuthorisationKind authorisation, std::int64_t timeoutSeconds);

} // namespace holvex::http

Q_DECLARE_METATYPE(holvex::connectivity::ApiStatus)

template <>
struct fmt::formatter<holvex::connectivity::ApiStatus> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(holvex::connectivity::ApiStatus value, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(holvex::connectivity::apiStatusName(value), context);
    }
};
