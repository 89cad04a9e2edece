/*
 * Obtains tokens in two halves: a task on the executor talks to the services, then a handler on
 * the pumping thread restarts the timer, persists the refresh token and emits the signal. Tasks
 * capture the manager and their own copies of the tokens, while handlers capture the
 * authenticator. A watch taken when the operation is queued links the halves: if authLost was
 * counted since, the result does not sign the user in. The manager's signals enter on the emitting
 * thread through a gate, which the destructor closes before it shuts the executor down.
 */
#include "online/Authenticator.h"

#include "foundation/ScopedAction.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "online/AuthStrategy.h"
#include "online/OAuthCredentials.h"
#include "online/TokenRequests.h"

#include <condition_variable>
#include <limits>
#include <utility>

namespace holvex::authentication {

namespace {

using connectivity::ApiStatus;
using http::RefreshAccessTokenResult;
using http::SignInResult;

/// What a re-authentication found: the API status, and a sign-in result when it got that far.
using AuthenticationOutcome = std::pair<ApiStatus, fundamentals::Optional<SignInResult>>;

// Exception messages may quote text from a reply, so they are escaped before they reach the log.
std::string errorText(const std::exception& error)
{
    return logging::outsideText(error.what());
}

// Turns an exception into status 2, so callers need to test the status only. The credentials are
// looked up inside the try block, so a failure there ends the same way.
RefreshAccessTokenResult refreshAccessToken(http::HttpManager& manager, const std::string& refreshToken)
{
    try {
        const http::OAuthClientCredentials& credentials = http::signInClientCredentials();
        return http::fetchAccessToken(manager, refreshToken, credentials.clientId, credentials.clientSecret,
                                      manager.sessionId());
    } catch (const std::exception& error) {
        logging::logError("Failed to refresh access token: {}", errorText(error));
    }
    return RefreshAccessTokenResult(2);
}

// Runs as the executor's task. An exception from the strategy leaves the result at its default
// status 1, which finishSignIn reports as a failed sign-in.
template <typename Watch>
SignInResult signInWithAuthStrategy(http::HttpManager& manager, internals::AuthStrategy& strategy,
                                    const fundamentals::AbortSignal& abortSignal, const Watch& signOut)
{
    SignInResult result;
    try {
        result = strategy.authenticate(abortSignal);
        // An incomplete exchange reply (the strategy's status not 0) signs nobody in.
        if (result.status == 0 && result.userId != 0 && !result.refreshToken.empty() && !signOut.happened()) {
            // The tokens go into the manager before fetchUserInfo, because that request is made as
            // the user being signed in. The sign-out check above comes first, so a user who has
            // left meanwhile is not authenticated again.
            manager.setAsAuthenticated(RefreshAccessTokenResult(result.accessToken, result.refreshToken, result.userId,
                                                                result.expiresIn, result.sessionId, 0));
            if (!http::fetchUserInfo(result, manager, abortSignal)) {
                logging::logError("Error while resolving user info.");
                // The sign-in failed (an account not enabled among the causes): its tokens, set only
                // to ask for the user, must not stay in use for later requests.
                manager.clearAuthenticationIfAny();
            }
        }
    } catch (const std::exception& error) {
        logging::logError("Failed to sign-in: {}", errorText(error));
    }
    return result;
}

// Shared by the persisted sign-in and the re-authentication. The first half of the pair tells
// whether the API is online, the second is empty when no sign-in result was reached. With neither
// an authenticated manager nor a refresh token the result keeps its default status 1.
template <typename Watch>
AuthenticationOutcome tryToAuthenticate(http::HttpManager& manager, const std::string& refreshToken,
                                        std::int64_t seconds, const fundamentals::AbortSignal& abortSignal,
                                        const Watch& signOut)
{
    fundamentals::Optional<ApiStatus> status;
    try {
        status = connectivity::fetchApiStatus(manager, abortSignal, connectivity::oneAttempt, 15);
    } catch (const std::exception& error) {
        logging::logError("Failed to resolve API status: {}", errorText(error));
    }
    // A failed check and any status other than Online are both reported as Offline, and no token
    // is spent on a service that is not ready.
    if (!status.hasValue() || status.value() != ApiStatus::Online) {
        return {ApiStatus::Offline, {}};
    }
    try {
        SignInResult result;
        // The manager may have become authenticated while this operation waited in the queue. Its
        // tokens are then reused, and the lifetime is the one the caller passed: the seconds left
        // on the timer, or 0 for a persisted sign-in.
        if (manager.isAuthenticated()) {
            result.userId = manager.userId();
            if (http::fetchUserInfo(result, manager, abortSignal)) {
                result.accessToken = manager.accessToken();
                result.refreshToken = manager.refreshToken();
                result.expiresIn = seconds;
            }
        } else if (!refreshToken.empty()) {
            const RefreshAccessTokenResult refreshed = refreshAccessToken(manager, refreshToken);
            // A refresh that succeeded after a sign-out is also a failure here: status 0 with the
            // watch tripped gives 1, while status 4 gives 3.
            if (refreshed.status != 0 || signOut.happened()) {
                SignInResult failed;
                // The token service did not answer at all: the caller may try again later.
                failed.status = refreshed.status == 4 ? 3 : 1;
                return {ApiStatus::Online, failed};
            }
            result.accessToken = refreshed.accessToken;
            result.refreshToken = refreshed.refreshToken;
            result.expiresIn = refreshed.expiresIn;
            result.userId = refreshed.userId;
            // Set before the user is fetched, as that request needs the new token. Unlike in the
            // sign-in by code, a failed fetch leaves the tokens in use and is only logged as a
            // warning.
            manager.setAsAuthenticated(refreshed);
            if (!http::fetchUserInfo(result, manager, abortSignal)) {
                logging::logWarning("Failed to resolve the HTTP user data, but still returning what data was parsed.");
            }
        }
        return {ApiStatus::Online, result};
    } catch (const std::exception& error) {
        logging::logError("Failed to authenticate user: {}", errorText(error));
    }
    // The status is Online at this point, so the caller still learns that the API answers although
    // there is no sign-in result.
    return {status.value(), {}};
}

} // namespace

// Lets the destructor wait for receivers running on other threads. Both fields, the open flag and
// the count of receivers inside, change only under the mutex; a receiver counts itself in by the
// same lock that saw the gate open, so close() cannot miss it.
struct Authenticator::ReceiverGate {
    std::mutex mutex;
    std::condition_variable left;
    bool open = true;
    int inside = 0;

