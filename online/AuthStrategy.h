#pragma once
// Ways of signing in that the authenticator runs as one operation.

#include "foundation/AbortSignal.h"
#include "online/AuthenticatedRequestSender.h"
#include "online/AuthenticationResults.h"

#include <string>

namespace holvex::authentication::internals {

class AuthStrategy {
public:
    virtual ~AuthStrategy() = default;
    virtual http::SignInResult authenticate(const fundamentals::AbortSignal& abortSignal) = 0;
};

/// Exchanges an authorization code from the sign-in page for tokens (one attempt). Created for one
/// sign-in; the manager must outlive it.
class AuthorizationCodeAuthStrategy : public AuthStrategy {
public:
    AuthorizationCodeAuthStrategy(http::AuthenticatedRequestSender& httpManager, std::string authorizationCode);

    /// Status 0 only for a 2xx JSON answer that holds every key; otherwise status 1.
    http::SignInResult authenticate(const fundamentals::AbortSignal& abortSignal) override;

private:
    http::AuthenticatedRequestSender& httpManager_;
    std::string authorizationCode_;
};

} // namespace holvex::authentication::internals
