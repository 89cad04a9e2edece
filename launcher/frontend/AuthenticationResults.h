#pragma once
// The sign-in and token-refresh results and the sign-in method, as the contexts receive them from
// the authenticator's relays. Only the fields the frontend reads or that identify a result are
// here; the authenticator and the token service fill them.

#include "foundation/Optional.h"
#include "foundation/UserIdType.h"

#include <QMetaType>

#include <cstdint>
#include <string>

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
    /// 0 success; 1 HTTP 400; 2 failure; 3 error reply with HTTP 403; 4 no answer.
    int status = 2;
    std::string accessToken;
    std::string refreshToken;
    fundamentals::UserIdType userId = 0;
    std::int64_t expiresIn = 0;
    fundamentals::Optional<std::string> sessionId;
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
    bool hiddenEmail = false;
    bool gaeaTagged = false;
    std::string email;
    fundamentals::Optional<std::string> sessionId;
};

} // namespace holvex::http

Q_DECLARE_METATYPE(holvex::authentication::AuthenticationMethod)
Q_DECLARE_METATYPE(holvex::http::RefreshAccessTokenResult)
Q_DECLARE_METATYPE(holvex::http::SignInResult)
