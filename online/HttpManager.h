#pragma once
// The HTTP manager as the authenticator sees it: an authenticated sender with sign-in state
// operations and the token signals.

#include "online/AuthenticatedRequestSender.h"
#include "online/AuthenticationResults.h"

#include <QObject>

#include <cstdint>
#include <memory>

namespace holvex::http {

class HttpManager : public QObject, public AuthenticatedRequestSender {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual void clearAuthenticationIfAny() = 0;
    virtual void clearAuthentication() = 0;
    /// Applies a sign-in or refresh result; called after every sign-in and refresh.
    virtual void setAsAuthenticated(const RefreshAccessTokenResult& result) = 0;
    /// Remembers the user id only: neither the manager's state nor the token changes.
    virtual void setAsAuthenticatedOffline(std::uint64_t userId) = 0;
    /// Listeners are kept and called in insertion order.
    virtual void addAuthenticationListener(std::shared_ptr<internals::AuthenticationListener> listener) = 0;
    virtual void removeAuthenticationListener(std::shared_ptr<internals::AuthenticationListener> listener) = 0;
    virtual void setDownloadThreadCount(std::uint32_t count) = 0;
    virtual void setBandwidthLimit(std::uint32_t bytesPerSecond) = 0;

signals:
    void accessTokenRefreshed(holvex::http::RefreshAccessTokenResult result);
    void accessTokenExpired();
    void authLost();
};

} // namespace holvex::http