    /// Runs the receiver unless the gate is closed; not under the lock, so a receiver may take any.
    void pass(const std::function<void()>& receiver)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (!open) {
                return;
            }
            ++inside;
        }
        // Declared before the call, so the count also drops if the receiver throws; otherwise
        // close() would wait forever.
        const fundamentals::ScopedAction leave("Authenticator receiver left", [this] {
            const std::lock_guard<std::mutex> lock(mutex);
            --inside;
            left.notify_all();
        });
        receiver();
    }

    // Must not be called from inside a receiver, which would wait for itself. After it returns,
    // none is running and later calls to pass() do nothing.
    void close()
    {
        std::unique_lock<std::mutex> lock(mutex);
        open = false;
        left.wait(lock, [this] { return inside == 0; });
    }
};

Authenticator::Authenticator(http::HttpManager& httpManager, ClearUserCredentials clearUserCredentials,
                             std::unique_ptr<RefreshTokenProviderInterface> refreshTokenProvider,
                             const fundamentals::SimpleClock& clock)
    : httpManager_(httpManager), clearUserCredentials_(std::move(clearUserCredentials)),
      refreshTokenProvider_(std::move(refreshTokenProvider)), executor_("Authenticator executor", 1), clock_(clock),
      gate_(std::make_shared<ReceiverGate>())
{
    // The members are tested, as the parameters have already been moved from. Both checks come
    // before the connections, so a constructor that throws has attached nothing to the manager.
    if (!clearUserCredentials_) {
        throw error_handling::TracedError("'Clear user credentials' functor cannot be null!");
    }
    if (!refreshTokenProvider_) {
        throw error_handling::TracedError("Refresh token provider cannot be null!");
    }
    // Qt needs these types registered by name to copy them as arguments of queued signals between
    // threads.
    qRegisterMetaType<connectivity::ApiStatus>("holvex::connectivity::ApiStatus");
    qRegisterMetaType<AuthenticationMethod>("holvex::authentication::AuthenticationMethod");
    qRegisterMetaType<RefreshAccessTokenResult>("holvex::http::RefreshAccessTokenResult");
    qRegisterMetaType<SignInResult>("holvex::http::SignInResult");
    // Each receiver holds the gate: a call the manager's thread has begun may come after the
    // disconnection, and then finds it closed.
    connect(
        &httpManager_, &http::HttpManager::accessTokenExpired, this,
        [this, gate = gate_] { gate->pass([this] { refreshAccessToken(); }); }, Qt::DirectConnection);
    connect(
        &httpManager_, &http::HttpManager::accessTokenRefreshed, this,
        [this, gate = gate_](const RefreshAccessTokenResult& result) {
            // Capturing the result by reference is enough, because pass() runs the receiver before
            // it returns.
            gate->pass([this, &result] { handleAccessTokenRefreshedExternally(result); });
        },
        Qt::DirectConnection);
    connect(
        &httpManager_, &http::HttpManager::authLost, this,
        [this, gate = gate_] {
            gate->pass([this] {
                // The count rises before the signal, so an operation queued by a slot of
                // signOutFinished takes its watch from the new count and is not dropped for this
                // sign-out.
                ++*signOuts_;
                emit signOutFinished();
            });
        },
        Qt::DirectConnection);
}

