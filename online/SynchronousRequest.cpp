#include "online/SynchronousRequest.h"

#include "foundation/time/ExpirationTimer.h"
#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "online/HttpDescriptions.h"
#include "online/HttpErrors.h"
#include "online/Url.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace holvex::http {

namespace {

constexpr auto pollInterval = std::chrono::milliseconds(100);

std::mutex uiThreadMutex;
std::thread::id uiThread;

/// The listener of one attempt. The notification task writes the copies, then the state (release),
/// then wakes the waiting thread; that thread reads the state (acquire), then the copies. While the
/// caller waits, it takes the notification task and runs it itself: the outcome reaches it without a
/// hand-over to a listener thread.
class SyncResponseListener : public ResponseListener {
public:
    void onResponse(const HttpRequest& received, const HttpResponse& receivedResponse) override
    {
        request = received;
        response = receivedResponse;
        settle(1);
    }

    void onError(const HttpRequest& received, ErrorType errorType,
                 const fundamentals::Optional<HttpResponse>& receivedResponse) override
    {
        request = received;
        if (receivedResponse) {
            response = *receivedResponse;
        }
        error = errorType;
        settle(2);
    }

    bool takeNotification(std::function<void()>& notification) override
    {
        {
            const std::lock_guard lock(mutex_);
            if (!waited_) {
                return false;
            }
            pending_ = std::move(notification);
        }
        arrived_.notify_all();
        return true;
    }

    /// Waits at most one poll interval for an outcome, returning as soon as one arrives; one handed
    /// over is told here, on the caller's thread.
    void waitForOutcome()
    {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, pollInterval,
                          [this] { return pending_ != nullptr || state.load(std::memory_order_acquire) != 0; });
        runPending(lock);
    }

    /// The caller waits no longer: what was handed over is told now, anything later on a listener
    /// task.
    void release()
    {
        std::unique_lock lock(mutex_);
        waited_ = false;
        runPending(lock);
    }

    HttpRequest request{AuthorisationKind::None, RequestPriority::HighPriority};
    HttpResponse response;
    std::atomic<int> state{0};
    fundamentals::Optional<ErrorType> error;

private:
    void settle(int outcome)
    {
        state.store(outcome, std::memory_order_release);
        // Taking the mutex orders this wake-up after the waiter's last look at the state.
        {
            const std::lock_guard lock(mutex_);
        }
        arrived_.notify_all();
    }

    /// Tells the outcome handed over, if any, with the lock let go (telling it settles the state).
    void runPending(std::unique_lock<std::mutex>& lock)
    {
        if (!pending_) {
            return;
        }
        const std::function<void()> task = std::move(pending_);
        pending_ = nullptr;
        lock.unlock();
        task();
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    bool waited_ = true;            // guarded by mutex_
    std::function<void()> pending_; // guarded by mutex_
};

/// Releases the listener of an attempt when the caller moves on from it.
class AttemptWait {
public:
    explicit AttemptWait(std::shared_ptr<SyncResponseListener> listener) : listener_(std::move(listener)) {}
    ~AttemptWait() { listener_->release(); }
    AttemptWait(const AttemptWait&) = delete;
    AttemptWait& operator=(const AttemptWait&) = delete;

private:
    std::shared_ptr<SyncResponseListener> listener_;
};

using SimpleClockDuration = fundamentals::SimpleClock::duration;

/// How long past a request's deadline its attempt is still waited for: the client ends an attempt at
/// its deadline and reports that within moments. A twentieth of the deadline, within 100 to 500 ms.
SimpleClockDuration reportGrace(SimpleClockDuration deadline)
{
    return std::clamp<SimpleClockDuration>(deadline / 20, std::chrono::milliseconds(100),
                                           std::chrono::milliseconds(500));
}

bool aborted(const fundamentals::AbortSignal* abortSignal)
{
    return abortSignal && abortSignal->isAborted();
}

int attemptsOf(int retryKind)
{
    switch (retryKind) {
    case 0: return 1;
    case 1: return 5;
    case 2: return 10;
    default: return 0;
    }
}

void reportUserInterfaceThread(const HttpRequest& request)
{
    const std::lock_guard lock(uiThreadMutex);
    if (uiThread == std::this_thread::get_id()) {
        logging::logError("Synchronous request made from UI thread: {}", describeRequest(request));
    }
}

/// One synchronous call: the caller's request with its abort and its deadline, which hold for the
/// call as a whole, every attempt and back-off within it.
class SynchronousCall {
public:
    /// The call starts now.
    SynchronousCall(HttpRequest& request, const fundamentals::AbortSignal* abortSignal,
                    const fundamentals::SimpleClock& clock)
        : request_(request), abortSignal_(abortSignal), clock_(clock), callerState_(request.processingState),
          deadline_(request.deadline), callStart_(clock.now())
    {
    }

