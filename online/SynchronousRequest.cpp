#include "online/SynchronousRequest.h"

#include "foundation/ExpirationTimer.h"
#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "online/HttpDescriptions.h"
#include "online/HttpErrors.h"
#include "online/Url.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace holvex::http {

namespace {

constexpr auto pollInterval = std::chrono::milliseconds(100);

std::mutex uiThreadMutex;
std::thread::id uiThread;

/// The listener of one attempt. The notification task writes the copies, then the state (release),
/// then wakes the waiting thread; that thread reads the state (acquire), then the copies.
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

    /// Waits at most one poll interval for an outcome, returning as soon as one arrives.
    void waitForOutcome()
    {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, pollInterval, [this] { return state.load(std::memory_order_acquire) != 0; });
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
        { const std::lock_guard lock(mutex_); }
        arrived_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
};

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
    {
        const std::lock_guard lock(uiThreadMutex);
        if (uiThread == std::this_thread::get_id()) {
            logging::logError("Synchronous request made from UI thread: {}", describeRequest(request));
        }
    }
    response = HttpResponse();
    int remaining = attemptsOf(retryKind);
    while (remaining > 0) {
        --remaining;
        auto listener = std::make_shared<SyncResponseListener>();
        if (aborted(abortSignal)) {
            return RequestState::Failed;
        }
        sender.sendRequest(request, listener);

        const fundamentals::ExpirationTimer timer(clock, std::chrono::seconds(request.timeout));
        bool timedOut = false;
        while (listener->state.load(std::memory_order_acquire) == 0) {
            if (aborted(abortSignal)) {
                break;
            }
            if (timer.isElapsed()) {
                timedOut = true;
                break;
            }
            listener->waitForOutcome();
        }
        const int state = listener->state.load(std::memory_order_acquire);
        if (state != 0 && listener->error && *listener->error == ResponseListener::ErrorType::Timeout) {
            timedOut = true;
        }
        if (aborted(abortSignal) ||
            (state != 0 && listener->error && *listener->error == ResponseListener::ErrorType::BrokenDueToPauseOrAbort)) {
            return RequestState::Failed;
        }
        if (timedOut) {
            logging::logWarning("SynchronousRequest: timeout {}s exceeded (remaining attempts {}) while requesting {}. "
                                "RequestId: {}.",
                                request.timeout, remaining, composeUrl(request, fundamentals::abbreviate), request.id);
            logging::logChannelInformation("HttpTraffic", "Sleeping while performing sync request");
            const auto backOffStart = clock.now();
            while (clock.now() - backOffStart < std::chrono::seconds(1) && !aborted(abortSignal)) {
                std::this_thread::sleep_for(pollInterval);
            }
            continue;
        }
        request = listener->request;
        // The listener of this attempt is done: its copy is moved out, not copied again.
        response.headers = std::move(listener->response.headers);
        response.body = std::move(listener->response.body);
        response.version = listener->response.version;
        response.status = listener->response.status;
        response.requestId = request.id;
        return state == 1 ? RequestState::Ready : RequestState::Failed;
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
    const RequestState result = SynchronousRequest(sender_, request, response, 1, &abortSignal_,
                                                   fundamentals::steadyClock());
    if (abortSignal_.isAborted()) {
        return HttpResponse();
    }
    if (result != RequestState::Ready) {
        throw ResponseFetcherError(request.resource, response.status);
    }
    return response;
}

} // namespace holvex::http