Authenticator::~Authenticator()
{
    // The manager's thread may be inside a receiver, or about to enter one: cut the connections,
    // then close the gate and wait for those inside before the executor goes.
    disconnect(&httpManager_, nullptr, this, nullptr);
    gate_->close();
    accessTokenTimer_.reset();
    executor_.shutdown();
}

// The timer runs out before the token does, which leaves a quarter of the lifetime for the
// refresh.
std::int64_t Authenticator::timerSeconds(std::int64_t expiresIn) noexcept
{
    if (expiresIn <= 0) {
        return 0;
    }
    // floor(3 * expiresIn / 4) without the product overflowing at the top of the range.
    return expiresIn / 4 * 3 + expiresIn % 4 * 3 / 4;
}

// A lifetime of 3600 arms 2700 seconds; -5 gives a duration of 0 and is forced as well. The timer
// has no lock of its own, so this belongs on the thread that pumps the executor, where the result
// handlers call it.
void Authenticator::setAccessTokenTimer(std::int64_t expiresIn)
{
    fundamentals::ExpirationTimer timer(clock_, std::chrono::seconds(timerSeconds(expiresIn)));
    if (expiresIn < 0) {
        timer.force();
    }
    accessTokenTimer_ = timer;
}

// The result is taken by value so that its status can be changed. The watch is checked again here
// because the user may sign out after the task ended but before its handler runs.
void Authenticator::finishSignIn(AuthenticationMethod method, SignInResult result, const SignOutWatch& watch)
{
    if (result.status == 0 && watch.happened()) {
        logging::logInformation("Dropped a sign-in result: the user signed out meanwhile.");
        result.status = 1;
    }
    if (result.status == 0) {
        logging::logInformation("Successfully Signed in. Setting accessTokenTimer to new expiration: {} seconds.",
                                timerSeconds(result.expiresIn));
        // Only a success touches the timer and the stored token. Both are updated before the
        // signal, so its receivers find them current; a failure emits the signal too.
        setAccessTokenTimer(result.expiresIn);
        refreshTokenProvider_->saveRefreshToken(result.refreshToken);
    }
    emit signInFinished(method, result);
}