    bool callAborted() const { return aborted(abortSignal_) || (callerState_ && callerState_->isAborted()); }

    /// The request of the next attempt, with a state of its own and the time left of the deadline.
    HttpRequest nextAttempt(bool first) const
    {
        HttpRequest attempt(request_);
        attempt.processingState = std::make_shared<HttpRequest::ProcessingState>();
        if (deadline_ && !first) {
            attempt.deadline = left();
        }
        return attempt;
    }

    /// Waits for the attempt just sent until it has an outcome, the call is aborted or the attempt is
    /// given up on; answers whether it was given up on.
    bool waitForAttempt(SyncResponseListener& listener) const
    {
        // With a deadline the client ends the attempt by it (and bounds each wait within it by the
        // time-out), so an answer that keeps arriving is waited for; the client's report is given
        // a moment past the deadline. Without one, the attempt has its time-out.
        const fundamentals::ExpirationTimer timer(clock_, std::chrono::seconds(request_.timeout));
        const auto givenUp = [&] {
            return deadline_ ? clock_.now() - callStart_ >= *deadline_ + reportGrace(*deadline_) : timer.isElapsed();
        };
        while (listener.state.load(std::memory_order_acquire) == 0) {
            if (callAborted()) {
                return false;
            }
            if (givenUp()) {
                return true;
            }
            listener.waitForOutcome();
        }
        return false;
    }

    /// After an attempt that timed out: warns, then, with attempts remaining, backs off for a second;
    /// answers whether another attempt may go out.
    bool backOffForRetry(SyncResponseListener& listener, int remaining,
                         fundamentals::SimpleClock::time_point attemptStart) const
    {
        // An attempt that ended before its time-out could run out was ended by the deadline, and no
        // attempt follows it: only the deadline is told.
        if (clock_.now() - attemptStart < std::chrono::seconds(request_.timeout) && deadlinePassed()) {
            logDeadlinePassed();
            return false;
        }
        logging::logWarning("SynchronousRequest: timeout {}s exceeded (remaining attempts {}) while requesting {}. "
                            "RequestId: {}.",
                            request_.timeout, remaining, composeUrl(request_, fundamentals::abbreviate), request_.id);
        if (remaining == 0) {
            return false;
        }
        logging::logChannelInformation("HttpTraffic", "Sleeping while performing sync request");
        const auto backOffStart = clock_.now();
        while (clock_.now() - backOffStart < std::chrono::seconds(1) && !callAborted() && !deadlinePassed()) {
            // Meanwhile the abandoned attempt may report its end.
            if (listener.state.load(std::memory_order_acquire) == 0) {
                listener.waitForOutcome();
            } else {
                std::this_thread::sleep_for(pollInterval);
            }
        }
        if (deadlinePassed()) {
            logDeadlinePassed();
            return false;
        }
        if (listener.state.load(std::memory_order_acquire) == 0 && !isIdempotent(request_.method)) {
            // The server may still be reading the abandoned attempt: sending it again could
            // make it act twice.
            logging::logWarning("SynchronousRequest: the abandoned attempt of request {} may still be in flight; "
                                "it is not sent again.",
                                request_.id);
            return false;
        }
        return true;
    }

