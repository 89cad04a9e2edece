/*
 * Builds token results, with strings moved into place, and prepares secrets for the log.
 */
#include "online/AuthenticationResults.h"

#include "foundation/StringUtils.h"
#include "logging/OutsideText.h"

#include <utility>

namespace holvex::http {

// The other fields keep their in-class defaults, so a failure carries no tokens and user id 0.
RefreshAccessTokenResult::RefreshAccessTokenResult(int resultStatus) : status(resultStatus) {}

RefreshAccessTokenResult::RefreshAccessTokenResult(std::string access, std::string refresh,
                                                   fundamentals::UserIdType user, std::int64_t lifetime,
                                                   fundamentals::Optional<std::string> session, int resultStatus)
    : status(resultStatus)
    , accessToken(std::move(access))
    , refreshToken(std::move(refresh))
    , userId(user)
    , expiresIn(lifetime)
    , sessionId(std::move(session))
{
}

std::string loggedSecret(std::string_view secret)
{
    // Shortening comes first, so an escape sequence added by outsideText is not cut in half.
    return logging::outsideText(fundamentals::abbreviate(secret));
}

} // namespace holvex::http