void Authenticator::signInWithAuthorizationCode(const std::string& code)
{
    // Shared ownership keeps the strategy alive for as long as the queued task holds it.
    auto strategy = std::make_shared<internals::AuthorizationCodeAuthStrategy>(httpManager_, code);
    http::HttpManager& manager = httpManager_;
    // Taken now rather than in the task, so a sign-out while the operation is still queued counts
    // as well.
    const SignOutWatch watch = watchSignOuts();
    executor_.execute<SignInResult>(
        "Sign in with authorization code",
        [&manager, strategy, watch](const fundamentals::AbortSignal& abortSignal) {
            return signInWithAuthStrategy(manager, *strategy, abortSignal, watch);
        },
        [this, watch](SignInResult&& result) { finishSignIn(AuthenticationMethod::AuthorizationCode, result, watch); },
        [](const std::exception& error) {
            logging::logError("Unexpected error during sign-in with authorization code: {}", errorText(error));
        });
}

void Authenticator::signInWithPersistedRefreshToken()
{
    // Read on the calling thread, so a missing token throws to the caller before anything is
    // queued.
    const fundamentals::Optional<std::string> token = refreshTokenProvider_->getRefreshToken();
    if (!token.hasValue()) {
        throw error_handling::TracedError("Cannot sign in with persisted refresh token because it doesn't exist");
    }
    http::HttpManager& manager = httpManager_;
    const std::string refreshToken = token.value();
    const SignOutWatch watch = watchSignOuts();
    executor_.execute<AuthenticationOutcome>(
        "Sign in with persisted refresh token",
        [&manager, refreshToken, watch](const fundamentals::AbortSignal& abortSignal) {
            return tryToAuthenticate(manager, refreshToken, 0, abortSignal, watch);
        },
        [this, watch](AuthenticationOutcome&& outcome) {
            // An outcome without a result, as when the API is offline, becomes a default result
            // with status 1, so signInFinished is still emitted.
            finishSignIn(AuthenticationMethod::RefreshToken,
                         outcome.second.hasValue() ? outcome.second.value() : SignInResult(), watch);
        },
        [](const std::exception& error) {
            logging::logError("Unexpected error during sign-in with refresh token: {}", errorText(error));
        });
}

// Compares the timer with the manager's state. An armed 2700 second timer with 600 elapsed leaves
// 2100, so an authenticated user needs nothing; with 2750 elapsed it leaves -50 and a refresh is
// requested. Without a timer the remainder counts as 0.
bool Authenticator::authenticateCurrentUser()
{
    std::int64_t remaining = 0;
    if (accessTokenTimer_.hasValue()) {
        remaining = accessTokenTimer_->duration().count() - accessTokenTimer_->elapsedSeconds().count();
    }
    const bool authenticated = httpManager_.isAuthenticated();
    // A token whose time has run out is refreshed now rather than re-armed from a negative time.
    if (remaining <= 0 && authenticated) {
        refreshAccessToken();
        // False here too: the refresh reports through accessTokenRefreshed, not through
        // signInFinished or apiStatusChecked.
        return false;
    }
    if (remaining > 0 && authenticated) {
        logging::logDebug("Omitting refreshing access token, as it is still valid (and token timer is not yet elapsed).");
        return false;
    }
    // From here on the manager is not authenticated. A refresh token it still holds is preferred
    // to the persisted one; with neither there is nothing to try.
    std::string refreshToken = httpManager_.refreshToken();
    if (refreshToken.empty()) {
        const fundamentals::Optional<std::string> persisted = refreshTokenProvider_->getRefreshToken();
        if (!persisted.hasValue()) {
            return false;
        }
        refreshToken = persisted.value();
    }
    http::HttpManager& manager = httpManager_;
    const SignOutWatch watch = watchSignOuts();
    executor_.execute<AuthenticationOutcome>(
        "Refresh access token to authenticate current user",
        [&manager, refreshToken, remaining, watch](const fundamentals::AbortSignal& abortSignal) {
            return tryToAuthenticate(manager, refreshToken, remaining, abortSignal, watch);
        },
        [this, watch](AuthenticationOutcome&& outcome) {
            // Emitted even when there is no sign-in result. In that case signInFinished does not
            // follow, unlike in the persisted sign-in.
            emit apiStatusChecked(outcome.first);
            if (outcome.second.hasValue()) {
                finishSignIn(AuthenticationMethod::CurrentUser, outcome.second.value(), watch);
            }
        },
        [](const std::exception& error) {
            logging::logError("Unexpected error during authentication: {}", errorText(error));
        });
    return true;
}