    /// Hands the outcome of the attempt to the caller: the request as sent, with the caller's own
    /// deadline and state, and the response.
    RequestState finish(SyncResponseListener& listener, int state, HttpResponse& response) const
    {
        request_ = listener.request;
        request_.deadline = deadline_;
        request_.processingState = callerState_;
        // The listener of this attempt is done: its copy is moved out, not copied again.
        response.headers = std::move(listener.response.headers);
        response.body = std::move(listener.response.body);
        response.version = listener.response.version;
        response.status = listener.response.status;
        response.requestId = request_.id;
        return state == 1 ? RequestState::Ready : RequestState::Failed;
    }

private:
    void logDeadlinePassed() const
    {
        logging::logWarning("SynchronousRequest: the deadline of {} ms passed while requesting {}. RequestId: {}.",
                            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_).count(),
                            composeUrl(request_, fundamentals::abbreviate), request_.id);
    }

    SimpleClockDuration left() const { return *deadline_ - (clock_.now() - callStart_); }
    bool deadlinePassed() const { return deadline_ && left() <= SimpleClockDuration::zero(); }

    HttpRequest& request_;
    const fundamentals::AbortSignal* const abortSignal_;
    const fundamentals::SimpleClock& clock_;
    // The caller's own processing state: aborting it aborts the call. Each attempt gets a state of its
    // own, so that an attempt given up on can be aborted without aborting the next one.
    const std::shared_ptr<HttpRequest::ProcessingState> callerState_;
    const std::optional<SimpleClockDuration> deadline_;
    const fundamentals::SimpleClock::time_point callStart_;
};

} // namespace

void setUserInterfaceThread(std::thread::id thread)
{
    const std::lock_guard lock(uiThreadMutex);
    uiThread = thread;
}

std::string_view requestStateName(RequestState state)
{
    switch (state) {
    case RequestState::Started: return "Started";
    case RequestState::Ready: return "Ready";
    case RequestState::Failed: return "Failed";
    }
    internals::throwUnrecognisedConversion("RequestState", static_cast<long long>(state));
}

RequestState SynchronousRequest(RequestSender& sender, HttpRequest& request, HttpResponse& response, int retryKind,
                                const fundamentals::AbortSignal* abortSignal, const fundamentals::SimpleClock& clock)
{
    reportUserInterfaceThread(request);
    response = HttpResponse();
    const SynchronousCall call(request, abortSignal, clock);
    int remaining = attemptsOf(retryKind);
    for (bool first = true; remaining > 0; first = false) {
        --remaining;
        auto listener = std::make_shared<SyncResponseListener>();
        const AttemptWait wait(listener);
        if (call.callAborted()) {
            return RequestState::Failed;
        }
        HttpRequest attempt = call.nextAttempt(first);
        const auto attemptStart = clock.now();
        sender.sendRequest(attempt, listener);

        bool timedOut = call.waitForAttempt(*listener);
        int state = listener->state.load(std::memory_order_acquire);
        if (state == 0) {
            // Given up on: the attempt must not go on holding a connection and a request thread, nor
            // be sent later from its queue.
            attempt.processingState->abort();
        }
        if (state != 0 && listener->error && *listener->error == ResponseListener::ErrorType::Timeout) {
            timedOut = true;
        }
        if (call.callAborted()
            || (state != 0 && listener->error
                && *listener->error == ResponseListener::ErrorType::BrokenDueToPauseOrAbort)) {
            return RequestState::Failed;
        }
        if (timedOut) {
            if (!call.backOffForRetry(*listener, remaining, attemptStart)) {
                break;
            }
            continue;
        }
        return call.finish(*listener, state, response);
    }
    return RequestState::Failed;
}

ResponseFetcher::ResponseFetcher(const fundamentals::AbortSignal& abortSignal, RequestSender& sender)
    : abortSignal_(abortSignal), sender_(sender)
{
}

HttpResponse ResponseFetcher::fetch(HttpRequest& request)
{
    HttpResponse response;
    const RequestState result =
        SynchronousRequest(sender_, request, response, 1, &abortSignal_, fundamentals::steadyClock());
    if (abortSignal_.isAborted()) {
        return HttpResponse();
    }
    if (result != RequestState::Ready) {
        throw ResponseFetcherError(request.resource, response.status);
    }
    return response;
}

} // namespace holvex::http
