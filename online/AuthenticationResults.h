#pragma once
// The outcome of a token-service request and of a sign-in, and how the sign-in was made, as they
// travel from the token service through the authenticated client and the authenticator to the
// frontend.

#include "foundation/Optional.h"
#include "foundation/UserIdType.h"

#include <QMetaType>

#include <cstdint>
#include <string>
#include <string_view>

namespace holvex::authentication {

/// How a sign-in was made; no name table.
enum class AuthenticationMethod : int {
    RefreshToken = 0,      ///< with the persisted refresh token
    AuthorizationCode = 1, ///< with an authorization code from the sign-in page
    CurrentUser = 2,       ///< re-authentication of the current user
};

} // namespace holvex::authentication

namespace holvex::http {

struct RefreshAccessTokenResult {
    /// 0 success; 1 HTTP 400; 2 failure (no usable reply, an error reply, missing keys, an
    /// exception); 3 an error reply with HTTP 403; 4 no answer at all.
    int status = 2;
    std::string accessToken;
    std::string refreshToken;
    fundamentals::UserIdType userId = 0;
    /// Lifetime of the access token in seconds.
    std::int64_t expiresIn = 0;
    fundamentals::Optional<std::string> sessionId;

    /// A failure (status 2) with every other field empty.
    RefreshAccessTokenResult() = default;
    /// A failure: every field but the status empty or 0.
    explicit RefreshAccessTokenResult(int resultStatus);
    RefreshAccessTokenResult(std::string access, std::string refresh, fundamentals::UserIdType user,
                             std::int64_t lifetime, fundamentals::Optional<std::string> session, int resultStatus);
};

struct SignInResult {
    /// 0 success, 1 failure, 3 token service unreachable while re-authenticating.
    int status = 1;
    std::string accessToken;
    std::string refreshToken;
    std::string tokenType;
    fundamentals::UserIdType userId = 0;
    std::string username;
    /// A JSON object text with the avatar image URLs by size.
    std::string avatar;
    std::int64_t expiresIn = 0;
    /// The user's tags contain "hidden_email".
    bool hiddenEmail = false;
    /// The user's tags contain "gaea".
    bool gaeaTagged = false;
    std::string email;
    fundamentals::Optional<std::string> sessionId;
};

/// A token or other secret as a log line may show it: shortened (fundamentals::abbreviate), with
/// whatever control characters are left escaped, since tokens come from outside.
std::string loggedSecret(std::string_view secret);

} // namespace holvex::http

Q_DECLARE_METATYPE(holvex::authentication::AuthenticationMethod)
Q_DECLARE_METATYPE(holvex::http::RefreshAccessTokenResult)
Q_DECLARE_METATYPE(holvex::http::SignInResult)
