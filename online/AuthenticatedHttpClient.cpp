/*
 * Decides for an outgoing HTTP request whether it is sent, parked or refused, judging by one
 * sign-in state guarded by stateMutex_. The public send methods meet in gate; sendNow adds the
 * token and wraps the caller's listener in a CommonListener, which brings a 401 back into the
 * queue through handleUnauthorized. Parking the first request under an Invalid token starts the
 * refresh thread, whose result travels through finishAuthentication into store. Storing a token
 * does not itself send what is parked: checkAccessToken has to be called periodically for that. A
 * generation number in the state ties a refresh to the sign-in it began under. A derived client
 * has to call stopRefreshes in its own destructor, because the thread calls its
 * performRefreshRequest.
 */
#include "online/AuthenticatedHttpClient.h"

#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "diagnostics/ProblemReportSender.h"
#include "online/TokenRequests.h"
#include "online/Url.h"

#include <ctime>
#include <exception>
#include <limits>
#include <utility>

namespace holvex::http {

namespace {

constexpr std::string_view trafficChannel = "HttpTraffic";
constexpr std::string_view securityChannel = "Security";
constexpr const char* authorizationHeaderName = "Authorization";

// composeUrl can throw, and scheduleRequest logs the URL before it queues the request. Without the
// placeholder, an address that cannot be composed would keep the request from being parked at all.
std::string logUrl(const HttpRequest& request)
{
    try {
        return composeUrl(request, fundamentals::abbreviate);
    } catch (const std::exception&) {
        return "<unreadable URL>";
    }
}

/// now + lifetime, held at the limits of the range: a service that answers an absurd lifetime
/// gets a token that never or always counts as expired, not an overflow.
std::int64_t expiryTime(std::int64_t now, std::int64_t lifetime)
{
    std::int64_t expiry = 0;
    // An addition overflows only when both operands have the same sign, so the sign of lifetime
    // tells which limit was passed. With now=1000, a lifetime of 3600 gives 4600, and the largest
    // int64 gives the maximum instead of wrapping to a negative expiry.
    if (__builtin_add_overflow(now, lifetime, &expiry)) {
        return lifetime > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return expiry;
}

} // namespace

std::int64_t calendarNow()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

namespace internals {

// The credentials are kept as views and the sender as a reference, so the memory behind all three
// must outlive this object.
AuthenticatedHttpClientBase::AuthenticatedHttpClientBase(std::string_view clientId, std::string_view clientSecret,
                                                         RequestSender& wrapped,
                                                         std::shared_ptr<internals::AuthenticationListener> listener,
                                                         CalendarClock clock)
    : clientId_(clientId), clientSecret_(clientSecret), wrapped_(wrapped), clock_(std::move(clock))
{
    // A null listener is left out because the notification loops call the entries without a null
    // check.
    if (listener) {
        listeners_.push_back(std::move(listener));
    }
}

AuthenticatedHttpClientBase::~AuthenticatedHttpClientBase()
{
    // When the derived destructor has already stopped the refreshes, this call finds no thread
    // left to join. It cannot stand in for that earlier call: by now the derived part is
    // destroyed, and performRefreshRequest is pure virtual here.
    stopRefreshes();
}

void AuthenticatedHttpClientBase::sendRequest(const HttpRequest& request, std::shared_ptr<ResponseListener> listener)
{
    gate(ScheduledRequest{request, std::move(listener), {}, {}});
}

void AuthenticatedHttpClientBase::sendRequestAfter(RequestSender::Duration delay, const HttpRequest& request,
                                                   std::shared_ptr<ResponseListener> listener)
{
    // The delay is stored as given and handed on when the request leaves; time spent parked is not
    // subtracted. A request with a delay of 5 s that is parked for 20 s still reaches the wrapped
    // sender with 5 s.
    gate(ScheduledRequest{request, std::move(listener), delay, {}});
}

void AuthenticatedHttpClientBase::sendRequestAt(RequestSender::TimePoint timePoint, const HttpRequest& request,
                                                std::shared_ptr<ResponseListener> listener)
{
    gate(ScheduledRequest{request, std::move(listener), {}, timePoint});
}

void AuthenticatedHttpClientBase::gate(const ScheduledRequest& entry)
{
    // One copy of the state is used, so that the token state and the expiry compared with it
    // belong to the same sign-in.
    const SignInState current = signInState();
    const TokenState state = current.tokenState;
    // The expiry second itself still counts as good: with an expiry of 1000, a request at 1000 is
    // sent and one at 1001 is parked, even if checkAccessToken has not yet turned the state
    // Invalid.
    if (state == TokenState::Valid && clock_() <= current.accessTokenExpiry) {
        sendNow(entry);
    } else if (state == TokenState::NotAvailable) {
        logging::logCritical("No request should be sent before any login action. Resource: {}",
                             logging::outsideText(entry.request.resource));
        if (entry.listener) {
            // This runs on the caller's thread before the send method returns, so a listener must
            // be ready for onError at once.
            entry.listener->onError(entry.request, ResponseListener::ErrorType::Other, {});
        }
    } else {
        scheduleRequest(entry);
    }
}

// Sends without asking the gate; callers have already seen a Valid token. The authorization is
// read afresh and fixed here, before any delay starts, so a delayed request may arrive with a
// token that has been replaced meanwhile. The 401 that follows is then dealt with by the
// CommonListener. If both a delay and a time point were set, the delay would win.
void AuthenticatedHttpClientBase::sendNow(const ScheduledRequest& entry)
{
    HttpRequest request(entry.request);
    addAuthorization(request);
    auto wrapper = std::make_shared<CommonListener>(*this, request, entry.listener);
    if (entry.delay) {
        wrapped_.sendRequestAfter(*entry.delay, request, std::move(wrapper));
    } else if (entry.timePoint) {
        wrapped_.sendRequestAt(*entry.timePoint, request, std::move(wrapper));
    } else {
        wrapped_.sendRequest(request, std::move(wrapper));
    }
}

void AuthenticatedHttpClientBase::scheduleRequest(ScheduledRequest entry)
{
    logging::logInformation("Scheduling a request for sending later. URL: '{}'", logUrl(entry.request));
    std::unique_lock lock(scheduledMutex_);
    scheduledRequests_.push_back(std::move(entry));
    // Read under the lock, so of two threads that park into an empty queue at the same moment one
    // sees size 1 and the other size 2, and a single one asks for the refresh.
    const bool first = scheduledRequests_.size() == 1;
    // Unlocked before the refresh is requested, because requestRefresh may fail the parked
    // requests and call their listeners, which should not happen under the lock taken here.
    lock.unlock();
    // The first request that has to wait for an invalid token starts the refresh; later ones queue.
    if (first && currentTokenState() == TokenState::Invalid) {
        requestRefresh();
    }
}

void AuthenticatedHttpClientBase::requestRefresh()
{
    {
        const std::lock_guard lock(refreshMutex_);
        if (refreshesStopped_) {
            return;
        }
        // Set before the running check: a thread already at work finds the flag at the top of its
        // loop and makes another pass. Both sides use refreshMutex_, so a wish cannot slip in
        // between the thread's last look and its end.
        refreshWanted_ = true;
        if (refreshRunning_) {
            return;
        }
        // Assigning to a std::thread that is still joinable calls std::terminate, hence the join.
        // It cannot deadlock on the mutex held here: refreshRunning_ is cleared in the thread's
        // last locked step, so the thread no longer needs it.
        if (refreshThread_.joinable()) {
            // Its run has ended: it only has to return.
            refreshThread_.join();
        }
        try {
            // The new thread begins by taking refreshMutex_, which is held here, so it cannot
            // clear refreshRunning_ before the next line has set it. If the constructor throws,
            // the flag stays false and a later call can try again.
            refreshThread_ = std::thread([this] { runRefreshes(); });
            refreshRunning_ = true;
            return;
        } catch (const std::exception& error) {
            refreshWanted_ = false;
            logging::logError("Cannot start a token refresh: {}", logging::outsideText(error.what()));
        }
    }
    // Nothing would ever send the requests that wait for it; the next one to park tries again.
    failScheduledRequests();
}

bool AuthenticatedHttpClientBase::isRefreshing() const
{
    const std::lock_guard lock(refreshMutex_);
    return refreshRunning_;
}

void AuthenticatedHttpClientBase::runRefreshes()
{
    for (;;) {
        {
            const std::lock_guard lock(refreshMutex_);
            // The decision to end and the clearing of refreshRunning_ share one locked step.
            // Otherwise requestRefresh could see a running thread that has already decided to
            // leave, and its wish would be lost.
            if (!refreshWanted_ || refreshesStopped_) {
                refreshRunning_ = false;
                return;
            }
            // Cleared before the refresh and not after it, so that a wish made during the run
            // survives. Several such wishes merge into one more pass, which performRefreshRequest
            // ends early if the token is no longer Invalid.
            refreshWanted_ = false;
        }
        // An exception that left the thread function would end the process through std::terminate.
        try {
            performRefreshRequest();
        } catch (const std::exception& error) {
            logging::logError("The token refresh failed: {}", logging::outsideText(error.what()));
        }
    }
}

// Must not be called on the refresh thread, which would then try to join itself. A repeated call
// is harmless to the join, since the first one has moved the thread out.
void AuthenticatedHttpClientBase::stopRefreshes()
{
    std::thread running;
    {
        const std::lock_guard lock(refreshMutex_);
        refreshesStopped_ = true;
        // Taken out under the lock but joined after it: the thread needs refreshMutex_ to see the
        // stop flag, so joining while holding the mutex would deadlock. The flag is set before the
        // abort, so the loop ends once the aborted refresh returns, even if another was wanted.
        running = std::move(refreshThread_);
    }
    refreshAbort_.abort(fundamentals::AbortReason::ClientShutdown);
    if (running.joinable()) {
        running.join();
    }
}

void AuthenticatedHttpClientBase::addAuthorization(HttpRequest& request) const
{
    switch (request.authorisationKind) {
    case AuthorisationKind::BearerHeader: {
        const std::string header = signInState().authorizationHeader;
        request.setHeader(authorizationHeaderName, header);
        logging::logChannelInformation(trafficChannel, "Sending request with authorization header: {}",
                                       loggedSecret(header));
        break;
    }
    case AuthorisationKind::TokenParameter: {
        const std::string token = currentAccessToken();
        // A re-sent request still has the token parameter of its previous sending, since
        // handleUnauthorized removes just the header. Without the erase, emplace would not replace
        // that old token.
        request.parameters.erase("token");
        request.parameters.emplace("token", token);
        logging::logChannelInformation(trafficChannel, "Sending request with authorization param: {}",
                                       loggedSecret(token));
        break;
    }
    case AuthorisationKind::None:
        break;
    }
}

void AuthenticatedHttpClientBase::clearAuthenticationIfAny()
{
    if (currentTokenState() != TokenState::NotAvailable) {
        clearAuthentication();
    }
}

void AuthenticatedHttpClientBase::clearAuthentication()
{
    logging::logInformation("Clearing authentication.");
    {
        const std::lock_guard lock(stateMutex_);
        changeTokenState(TokenState::NotAvailable);
        // The old generation is read before the assignment replaces the state. Going from 4 to 5,
        // for example, makes finishAuthentication drop the answer of a refresh that began under 4.
        state_ = SignInState{TokenState::NotAvailable, {}, {}, {}, 0, 0, {}, state_.generation + 1};
    }
    // Parked requests must not wait for a user that is gone, nor leave later with another's token.
    failScheduledRequests();
    // The listeners are called after stateMutex_ is released: it is not recursive, so one that
    // asked for the token state would otherwise deadlock.
    for (const auto& listener : listenerSnapshot()) {
        listener->onAuthenticationLost();
    }
}

void AuthenticatedHttpClientBase::setAuthenticated(const RefreshAccessTokenResult& result)
{
    // Without a generation the result is stored whatever the state is. Unlike
    // onAuthenticationFinished, this tells no listener.
    store(result, std::nullopt);
}

std::optional<TokenState> AuthenticatedHttpClientBase::store(const RefreshAccessTokenResult& result,
                                                             std::optional<std::uint64_t> generation)
{
    logging::logDebug("Setting user as authenticated with userId {}.", result.userId);
    // The state turns Valid together with the token, its expiry and the user: neither the manager's
    // expiry check nor a reader of the user id may see a Valid state with the previous sign-in's.
    // The generation is checked in the same step: a sign-out or sign-in that came after the refresh
    // began is never undone by its answer.
    const std::lock_guard lock(stateMutex_);
    if (generation && *generation != state_.generation) {
        return std::nullopt;
    }
    const TokenState before = state_.tokenState;
    changeTokenState(TokenState::Valid);
    state_.accessToken = result.accessToken;
    state_.refreshToken = result.refreshToken;
    state_.authorizationHeader = "Bearer " + result.accessToken;
    // The service gives a lifetime, the state keeps a point in time: 3600 received at 1000 is
    // stored as 4600. The clock runs under stateMutex_ here, so it must not call back into this
    // client.
    state_.accessTokenExpiry = expiryTime(clock_(), result.expiresIn);
    state_.userId = result.userId;
    state_.sessionId = result.sessionId;
    // If two refreshes both began under generation 7, the first to be stored makes it 8 and the
    // second is dropped.
    ++state_.generation;
    return before;
}

void AuthenticatedHttpClientBase::onAuthenticationFinished(const RefreshAccessTokenResult& result)
{
    finishAuthentication(result, std::nullopt);
}

void AuthenticatedHttpClientBase::finishAuthentication(const RefreshAccessTokenResult& result,
                                                       std::optional<std::uint64_t> generation)
{
    // The user signed out or in again while the token service answered: its answer must not sign
    // them in again, nor fail what they do next. A success is checked once more as it is stored.
    const auto dropped = [] {
        logging::logInformation("Dropped the result of a token refresh: the sign-in changed meanwhile.");
    };
    const SignInState current = signInState();
    // For the failure statuses this is the sole generation check. For a success the state may
    // still change after this copy was taken, which is why store compares again under its lock.
    if (generation && *generation != current.generation) {
        dropped();
        return;
    }
    TokenState before = current.tokenState;
    switch (result.status) {
    case 0: {
        const auto stored = store(result, generation);
        if (!stored) {
            dropped();
            return;
        }
        // Taken from the store step because the earlier copy may be out of date; it decides
        // whether listeners hear of a new sign-in or of a refreshed token. Parked requests are not
        // sent here but by the next checkAccessToken.
        before = *stored;
        logging::logChannelInformation(securityChannel, "Finished authentication: access token={}, refresh token={}",
                                       loggedSecret(result.accessToken), loggedSecret(result.refreshToken));
        for (const auto& listener : listenerSnapshot()) {
            if (before == TokenState::NotAvailable) {
                listener->onAuthenticated(result);
            } else {
                listener->onAccessTokenRefreshed(result);
            }
        }
        break;
    }
    // Only the listeners are told: the tokens and the parked requests stay as they are, and
    // clearAuthentication is what drops them.
    case 1:
        logging::logWarning("Authorization response is HTTP_INVALID_REQUEST; assuming our credentials are invalid.");
        for (const auto& listener : listenerSnapshot()) {
            listener->onAuthenticationLost();
        }
        break;
    case 2:
    case 3:
        // Statuses 2 and 3 differ only in their log line. What matters is whether somebody was
        // signed in: if not, a sign-in failed; otherwise it was a refresh, and the requests parked
        // for it fail too.
        if (before == TokenState::NotAvailable) {
            if (result.status == 3) {
                logging::logInformation("Access is denied during authentication.");
            } else {
                logging::logWarning("Failed to authenticate.");
            }
            for (const auto& listener : listenerSnapshot()) {
                listener->onAuthenticationFailed(result);
            }
        } else {
            if (result.status == 3) {
                logging::logInformation("Access is denied during refresh authentication.");
            } else {
                logging::logWarning("Failed to refresh authentication.");
            }
            // The token state is left alone, so if it is Invalid, the next request to park finds
            // an empty queue and starts a new refresh.
            failScheduledRequests();
            for (const auto& listener : listenerSnapshot()) {
                listener->onAccessTokenRefreshFailed(result);
            }
        }
        break;
    default:
        // No answer from the token service: parked requests wait for another path to a valid token.
        break;
    }
}

void AuthenticatedHttpClientBase::checkAccessToken()
{
    const std::int64_t now = clock_();
    TokenState state;
    bool expired = false;
    {
        // Decided and done in one step, so that a token stored meanwhile is not taken for expired.
        const std::lock_guard lock(stateMutex_);
        // Exact opposite of the gate's comparison, so a token is either good for sending or due
        // for invalidation. Requiring Valid also means that one expiry is reported once, not on
        // each periodic call.
        if (state_.tokenState == TokenState::Valid && now > state_.accessTokenExpiry) {
            logging::logInformation("Assuming that current access token has expired: now={}, expires={}", now,
                                    state_.accessTokenExpiry);
            changeTokenState(TokenState::Invalid);
            expired = true;
        }
        state = state_.tokenState;
    }
    if (expired) {
        for (const auto& listener : listenerSnapshot()) {
            listener->onAccessTokenExpired();
        }
        return;
    }
    // Without the count, a periodic call with nothing parked would still log that it sends 0
    // requests.
    if (state == TokenState::Valid && scheduledRequestCount() != 0) {
        sendScheduledRequests();
    }
}

void AuthenticatedHttpClientBase::sendScheduledRequests()
{
    // Held while sending, which needs the mutex to be recursive: a sender that answers 401
    // synchronously leads back into scheduleRequest on this same thread. For that reason too, an
    // entry is removed from the queue before it is sent.
    const std::lock_guard lock(scheduledMutex_);
    logging::logInformation("Sending {} scheduled requests.", scheduledRequests_.size());
    while (!scheduledRequests_.empty()) {
        const ScheduledRequest entry = std::move(scheduledRequests_.front());
        scheduledRequests_.pop_front();
        sendNow(entry);
    }
}

void AuthenticatedHttpClientBase::failScheduledRequests()
{
    std::list<ScheduledRequest> failed;
    {
        const std::lock_guard lock(scheduledMutex_);
        logging::logInformation("Failing {} scheduled requests", scheduledRequests_.size());
        // The queue is emptied in one step and the listeners are called without the lock. A
        // listener that sends a new request from onError therefore parks it in the fresh queue,
        // and this round does not fail it.
        failed.swap(scheduledRequests_);
    }
    for (const auto& entry : failed) {
        if (entry.listener) {
            entry.listener->onError(entry.request, ResponseListener::ErrorType::Other, {});
        }
    }
}

void AuthenticatedHttpClientBase::changeTokenState(TokenState state)
{
    logging::logInformation("Changing access token state from '{}' to '{}'.", state_.tokenState, state);
    state_.tokenState = state;
}

void AuthenticatedHttpClientBase::addAuthenticationListener(std::shared_ptr<internals::AuthenticationListener> listener)
{
    const std::lock_guard lock(listenersMutex_);
    listeners_.push_back(std::move(listener));
}

void AuthenticatedHttpClientBase::removeAuthenticationListener(
    const std::shared_ptr<internals::AuthenticationListener>& listener)
{
    const std::lock_guard lock(listenersMutex_);
    for (auto entry = listeners_.begin(); entry != listeners_.end(); ++entry) {
        if (entry->get() == listener.get()) {
            listeners_.erase(entry);
            // Leaving at once is required as well as sufficient: erase has invalidated the
            // iterator.
            return;
        }
    }
}

// Notifying from a copy lets a listener add or remove listeners during the call without a deadlock
// or a broken iteration. One removed during a round may still be called in it; the shared pointer
// keeps it alive until then.
std::vector<std::shared_ptr<internals::AuthenticationListener>> AuthenticatedHttpClientBase::listenerSnapshot() const
{
    const std::lock_guard lock(listenersMutex_);
    return listeners_;
}

// Looks at the state without the clock. With an expiry of 1000 and the time at 1001, this stays
// true until checkAccessToken runs, while isAccessTokenValid is already false.
bool AuthenticatedHttpClientBase::isValid() const
{
    return currentTokenState() == TokenState::Valid;
}

AuthenticatedHttpClientBase::SignInState AuthenticatedHttpClientBase::signInState() const
{
    const std::lock_guard lock(stateMutex_);
    return state_;
}

bool AuthenticatedHttpClientBase::isAccessTokenValid() const
{
    const std::lock_guard lock(stateMutex_);
    return state_.tokenState == TokenState::Valid && clock_() <= state_.accessTokenExpiry;
}

std::string AuthenticatedHttpClientBase::currentAccessToken() const
{
    const std::lock_guard lock(stateMutex_);
    return state_.accessToken;
}

std::string AuthenticatedHttpClientBase::currentRefreshToken() const
{
    const std::lock_guard lock(stateMutex_);
    return state_.refreshToken;
}

TokenState AuthenticatedHttpClientBase::currentTokenState() const
{
    const std::lock_guard lock(stateMutex_);
    return state_.tokenState;
}

fundamentals::UserIdType AuthenticatedHttpClientBase::currentUserId() const
{
    const std::lock_guard lock(stateMutex_);
    return state_.userId;
}

fundamentals::Optional<std::string> AuthenticatedHttpClientBase::currentSessionId() const
{
    const std::lock_guard lock(stateMutex_);
    return state_.sessionId;
}

fundamentals::Optional<std::string> AuthenticatedHttpClientBase::authorizationHeaderWhileValid() const
{
    const std::lock_guard lock(stateMutex_);
    // State, expiry and header are read under one lock, so the header returned is the one whose
    // validity was just tested.
    if (state_.tokenState == TokenState::Valid && clock_() <= state_.accessTokenExpiry) {
        return state_.authorizationHeader;
    }
    return {};
}

std::size_t AuthenticatedHttpClientBase::scheduledRequestCount() const
{
    const std::lock_guard lock(scheduledMutex_);
    return scheduledRequests_.size();
}

// Holds the client by reference, so the client must still exist when an answer arrives.
AuthenticatedHttpClientBase::CommonListener::CommonListener(AuthenticatedHttpClientBase& client, HttpRequest sent,
                                                            std::shared_ptr<ResponseListener> listener)
    : client_(client), sent_(std::move(sent)), listener_(std::move(listener))
{
}

void AuthenticatedHttpClientBase::CommonListener::onResponse(const HttpRequest& request, const HttpResponse& response)
{
    if (response.status == 401) {
        bool handled = false;
        client_.handleUnauthorized(request, sent_, listener_, handled);
        // The caller hears nothing of this 401; its listener travels with the re-parked request
        // and gets that one's answer.
        if (handled) {
            return;
        }
    }
    {
        const std::lock_guard lock(client_.retryMutex_);
        // A final answer ends the count, so a later request with the same id starts again with its
        // full number of retries.
        client_.authRetryCounts_.erase(request.id);
    }
    if (listener_) {
        listener_->onResponse(request, response);
    }
}

void AuthenticatedHttpClientBase::CommonListener::onError(const HttpRequest& request, ErrorType error,
                                                          const fundamentals::Optional<HttpResponse>& response)
{
    if (listener_) {
        listener_->onError(request, error, response);
    }
}

void AuthenticatedHttpClientBase::handleUnauthorized(const HttpRequest& received, const HttpRequest& sent,
                                                     const std::shared_ptr<ResponseListener>& listener, bool& handled)
{
    {
        const std::lock_guard lock(stateMutex_);
        const std::string carried = received.header(authorizationHeaderName);
        // A late 401 must not spoil a newer token. If a request left with token A and a refresh
        // has since stored B, the headers differ, B stays Valid and the request is parked to go
        // again with B. An answer whose request carries no such header, as after a redirect,
        // proves nothing about the token either.
        if (state_.tokenState == TokenState::Valid && !carried.empty() && carried == state_.authorizationHeader) {
            logging::logWarning("It was current authorization header that failed; invalidating access token.");
            changeTokenState(TokenState::Invalid);
        }
    }
    unsigned count;
    {
        const std::lock_guard lock(retryMutex_);
        // A new id starts at 0, so its first 401 counts as 1. Counts 1 to 3 park the request
        // again; the fourth 401 leaves handled false and reaches the caller, after four sendings
        // in all.
        count = ++authRetryCounts_[received.id];
    }
    if (count <= maximumAuthRetries) {
        // The request goes again as it was first sent: a redirect's target never gets the token.
        HttpRequest again(sent);
        again.headers.erase(authorizationHeaderName);
        // The state was changed above, before this call, because scheduleRequest starts a refresh
        // only when it finds the token Invalid. No delay or time point is passed on: the first
        // sending has already used it.
        scheduleRequest(ScheduledRequest{std::move(again), listener, {}, {}});
        handled = true;
        return;
    }
    logging::logWarning("Request {} exceeded authentication retry limit.", received.id);
}

} // namespace internals

AuthenticatedHttpClient::AuthenticatedHttpClient(std::string_view clientId, std::string_view clientSecret,
                                                 RequestSender& wrapped,
                                                 std::shared_ptr<internals::AuthenticationListener> listener,
                                                 CalendarClock clock)
    : AuthenticatedHttpClientBase(clientId, clientSecret, wrapped, std::move(listener), std::move(clock))
{
    if (const auto sender = problem_reports::ProblemReportSender::instance()) {
        try {
            // The provider captures this, so the destructor has to unregister it before the object
            // is gone. If registering throws, providerRegistered_ stays false and the client works
            // without it.
            sender->registerValueProvider(authorizationHeaderName, [this] { return authorizationHeaderWhileValid(); });
            providerRegistered_ = true;
        } catch (const std::exception& error) {
            logging::logWarning("Problem reports will not carry the authorization: {}", error.what());
        }
    }
}

AuthenticatedHttpClient::~AuthenticatedHttpClient()
{
    logging::logInformation("Destroying AuthenticatedHttpClient.");
    // The refresh thread runs this part's refresh: it ends while the part still exists.
    stopRefreshes();
    if (!providerRegistered_) {
        return;
    }
    if (const auto sender = problem_reports::ProblemReportSender::instance()) {
        // An exception that escaped a destructor would end the process, so a failure is just
        // logged.
        try {
            sender->unregisterValueProvider(authorizationHeaderName);
        } catch (const std::exception& error) {
            logging::logWarning("Failed to unregister the authorization provider: {}", error.what());
        }
    }
}

void AuthenticatedHttpClient::sendRequest(const HttpRequest& request, std::shared_ptr<ResponseListener> listener)
{
    // Held here so the listener outlives a synchronous refusal inside the gate.
    const auto keep = listener;
    AuthenticatedHttpClientBase::sendRequest(request, std::move(listener));
}

void AuthenticatedHttpClient::sendRequestAfter(Duration delay, const HttpRequest& request,
                                               std::shared_ptr<ResponseListener> listener)
{
    const auto keep = listener;
    AuthenticatedHttpClientBase::sendRequestAfter(delay, request, std::move(listener));
}

void AuthenticatedHttpClient::sendRequestAt(TimePoint timePoint, const HttpRequest& request,
                                            std::shared_ptr<ResponseListener> listener)
{
    const auto keep = listener;
    AuthenticatedHttpClientBase::sendRequestAt(timePoint, request, std::move(listener));
}

void AuthenticatedHttpClient::shutdown()
{
    // Reaches the wrapped sender only; the refresh thread is ended by the destructor, not here.
    wrapped_.shutdown();
}

void AuthenticatedHttpClient::addDefaultHeadersProvider(DefaultHeadersProvider provider)
{
    wrapped_.addDefaultHeadersProvider(std::move(provider));
}

void AuthenticatedHttpClient::clearAuthentication()
{
    AuthenticatedHttpClientBase::clearAuthentication();
}

void AuthenticatedHttpClient::setAuthenticated(const RefreshAccessTokenResult& result)
{
    AuthenticatedHttpClientBase::setAuthenticated(result);
}

void AuthenticatedHttpClient::performRefreshRequest()
{
    // The token, the session and the generation of one state: a sign-out between reading them must
    // not let a refresh of the user gone sign them in again.
    const SignInState begun = signInState();
    // Reached when a wish was left over from a run that has already stored a token, or after a
    // sign-out. Asking the service again would be needless in the first case and wrong in the
    // second.
    if (begun.tokenState != TokenState::Invalid) {
        logging::logInformation("No token refresh: the access token is {} by now.", begun.tokenState);
        return;
    }
    logging::logChannelInformation(securityChannel, "Performing a refresh request: refresh token={}",
                                   loggedSecret(begun.refreshToken));
    // Goes straight to the wrapped sender: through the gate, the refresh would itself be parked,
    // waiting for the token it is meant to fetch.
    const RefreshAccessTokenResult result = fetchAccessToken(wrapped_, begun.refreshToken, clientId_, clientSecret_,
                                                             begun.sessionId, &refreshAbortSignal());
    finishAuthentication(result, begun.generation);
}

bool AuthenticatedHttpClient::isAuthenticated() const
{
    return isValid();
}

bool AuthenticatedHttpClient::isAccessTokenValid() const
{
    return AuthenticatedHttpClientBase::isAccessTokenValid();
}

std::string AuthenticatedHttpClient::refreshToken() const
{
    return currentRefreshToken();
}

std::string AuthenticatedHttpClient::accessToken() const
{
    return currentAccessToken();
}

TokenState AuthenticatedHttpClient::tokenState() const
{
    return currentTokenState();
}

fundamentals::UserIdType AuthenticatedHttpClient::userId() const
{
    return currentUserId();
}

fundamentals::Optional<std::string> AuthenticatedHttpClient::sessionId() const
{
    return currentSessionId();
}

void AuthenticatedHttpClient::setUserId(fundamentals::UserIdType user)
{
    const std::lock_guard lock(stateMutex_);
    // The token state stays as it is, so with nobody signed in the gate still refuses requests.
    // The generation is not raised either: a refresh under way is still applied, and its success
    // replaces this id.
    state_.userId = user;
}

} // namespace holvex::http
