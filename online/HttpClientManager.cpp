/*
 * Sends each request through one of two clients, chosen by whether it needs authorisation: a
 * threaded client, or an authenticated client built on top of it. A background loop, started only
 * when something first needs it, hands on scheduled requests that have come due and checks the
 * access token, then waits out a period. Authentication events travel back from the authenticated
 * client through a listener and mostly leave as Qt signals. The stop mutex guards the start of the
 * loop against its stop, and destruction ends the loop, the request threads and the listener tasks
 * before the clients go.
 */
#include "online/HttpClientManager.h"

#include "logging/LogTemplate.h"
#include "online/OAuthCredentials.h"

#include <exception>
#include <thread>
#include <utility>

namespace holvex::http {

// The counts are given by position, so they depend on the order in which the struct declares its
// members.
RequestThreadCounts RequestThreadCounts::launcher()
{
    return RequestThreadCounts{1, 1, 8};
}

RequestThreadCounts RequestThreadCounts::updater()
{
    return RequestThreadCounts{1, 4, 1};
}

/// Passes the authenticated client's notifications on to the manager, which outlives the client.
class HttpClientManager::AuthListener : public internals::AuthenticationListener {
public:
    explicit AuthListener(HttpClientManager* manager) : manager_(manager) {}

    void onAuthenticated(const RefreshAccessTokenResult& result) override { manager_->onAuthenticated(result); }
    void onAuthenticationFailed(const RefreshAccessTokenResult& result) override
    {
        manager_->onAuthenticationFailed(result);
    }
    void onAuthenticationLost() override { manager_->onAuthenticationLost(); }
    void onAccessTokenRefreshed(const RefreshAccessTokenResult& result) override
    {
        manager_->onAccessTokenRefreshed(result);
    }
    void onAccessTokenRefreshFailed(const RefreshAccessTokenResult& result) override
    {
        manager_->onAccessTokenRefreshFailed(result);
    }
    void onAccessTokenExpired() override { manager_->onAccessTokenExpired(); }

private:
    // Not owned. The manager's destructor resets the authenticated client while the manager's
    // members still exist.
    HttpClientManager* manager_;
};

// Builds both clients but starts no loop; startLoop does that on the first call that needs it.
HttpClientManager::HttpClientManager(scheduling::SleepController& sleepController,
                                     const fundamentals::Optional<std::uint32_t>& webCacheThreads,
                                     const fundamentals::Optional<std::string>& entityTagSuffix,
                                     fundamentals::Optional<std::string> userAgent, HttpClientManagerSettings settings)
    : HttpManager(nullptr)
{
    // Qt needs these types registered by name to copy them into queued signal deliveries.
    qRegisterMetaType<RefreshAccessTokenResult>("holvex::http::RefreshAccessTokenResult");
    qRegisterMetaType<BytesPerSecond>("holvex::http::BytesPerSecond");
    threadedClient_ = std::make_unique<ThreadedHttpClient>(
        clock_, std::move(userAgent), webCacheThreads, settings.threads.download, settings.threads.regular,
        settings.threads.highPriority, 0, entityTagSuffix, std::move(settings.pool));
    const OAuthClientCredentials& credentials = apiClientCredentials();
    // The authenticated client takes a reference to the threaded one, which must therefore be
    // built first and destroyed last.
    authenticatedClient_ = std::make_unique<AuthenticatedHttpClient>(
        credentials.clientId, credentials.clientSecret, *threadedClient_, std::make_shared<AuthListener>(this),
        std::move(settings.calendarClock));
    thread_.setName("HttpClientManager Main");
    // Direct connections run on the emitting thread. A 406 that executeRequest sees on a worker
    // thread makes the manager emit its own signal on that worker, so directly connected receivers
    // run there too.
    connect(threadedClient_.get(), &ThreadedHttpClient::downloadSpeedUpdate, this,
            &HttpClientManager::downloadSpeedUpdate, Qt::DirectConnection);
    connect(threadedClient_.get(), &HttpClient::receivedNotAcceptableResponse, this,
            &HttpClientManager::receivedNotAcceptableResponse, Qt::DirectConnection);
    connect(&sleepController, &scheduling::SleepController::sleep, this, &HttpClientManager::sleep,
            Qt::DirectConnection);
    connect(&sleepController, &scheduling::SleepController::wake, this, &HttpClientManager::wake,
            Qt::DirectConnection);
}

HttpClientManager::~HttpClientManager()
{
    bool started = false;
    {
        // Setting the stop and reading loopStarted_ under one lock leaves startLoop two outcomes:
        // it started the thread before, and the thread is joined below, or it sees the stop and
        // starts nothing. The lock also keeps the stop from slipping in between runPass's check
        // and its wait, where the wake-up would be lost.
        const std::lock_guard lock(stopMutex_);
        stop_.exchange(true);
        started = loopStarted_;
    }
    stopped_.notify_all();
    // Joined without the lock, since the loop has to take it again to come out of its wait. A
    // thread that was never started is not joined.
    if (started) {
        thread_.join();
    }
    // Nothing may call into the authenticated client once it is gone: the request threads and the
    // listener tasks (which re-park 401 answers and may refresh) finish first.
    threadedClient_->shutdown();
    threadedClient_->stopThreads();
    // The loop has ended by now, so the drain has to make its calls to processScheduledRequests
    // itself.
    drainListenerTasks();
    authenticatedClient_.reset();
    threadedClient_.reset();
}

// Polls until no listener task is pending. There is no time limit, so a listener that takes long
// holds up the manager's destruction for as long.
void HttpClientManager::drainListenerTasks()
{
    for (;;) {
        threadedClient_->processScheduledRequests();
        if (threadedClient_->pendingListenerTasks() == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Entry point in the plain function form that startWorker takes; the pointer is the manager that
// startLoop passed.
void HttpClientManager::loop(void* manager)
{
    static_cast<HttpClientManager*>(manager)->runLoop();
}

// May be called any number of times and from several threads: the lock lets one call start the
// thread, and once the stop is set it does nothing.
void HttpClientManager::startLoop()
{
    const std::lock_guard lock(stopMutex_);
    if (loopStarted_ || stop_.load()) {
        return;
    }
    // Throws when the thread cannot start, as the constructor did when it started the thread.
    threads::startWorker(thread_, &HttpClientManager::loop, this);
    // Set only after the start succeeded. If startWorker throws, a later call tries again and the
    // destructor does not join a thread that never ran.
    loopStarted_ = true;
}

// Tells whether the loop was ever started; it stays true after the loop has ended.
bool HttpClientManager::loopStarted() const
{
    const std::lock_guard lock(stopMutex_);
    return loopStarted_;
}

void HttpClientManager::runLoop()
{
    while (!stop_.load()) {
        try {
            runPass();
        } catch (const std::exception& error) {
            // The pause that follows is a plain sleep, which stopped_ does not cut short, so a
            // stop may have to wait it out.
            logging::logError("Uncaught exception occurred in HttpClientManager thread. Error: {}", error.what());
            // A pass that fails again at once must not spin.
            std::this_thread::sleep_for(loopPeriod);
        }
    }
}

// One round of the loop. An exception from either call skips the rest of the round and is caught
// in runLoop.
void HttpClientManager::runPass()
{
    threadedClient_->processScheduledRequests();
    authenticatedClient_->checkAccessToken();
    std::unique_lock lock(stopMutex_);
    // The predicate ignores spurious wake-ups and returns at once if the stop was set before the
    // wait began. Otherwise the next pass comes a full loopPeriod later, so a request that falls
    // due just after a pass waits about that long.
    stopped_.wait_for(lock, loopPeriod, [this] { return stop_.load(); });
}

void HttpClientManager::clearAuthenticationIfAny()
{
    startLoop();
    authenticatedClient_->clearAuthenticationIfAny();
}

void HttpClientManager::clearAuthentication()
{
    startLoop();
    authenticatedClient_->clearAuthentication();
}

void HttpClientManager::setAsAuthenticated(const RefreshAccessTokenResult& result)
{
    // The tokens pass through loggedSecret, so that they are not written to the log as they are.
    logging::logChannelInformation(
        "Security", "HttpClientManager::setAsAuthenticated with user ID {}, refresh token {}, access token {}",
        result.userId, loggedSecret(result.refreshToken), loggedSecret(result.accessToken));
    // The token's expiry is watched from now on.
    startLoop();
    // Comes after startLoop, which can throw: if the loop cannot start, the client is not marked
    // as authenticated.
    authenticatedClient_->setAuthenticated(result);
}

void HttpClientManager::setAsAuthenticatedOffline(std::uint64_t userId)
{
    logging::logDebug("Setting user as authenticated offline with userId {}.", userId);
    // Only the user id is set. No token is handed over, so the loop is not started for it.
    authenticatedClient_->setUserId(userId);
}

void HttpClientManager::addAuthenticationListener(std::shared_ptr<internals::AuthenticationListener> listener)
{
    startLoop();
    authenticatedClient_->addAuthenticationListener(std::move(listener));
}

void HttpClientManager::removeAuthenticationListener(std::shared_ptr<internals::AuthenticationListener> listener)
{
    authenticatedClient_->removeAuthenticationListener(listener);
}

void HttpClientManager::setDownloadThreadCount(std::uint32_t count)
{
    // Zero is ignored and leaves the present count in place.
    if (count == 0) {
        return;
    }
    auto& group = threadedClient_->downloadThreads();
    const std::uint32_t current = group.maximumThreads();
    if (current == count) {
        logging::logInformation("Number of HttpClient download threads is already at {}.", count);
        return;
    }
    logging::logInformation("Changing number of HttpClient download threads: {} -> {}", current, count);
    group.resize(count);
}

void HttpClientManager::setBandwidthLimit(std::uint32_t bytesPerSecond)
{
    // Passed to the pool as it comes, zero included, unlike the thread count above.
    threadedClient_->sessionPool().setBandwidthLimit(static_cast<std::uint64_t>(bytesPerSecond));
}

bool HttpClientManager::isAuthenticated() const
{
    return authenticatedClient_->isAuthenticated();
}

bool HttpClientManager::isAccessTokenValid() const
{
    return authenticatedClient_->isAccessTokenValid();
}

std::string HttpClientManager::refreshToken() const
{
    return authenticatedClient_->refreshToken();
}

std::string HttpClientManager::accessToken() const
{
    return authenticatedClient_->accessToken();
}

TokenState HttpClientManager::tokenState() const
{
    return authenticatedClient_->tokenState();
}

// Picks the client and, for an authorised request, starts the loop as a side effect. The reference
// is valid only as long as the manager lives.
RequestSender& HttpClientManager::senderFor(const HttpRequest& request)
{
    if (request.authorisationKind != AuthorisationKind::None) {
        // A request may park until a refresh, which the loop's token check drives.
        startLoop();
        return *authenticatedClient_;
    }
    return *threadedClient_;
}

void HttpClientManager::sendRequest(const HttpRequest& request, std::shared_ptr<ResponseListener> listener)
{
    // A request without authorisation goes out without the loop ever being started.
    senderFor(request).sendRequest(request, std::move(listener));
}

void HttpClientManager::sendRequestAfter(Duration delay, const HttpRequest& request,
                                         std::shared_ptr<ResponseListener> listener)
{
    // A scheduled request is sent by the loop once it is due.
    startLoop();
    senderFor(request).sendRequestAfter(delay, request, std::move(listener));
}

void HttpClientManager::sendRequestAt(TimePoint timePoint, const HttpRequest& request,
                                      std::shared_ptr<ResponseListener> listener)
{
    // Needed here as well, because senderFor starts the loop only for authorised requests, while
    // any scheduled request depends on it.
    startLoop();
    senderFor(request).sendRequestAt(timePoint, request, std::move(listener));
}

// The authenticated client goes first, as it sends through the threaded one. The loop keeps
// running until the destructor, which shuts the threaded client down again, so that call must bear
// being repeated.
void HttpClientManager::shutdown()
{
    authenticatedClient_->shutdown();
    threadedClient_->shutdown();
}

void HttpClientManager::addDefaultHeadersProvider(DefaultHeadersProvider provider)
{
    threadedClient_->addDefaultHeadersProvider(std::move(provider));
}

fundamentals::UserIdType HttpClientManager::userId() const
{
    return authenticatedClient_->userId();
}

fundamentals::Optional<std::string> HttpClientManager::sessionId() const
{
    return authenticatedClient_->sessionId();
}

// Runs on whichever thread the authenticated client notifies from, and the signal is emitted on
// that thread.
void HttpClientManager::onAuthenticated(const RefreshAccessTokenResult& result)
{
    emit authSuccess(result);
}

// No signal is emitted for a failed authentication, so users of the manager's signals do not hear
// of it here.
void HttpClientManager::onAuthenticationFailed(const RefreshAccessTokenResult& /*result*/) {}

void HttpClientManager::onAuthenticationLost()
{
    emit authLost();
}

void HttpClientManager::onAccessTokenRefreshed(const RefreshAccessTokenResult& result)
{
    emit accessTokenRefreshed(result);
}

void HttpClientManager::onAccessTokenRefreshFailed(const RefreshAccessTokenResult& /*result*/)
{
    // A failed refresh is only logged; the loss or expiry of the authentication has signals of its
    // own.
    logging::logWarning("HttpClientManager authentication refresh token failed.");
}

void HttpClientManager::onAccessTokenExpired()
{
    emit accessTokenExpired();
}

void HttpClientManager::jobQueueStateChanged(bool isBusy)
{
    threadedClient_->sessionPool().setBusy(isBusy);
}

void HttpClientManager::sleep()
{
    logging::logDebug("Sleep occurred. Should stop HttpClientManager.");
}

void HttpClientManager::wake(std::chrono::seconds /*sleepTime*/)
{
    logging::logDebug("Wake occurred. Should restart HttpClientManager.");
}

} // namespace holvex::http
