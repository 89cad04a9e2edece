#pragma once
// What every subsystem holds to send requests with the signed-in user's access token, and the
// listener that learns how that authentication fares.

#include "foundation/Optional.h"
#include "foundation/UserIdType.h"
#include "online/AuthenticationResults.h"
#include "online/RequestSender.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace holvex::http {

/// NotAvailable: nobody is signed in (or the authentication was cleared). Valid: an access token is
/// held and believed good. Invalid: a token is held but known or assumed unusable, so requests wait
/// for a refresh.
enum class TokenState : std::int32_t { Invalid = 0, NotAvailable = 1, Valid = 2 };

/// "Invalid", "NotAvailable" or "Valid"; another value throws the strong-enumeration logic error
/// with the type name "TokenState".
std::string_view tokenStateName(TokenState state);

class AuthenticatedToken {
public:
    virtual ~AuthenticatedToken() = default;
    virtual bool isAuthenticated() const = 0;
    /// Valid and the expiry time has not passed.
    virtual bool isAccessTokenValid() const = 0;
    /// Copies: the tokens change on other threads.
    virtual std::string refreshToken() const = 0;
    virtual std::string accessToken() const = 0;
    virtual TokenState tokenState() const = 0;
};

class AuthenticatedRequestSender : public RequestSender, public AuthenticatedToken {
public:
    /// The signed-in user's id; 0 when nobody is signed in.
    virtual fundamentals::UserIdType userId() const = 0;
    /// The session id of the sign-in.
    virtual fundamentals::Optional<std::string> sessionId() const = 0;
};

namespace internals {

/// Told of every authentication event, on whichever thread caused it.
class AuthenticationListener {
public:
    virtual ~AuthenticationListener() = default;
    /// The first successful authentication.
    virtual void onAuthenticated(const RefreshAccessTokenResult& result) = 0;
    /// The first authentication failed.
    virtual void onAuthenticationFailed(const RefreshAccessTokenResult& result) = 0;
    /// The credentials were cleared or found invalid.
    virtual void onAuthenticationLost() = 0;
    virtual void onAccessTokenRefreshed(const RefreshAccessTokenResult& result) = 0;
    virtual void onAccessTokenRefreshFailed(const RefreshAccessTokenResult& result) = 0;
    /// The access token's expiry time passed.
    virtual void onAccessTokenExpired() = 0;
};

} // namespace internals

} // namespace holvex::http

template <>
struct fmt::formatter<holvex::http::TokenState> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(holvex::http::TokenState value, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(holvex::http::tokenStateName(value), context);
    }
};
