#pragma once
// Signs the user in to the online services and keeps the access token fresh for the whole run.
//
// Sign-in by an authorization code from the sign-in page, by the refresh token persisted from an
// earlier run, re-authentication of the current user when connectivity returns, and the refresh of
// the access token each run as a named operation on the authenticator's own executor (one at a
// time, in submission order). The owner pumps the executor from its main-thread tick, so result
// handlers, the access-token timer, the persisting of the refresh token and the signals (apart
// from signOutFinished) happen on that thread.

#include "foundation/time/Clock.h"
#include "foundation/time/ExpirationTimer.h"
#include "foundation/OperationExecutor.h"
#include "foundation/Optional.h"
#include "online/ApiStatus.h"
#include "online/AuthenticationResults.h"
#include "online/HttpManager.h"
#include "online/RefreshTokenProvider.h"

#include <QMetaType>
#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace holvex::authentication {

class Authenticator : public QObject {
    Q_OBJECT

public:
    using ClearUserCredentials = std::function<void()>;

    /// Throws TracedError "'Clear user credentials' functor cannot be null!" for an empty function,
    /// else "Refresh token provider cannot be null!" for a null provider. Connects the manager's
    /// accessTokenExpired, accessTokenRefreshed and authLost directly (the receivers run on the
    /// emitting thread). The manager and the clock must outlive the authenticator.
    Authenticator(http::HttpManager& httpManager, ClearUserCredentials clearUserCredentials,
                  std::unique_ptr<RefreshTokenProviderInterface> refreshTokenProvider,
                  const fundamentals::SimpleClock& clock = fundamentals::steadyClock());
    /// Waits for a receiver of the manager's signals under way on another thread (none runs after),
    /// then aborts the running operation and drops the queued ones.
    ~Authenticator() override;

    /// Queues "Sign in with authorization code"; signInFinished (AuthorizationCode) follows.
    void signInWithAuthorizationCode(const std::string& code);
    /// Queues "Sign in with persisted refresh token" (API status first); signInFinished
    /// (RefreshToken) follows. Throws TracedError when no token is persisted.
    void signInWithPersistedRefreshToken();
    /// Re-authenticates when the token is not known to be fresh: true when an operation was queued.
    bool authenticateCurrentUser();
    /// Queues "Refresh access token" from the persisted token, unless any operation is running or
    /// queued. Safe from any thread.
    void refreshAccessToken();
    /// Restarts the timer for a token the authenticated client refreshed itself (status 0 only) and
    /// persists its refresh token, queued behind the running operation; nothing once the user
    /// signed out meanwhile.
    void handleAccessTokenRefreshedExternally(const http::RefreshAccessTokenResult& result);

    scheduling::OperationExecutor& executor() noexcept { return executor_; }
    /// Empty until the first successful sign-in.
    const fundamentals::Optional<fundamentals::ExpirationTimer>& accessTokenTimer() const noexcept
    {
        return accessTokenTimer_;
    }
    /// Empties the timer (at sign-out and at quit), so no refresh falls due any more.
    void disarmAccessTokenTimer() noexcept { accessTokenTimer_.reset(); }
    RefreshTokenProviderInterface& refreshTokenProvider() noexcept { return *refreshTokenProvider_; }
    const ClearUserCredentials& clearUserCredentials() const noexcept { return clearUserCredentials_; }

    /// After a timed refresh failed, the timer runs this long before the next: the token service is
    /// not asked again at every tick.
    static constexpr std::chrono::seconds failedRefreshRetryDelay{60};

    /// Three quarters of the lifetime, in whole seconds (floor), for a lifetime of 0 or more.
    static std::int64_t timerSeconds(std::int64_t expiresIn) noexcept;

signals:
    void apiStatusChecked(holvex::connectivity::ApiStatus newStatus);
    void accessTokenRefreshed(holvex::http::RefreshAccessTokenResult result);
    void signInFinished(holvex::authentication::AuthenticationMethod method, holvex::http::SignInResult result);
    void signOutFinished();

private:
    /// Whether the user signed out since an operation started: the operation's tokens must then
    /// not sign them in again.
    struct SignOutWatch {
        std::shared_ptr<const std::atomic<std::uint64_t>> signOuts;
        std::uint64_t seen;
        bool happened() const { return signOuts->load() != seen; }
    };
    SignOutWatch watchSignOuts() const { return {signOuts_, signOuts_->load()}; }

    void finishSignIn(AuthenticationMethod method, http::SignInResult result, const SignOutWatch& watch);
    /// Restarts the timer with three quarters of the lifetime; a lifetime already past leaves it
    /// elapsed, so the owner refreshes at its next tick.
    void setAccessTokenTimer(std::int64_t expiresIn);

    http::HttpManager& httpManager_;
    const ClearUserCredentials clearUserCredentials_;
    const std::unique_ptr<RefreshTokenProviderInterface> refreshTokenProvider_;
    std::mutex mutex_;
    scheduling::OperationExecutor executor_;
    const fundamentals::SimpleClock& clock_;
    fundamentals::Optional<fundamentals::ExpirationTimer> accessTokenTimer_;
    /// Counts the losses of the authentication the HTTP manager reported.
    const std::shared_ptr<std::atomic<std::uint64_t>> signOuts_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    /// What the receivers of the manager's signals pass through: the destructor closes it and waits
    /// for those inside (Authenticator.cpp).
    struct ReceiverGate;
    const std::shared_ptr<ReceiverGate> gate_;
};

} // namespace holvex::authentication