void Authenticator::refreshAccessToken()
{
    // Held until the operation is queued, so two threads calling at once cannot both find the
    // executor idle and both queue a refresh.
    const std::lock_guard<std::mutex> lock(mutex_);
    {
        const auto executorLock = executor_.lock();
        // The request is skipped, not postponed: the operation ahead may itself bring new tokens.
        // The timer is left as it was, so an elapsed one makes the refresh due again.
        if (executor_.runningOperationCount() != 0 || executor_.pendingOperationCount() != 0) {
            logging::logDebug("Won't refresh access token due to pending operations: {}", executor_);
            return;
        }
    }
    const fundamentals::Optional<std::string> token = refreshTokenProvider_->getRefreshToken();
    if (!token.hasValue()) {
        logging::logDebug("Won't refresh access token: refresh token has no value.");
        return;
    }
    http::HttpManager& manager = httpManager_;
    const std::string refreshToken = token.value();
    const SignOutWatch watch = watchSignOuts();
    executor_.execute<RefreshAccessTokenResult>(
        "Refresh access token",
        [&manager, refreshToken](const fundamentals::AbortSignal&) {
            // Qualified because the member function of the same name would otherwise hide the free
            // one.
            return authentication::refreshAccessToken(manager, refreshToken);
        },
        [this, watch](RefreshAccessTokenResult&& result) {
            // Comes before every use of the result, so after a sign-out neither the manager, the
            // timer nor the stored token is changed.
            if (watch.happened()) {
                logging::logInformation("Dropped the result of a token refresh: the user signed out meanwhile.");
                return;
            }
            if (result.status != 0) {
                logging::logWarning("Failed to refresh access token.");
                // The elapsed timer would have the owner's next tick ask again at once, for as long
                // as the token service refuses or fails.
                if (accessTokenTimer_.hasValue()) {
                    // A disarmed timer stays empty. During these 60 seconds
                    // authenticateCurrentUser also sees time remaining, so it asks for no refresh
                    // while the manager is authenticated.
                    accessTokenTimer_ = fundamentals::ExpirationTimer(clock_, failedRefreshRetryDelay);
                }
                return;
            }
            logging::logInformation(
                "Successfully refreshed access token. Setting accessTokenTimer to new expiration: {} seconds.",
                timerSeconds(result.expiresIn));
            httpManager_.setAsAuthenticated(result);
            setAccessTokenTimer(result.expiresIn);
            // The next refresh reads its token from the provider, so a replaced one has to be
            // stored here.
            refreshTokenProvider_->saveRefreshToken(result.refreshToken);
            emit accessTokenRefreshed(result);
        },
        [](const std::exception& error) {
            logging::logError("Unexpected error during refreshing access token: {}", errorText(error));
        });
}

// Runs on the thread that emitted the manager's signal, so it does not touch the timer itself.
void Authenticator::handleAccessTokenRefreshedExternally(const RefreshAccessTokenResult& result)
{
    if (result.status != 0) {
        return;
    }
    // Copied because the reference belongs to the signal's argument, while the handler runs after
    // this call has returned.
    const std::int64_t expiresIn = result.expiresIn;
    const std::string refreshToken = result.refreshToken;
    const SignOutWatch watch = watchSignOuts();
    // The task does no work; it exists so that the handler runs on the pumping thread, behind
    // earlier operations. While it is pending, refreshAccessToken finds the executor busy and does
    // not fetch another token.
    executor_.execute<bool>(
        "Updating timer for externally refreshed access token", [](const fundamentals::AbortSignal&) { return true; },
        [this, expiresIn, refreshToken, watch](bool&&) {
            if (watch.happened()) {
                logging::logInformation("Dropped the result of a token refresh: the user signed out meanwhile.");
                return;
            }
            logging::logInformation("Resetting accessTokenTimer to new expiration: {} seconds.",
                                    timerSeconds(expiresIn));
            setAccessTokenTimer(expiresIn);
            // The token service may have replaced the refresh token: the persisted one would be
            // stale for the next run and for this run's own refreshes.
            refreshTokenProvider_->saveRefreshToken(refreshToken);
        },
        [](const std::exception&) {});
}

} // namespace holvex::authentication
