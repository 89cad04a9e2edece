#pragma once
// The one object through which a program sends HTTP requests: it owns the threaded client, the
// authenticated client that wraps it and a thread that drives both every 50 ms, routes each
// request by its authorisation kind, and turns authentication events into signals. The thread
// starts with the first work it has to drive (a scheduled request, a request or a state of the
// sign-in): a run that only sends plain requests (the updater's up-to-date check) has none.

#include "foundation/time/Clock.h"
#include "foundation/Optional.h"
#include "foundation/windows/SleepController.h"
#include "foundation/WorkerThreads.h"
#include "online/AuthenticatedHttpClient.h"
#include "online/DownloadSpeedCalculator.h"
#include "online/HttpManager.h"
#include "online/HttpSessionPool.h"
#include "online/ThreadedHttpClient.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace holvex::http {

/// The most threads of each request-thread group; each starts when a request first finds no idle one.
struct RequestThreadCounts {
    std::uint32_t download = 1;
    std::uint32_t regular = 1;
    std::uint32_t highPriority = 1;

    /// 1, 1, 8: the rewards, the metrics and the store codes share the high-priority group, a
    /// thread for each request in flight, so that none of them waits behind a slow one of another.
    /// The sign-in, its refreshes, the user information and the API status have a lane of their own
    /// (ThreadedHttpClient::signInThreads), so that however many of these are in flight, none of
    /// them holds the sign-in.
    static RequestThreadCounts launcher();
    /// 1, 4, 1.
    static RequestThreadCounts updater();
};

/// What a program or a test may choose beyond the manager's arguments.
struct HttpClientManagerSettings {
    RequestThreadCounts threads = RequestThreadCounts::launcher();
    internals::SessionPoolSettings pool;
    /// Calendar time for the access token's expiry.
    CalendarClock calendarClock = calendarNow;
};

class HttpClientManager : public HttpManager, public internals::AuthenticationListener {
    Q_OBJECT

public:
    /// The manager thread's pause between passes (cut short when the manager is destroyed).
    static constexpr std::chrono::milliseconds loopPeriod{50};

    HttpClientManager(scheduling::SleepController& sleepController,
                      const fundamentals::Optional<std::uint32_t>& webCacheThreads,
                      const fundamentals::Optional<std::string>& entityTagSuffix,
                      fundamentals::Optional<std::string> userAgent, HttpClientManagerSettings settings = {});
    /// Stops the manager thread (when it started), then the request threads and the listener tasks,
    /// and only then destroys the authenticated client and the threaded client.
    ~HttpClientManager() override;
    HttpClientManager(const HttpClientManager&) = delete;
    HttpClientManager& operator=(const HttpClientManager&) = delete;

    // HttpManager.
    void clearAuthenticationIfAny() override;
    void clearAuthentication() override;
    void setAsAuthenticated(const RefreshAccessTokenResult& result) override;
    void setAsAuthenticatedOffline(std::uint64_t userId) override;
    void addAuthenticationListener(std::shared_ptr<internals::AuthenticationListener> listener) override;
    void removeAuthenticationListener(std::shared_ptr<internals::AuthenticationListener> listener) override;
    void setDownloadThreadCount(std::uint32_t count) override;
    void setBandwidthLimit(std::uint32_t bytesPerSecond) override;

    // AuthenticatedToken: the authenticated client's one sign-in state (isAuthenticated: its token
    // is Valid), read under its lock, so that the manager never tells another story than the client.
    bool isAuthenticated() const override;
    bool isAccessTokenValid() const override;
    std::string refreshToken() const override;
    std::string accessToken() const override;
    TokenState tokenState() const override;

    // RequestSender: a request with an authorisation kind goes through the authenticated client.
    void sendRequest(const HttpRequest& request, std::shared_ptr<ResponseListener> listener) override;
    void sendRequestAfter(Duration delay, const HttpRequest& request,
                          std::shared_ptr<ResponseListener> listener) override;
    void sendRequestAt(TimePoint timePoint, const HttpRequest& request,
                       std::shared_ptr<ResponseListener> listener) override;
    void shutdown() override;
    void addDefaultHeadersProvider(DefaultHeadersProvider provider) override;
    fundamentals::UserIdType userId() const override;
    fundamentals::Optional<std::string> sessionId() const override;

    // internals::AuthenticationListener.
    void onAuthenticated(const RefreshAccessTokenResult& result) override;
    void onAuthenticationFailed(const RefreshAccessTokenResult& result) override;
    void onAuthenticationLost() override;
    void onAccessTokenRefreshed(const RefreshAccessTokenResult& result) override;
    void onAccessTokenRefreshFailed(const RefreshAccessTokenResult& result) override;
    void onAccessTokenExpired() override;

    ThreadedHttpClient& threadedClient() noexcept { return *threadedClient_; }
    AuthenticatedHttpClient& authenticatedClient() noexcept { return *authenticatedClient_; }

    /// Whether the manager thread has started.
    bool loopStarted() const;

signals:
    void authSuccess(holvex::http::RefreshAccessTokenResult result);
    void downloadSpeedUpdate(holvex::http::BytesPerSecond speed);
    void receivedNotAcceptableResponse();

public slots:
    void jobQueueStateChanged(bool isBusy);
    void sleep();
    void wake(std::chrono::seconds sleepTime);

private:
    class AuthListener;

    static void loop(void* manager);
    /// Starts the manager thread unless it runs (the periodic work now has something to drive).
    void startLoop();
    void runLoop();
    void runPass();
    /// The client that sends the request: the authenticated one when it has an authorisation kind.
    RequestSender& senderFor(const HttpRequest& request);
    /// Waits until no listener task of the threaded client runs any more.
    void drainListenerTasks();

    fundamentals::StdChronoClock clock_;
    std::unique_ptr<ThreadedHttpClient> threadedClient_;
    std::unique_ptr<AuthenticatedHttpClient> authenticatedClient_;
    std::atomic<bool> stop_{false};
    // The pause between passes ends early when the manager stops; also guards loopStarted_.
    mutable std::mutex stopMutex_;
    std::condition_variable stopped_;
    bool loopStarted_ = false;
    threads::WorkerThread thread_;
};

} // namespace holvex::http
