#pragma once
// Sends requests with the signed-in user's access token over a plain request sender: a request
// goes out at once while the token is good, waits (parked) while it is being refreshed, and is
// refused while nobody is signed in. A 401 for the current token invalidates it and re-sends the
// request up to three times; the first request that has to wait starts the refresh, which runs on
// the client's own refresh thread, so that no sender (the UI thread among them) waits for the token
// service.

#include "foundation/AbortSignal.h"
#include "online/AuthenticatedRequestSender.h"
#include "online/ResponseListener.h"

#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace holvex::http {

/// Calendar seconds since the epoch; tests hand in their own.
using CalendarClock = std::function<std::int64_t()>;

/// std::time(nullptr).
std::int64_t calendarNow();

namespace internals {

class AuthenticatedHttpClientBase : public QObject {
    Q_OBJECT

public:
    /// A 401 answer re-sends a request at most this often before the answer reaches the caller.
    static constexpr unsigned maximumAuthRetries = 3;

    AuthenticatedHttpClientBase(std::string_view clientId, std::string_view clientSecret, RequestSender& wrapped,
                                std::shared_ptr<internals::AuthenticationListener> listener,
                                CalendarClock clock = calendarNow);
    ~AuthenticatedHttpClientBase() override;
    AuthenticatedHttpClientBase(const AuthenticatedHttpClientBase&) = delete;
    AuthenticatedHttpClientBase& operator=(const AuthenticatedHttpClientBase&) = delete;

    // The send gate.
    virtual void sendRequest(const HttpRequest& request, std::shared_ptr<ResponseListener> listener);
    virtual void sendRequestAfter(RequestSender::Duration delay, const HttpRequest& request,
                                  std::shared_ptr<ResponseListener> listener);
    virtual void sendRequestAt(RequestSender::TimePoint timePoint, const HttpRequest& request,
                               std::shared_ptr<ResponseListener> listener);

    /// clearAuthentication unless nobody is signed in.
    virtual void clearAuthenticationIfAny();
    /// Forgets the tokens and the user, fails every parked request and tells the listeners the
    /// authentication was lost.
    virtual void clearAuthentication();
    /// Stores a sign-in or refresh result (tokens, expiry, user and session id) and makes the token
    /// Valid, all in one step; the next checkAccessToken sends the parked requests.
    virtual void setAuthenticated(const RefreshAccessTokenResult& result);
    /// Applies a token-service result by its status.
    virtual void onAuthenticationFinished(const RefreshAccessTokenResult& result);
    /// Asks the token service for new tokens with the refresh token and applies the result.
    virtual void performRefreshRequest() = 0;

    /// Periodic: invalidates an expired token, else sends the parked requests once the token is
    /// Valid.
    void checkAccessToken();

    void addAuthenticationListener(std::shared_ptr<internals::AuthenticationListener> listener);
    /// Removes the first entry that holds this listener.
    void removeAuthenticationListener(const std::shared_ptr<internals::AuthenticationListener>& listener);

    bool isValid() const;
    bool isAccessTokenValid() const;
    std::string currentAccessToken() const;
    std::string currentRefreshToken() const;
    TokenState currentTokenState() const;
    fundamentals::UserIdType currentUserId() const;
    fundamentals::Optional<std::string> currentSessionId() const;
    /// "Bearer <access token>" while the access token is valid.
    fundamentals::Optional<std::string> authorizationHeaderWhileValid() const;
    std::size_t scheduledRequestCount() const;
    /// A token refresh is running or about to.
    bool isRefreshing() const;

protected:
    enum class SendKind { Now, After, At };

    struct ScheduledRequest {
        HttpRequest request;
        std::shared_ptr<ResponseListener> listener;
        fundamentals::Optional<RequestSender::Duration> delay;
        fundamentals::Optional<RequestSender::TimePoint> timePoint;
    };

    /// Wraps the caller's listener: 401 answers are re-parked here, everything else passes on.
    class CommonListener : public ResponseListener {
    public:
        CommonListener(AuthenticatedHttpClientBase& client, HttpRequest sent,
                       std::shared_ptr<ResponseListener> listener);
        void onResponse(const HttpRequest& request, const HttpResponse& response) override;
        void onError(const HttpRequest& request, ErrorType error,
                     const fundamentals::Optional<HttpResponse>& response) override;

    private:
        AuthenticatedHttpClientBase& client_;
        /// The request as this client sent it, before any redirect moved it to another host.
        HttpRequest sent_;
        std::shared_ptr<ResponseListener> listener_;
    };

