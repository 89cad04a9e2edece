#include "online/AuthenticationResults.h"

#include <utility>

namespace holvex::http {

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

} // namespace holvex::http