    /// Everything one sign-in is. It changes only as a whole, under stateMutex_: sign-in and refresh
    /// (store), clear, invalidation (expiry or a refused token) and an offline sign-in's user id.
    struct SignInState {
        TokenState tokenState = TokenState::NotAvailable;
        std::string accessToken;
        std::string refreshToken;
        /// "Bearer <access token>".
        std::string authorizationHeader;
        std::int64_t accessTokenExpiry = 0;
        fundamentals::UserIdType userId = 0;
        fundamentals::Optional<std::string> sessionId;
        /// Counts every store and clear: a refresh that began under one generation is applied only
        /// while the state is still of it.
        std::uint64_t generation = 0;
    };

    /// The store transition: with `generation`, only while the state is still of it. The state
    /// before the step; nothing when it was not taken.
    std::optional<TokenState> store(const RefreshAccessTokenResult& result, std::optional<std::uint64_t> generation);
    /// Applies a token-service result; a success is stored only under the generation given.
    void finishAuthentication(const RefreshAccessTokenResult& result, std::optional<std::uint64_t> generation);
    /// Has performRefreshRequest run on the client's refresh thread (started when needed), never on
    /// the thread that sends: that may be the UI thread. Requests made meanwhile join one run. When
    /// the thread cannot start, the requests parked for the refresh fail at once.
    void requestRefresh();
    /// Ends the refresh thread: a running refresh stops waiting for the token service, and no other
    /// starts. The derived client calls it before its part is gone.
    void stopRefreshes();
    /// Raised by stopRefreshes.
    const fundamentals::AbortSignal& refreshAbortSignal() const noexcept { return refreshAbort_; }
    /// A copy of the whole state.
    SignInState signInState() const;
    void gate(const ScheduledRequest& entry);
    void sendNow(const ScheduledRequest& entry);
    void scheduleRequest(ScheduledRequest entry);
    void addAuthorization(HttpRequest& request) const;
    void sendScheduledRequests();
    void failScheduledRequests();
    /// Takes the new token state; the caller holds stateMutex_ and changes the rest with it.
    void changeTokenState(TokenState state);
    std::vector<std::shared_ptr<internals::AuthenticationListener>> listenerSnapshot() const;

    const std::string_view clientId_;
    const std::string_view clientSecret_;
    RequestSender& wrapped_;

private:
    void handleUnauthorized(const HttpRequest& received, const HttpRequest& sent,
                            const std::shared_ptr<ResponseListener>& listener, bool& handled);

    void runRefreshes();

    mutable std::mutex refreshMutex_;
    bool refreshWanted_ = false;   // guarded by refreshMutex_
    bool refreshRunning_ = false;  // guarded by refreshMutex_
    bool refreshesStopped_ = false; // guarded by refreshMutex_
    std::thread refreshThread_;     // guarded by refreshMutex_
    fundamentals::AbortSignal refreshAbort_;

    mutable std::mutex listenersMutex_;
    std::vector<std::shared_ptr<internals::AuthenticationListener>> listeners_;
    std::list<ScheduledRequest> scheduledRequests_;
    mutable std::recursive_mutex scheduledMutex_;
    std::mutex retryMutex_;
    std::map<std::uint64_t, unsigned> authRetryCounts_;

protected:
    mutable std::mutex stateMutex_;
    SignInState state_; // guarded by stateMutex_
    CalendarClock clock_;
};

} // namespace internals

class AuthenticatedHttpClient : public internals::AuthenticatedHttpClientBase, public AuthenticatedRequestSender {
    Q_OBJECT

public:
    /// The credentials are the client's own pair for its refreshes; they must outlive the client.
    /// While the process's problem-report sender exists, its reports carry "Authorization" with the
    /// valid access token.
    AuthenticatedHttpClient(std::string_view clientId, std::string_view clientSecret, RequestSender& wrapped,
                            std::shared_ptr<internals::AuthenticationListener> listener,
                            CalendarClock clock = calendarNow);
    ~AuthenticatedHttpClient() override;

    void sendRequest(const HttpRequest& request, std::shared_ptr<ResponseListener> listener) override;
    void sendRequestAfter(Duration delay, const HttpRequest& request,
                          std::shared_ptr<ResponseListener> listener) override;
    void sendRequestAt(TimePoint timePoint, const HttpRequest& request,
                       std::shared_ptr<ResponseListener> listener) override;
    void shutdown() override;
    void addDefaultHeadersProvider(DefaultHeadersProvider provider) override;

    void clearAuthentication() override;
    void setAuthenticated(const RefreshAccessTokenResult& result) override;
    void performRefreshRequest() override;

    /// Token state is Valid.
    bool isAuthenticated() const override;
    bool isAccessTokenValid() const override;
    std::string refreshToken() const override;
    std::string accessToken() const override;
    TokenState tokenState() const override;
    fundamentals::UserIdType userId() const override;
    fundamentals::Optional<std::string> sessionId() const override;

    /// An offline sign-in: only the user id changes.
    void setUserId(fundamentals::UserIdType user);

private:
    bool providerRegistered_ = false;
};

} // namespace holvex::http
