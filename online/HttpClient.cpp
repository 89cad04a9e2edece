// The request engine's queue: default headers stamped on each request, scheduled requests, the
// priority queues, shutdown, and the listener tasks that report each outcome off the worker threads.
// One request's exchange is in HttpClientExchange.cpp, its failures in HttpClientFailures.cpp and the
// entity-tag cache in HttpClientEntityTags.cpp.

#include "online/HttpClient.h"

#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "online/HttpClientInternal.h"
#include "online/Url.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>


namespace holvex::http {

namespace internals {

// Log lines need some name even for a request whose URL does not compose, so a failure here falls
// back to the host instead of passing the exception on.
std::string logUrlOf(const HttpRequest& request)
{
    try {
        return composeUrl(request, fundamentals::abbreviate);
    } catch (const std::exception&) {
        return request.host;
    }
}

} // namespace internals

std::string currentHttpDate()
{
    // The HTTP date form in English whatever the process's locale.
    return Poco::DateTimeFormatter::format(Poco::Timestamp(), Poco::DateTimeFormat::HTTP_FORMAT);
}

// Composing the URL can throw. From sendRequest that reaches the caller at once; for a scheduled
// request it happens when the request falls due, and processScheduledRequests catches it.
HttpClient::RequestContext::RequestContext(const HttpRequest& caller, std::shared_ptr<ResponseListener> callerListener)
    : url(composeUrl(caller))
    , logUrl(internals::logUrlOf(caller))
    , request(caller)
    , listener(std::move(callerListener))
{
}

HttpClient::HttpClient(const fundamentals::SimpleClock& clock, fundamentals::Optional<std::string> userAgent,
                       std::uint64_t bandwidthLimit, fundamentals::Optional<std::string> entityTagSuffix,
                       internals::SessionPoolSettings poolSettings)
    : sessionPool_(std::make_unique<internals::HttpSessionPool>(bandwidthLimit, std::move(poolSettings)))
    , clock_(clock)
    , userAgent_(std::move(userAgent))
    , entityTagSuffix_(std::move(entityTagSuffix))
{
}

HttpClient::~HttpClient()
{
    // Done while all members still exist. They are then destroyed in reverse order of declaration,
    // which puts the listener tasks first and the session pool last.
    shutdown();
}

void HttpClient::addDefaultHeaders(HttpRequest& request) const
{
    // A User-Agent the caller set is kept; the client's own fills in only where there is none.
    if (userAgent_ && !request.headers.count("User-Agent")) {
        request.headers.emplace("User-Agent", *userAgent_);
    }
    request.headers.emplace("X-Schedule-Time", currentHttpDate());
    request.headers.emplace("Accept-Encoding", acceptEncodingValue(request.acceptedEncodings));
    // The providers run on the thread that hands the request in, in the order they were added.
    for (const auto& provider : headerProviders_) {
        for (const auto& [name, value] : provider()) {
            request.headers.emplace(name, value);
        }
    }
}

void HttpClient::sendRequest(const HttpRequest& request, std::shared_ptr<ResponseListener> listener)
{
    HttpRequest copy(request);
    addDefaultHeaders(copy);
    // The context takes over the copy, so the headers added here never show up in the caller's
    // request.
    enqueue(RequestContext::Ptr(new RequestContext(copy, std::move(listener))));
}

void HttpClient::sendRequestAfter(Duration delay, const HttpRequest& request, std::shared_ptr<ResponseListener> listener)
{
    sendRequestAt(clock_.now() + delay, request, std::move(listener));
}

void HttpClient::sendRequestAt(TimePoint timePoint, const HttpRequest& request, std::shared_ptr<ResponseListener> listener)
{
    HttpRequest copy(request);
    // Stamped now, not when the request falls due: X-Schedule-Time holds the moment of scheduling.
    // It happens before the lock, so the providers run without holding up the schedule.
    addDefaultHeaders(copy);
    const std::lock_guard lock(scheduledMutex_);
    // A multimap keeps requests with the same time point side by side, in the order they were
    // added.
    scheduledRequests_.emplace(timePoint, ScheduledRequest(std::move(copy), std::move(listener)));
}

void HttpClient::addDefaultHeadersProvider(DefaultHeadersProvider provider)
{
    headerProviders_.push_back(std::move(provider));
}

void HttpClient::enqueue(RequestContext::Ptr context)
{
    // Checked before queueing. The listener hears of the refusal directly on the calling thread,
    // not through a listener task.
    if (shuttingDown_.load()) {
        logging::logInformation("Won't add new request (ID: {}) to the queue, because client is shutting down.",
                                context->request.id);
        if (context->listener) {
            context->listener->onError(context->request, ResponseListener::ErrorType::BrokenDueToPauseOrAbort, {});
        }
        return;
    }
    // The true makes the new pointer take a reference of its own. Without it, both it and context
    // would release the same single reference.
    if (!enqueueRequest(context->request.priority, Poco::Notification::Ptr(context.get(), true))) {
        failUnperformed(*context);
    }
}

void HttpClient::refuseRequest(Poco::Notification::Ptr notification)
{
    // The cast gives null for a notification of another type, which is then dropped without a
    // report.
    if (RequestContext::Ptr context = notification.cast<RequestContext>()) {
        failUnperformed(*context);
    }
}

void HttpClient::failUnperformed(RequestContext& context)
{
    // Its threads could not start: queued, the request would wait for ever.
    logging::logError("No thread performs {} priority requests; request (ID: {}) fails.", context.request.priority,
                      context.request.id);
    if (context.listener) {
        context.listener->onError(context.request, ResponseListener::ErrorType::Other, {});
    }
}

bool HttpClient::enqueueRequest(RequestPriority priority, Poco::Notification::Ptr request)
{
    // Asked first, so that a request nobody would dequeue never enters a queue; the false makes
    // enqueue() fail it.
    if (!servesPriority(priority)) {
        return false;
    }
    requestQueue(priority).enqueueNotification(std::move(request));
    return true;
}

void HttpClient::processScheduledRequests()
{
    std::vector<ScheduledRequest> unsendable;
    {
        const std::lock_guard lock(scheduledMutex_);
        // The map is ordered by time, so the first entry that is not yet due ends the pass: with
        // entries at 100 and 105 and the clock at 103, the first is sent and the second stays.
        while (!scheduledRequests_.empty() && scheduledRequests_.begin()->first <= clock_.now()) {
            auto& [request, listener] = scheduledRequests_.begin()->second;
            try {
                enqueue(RequestContext::Ptr(new RequestContext(request, listener)));
            } catch (const std::exception& error) {
                // A request whose URL does not compose would stay due forever and fail every pass.
                logging::logError("Scheduled request (requestId: {}) can't be sent: {}", request.id,
                                  logging::outsideText(error.what()));
                // Set aside so that its listener is told after scheduledMutex_ is released. The
                // entry is erased below whether it was sent or not, which is what moves the loop
                // on.
                unsendable.push_back(std::move(scheduledRequests_.begin()->second));
            }
            scheduledRequests_.erase(scheduledRequests_.begin());
        }
    }
    for (auto& [request, listener] : unsendable) {
        if (!listener) {
            continue;
        }
        // Like every outcome, told on a task of its own, never on the thread that drives the schedule.
        const std::uint64_t id = request.id;
        runListenerTask(id, [request = std::move(request), listener = listener] {
            listener->onError(request, ResponseListener::ErrorType::Other, {});
        });
    }
    listenerTasks_.release();
}

std::size_t HttpClient::pendingListenerTasks() const
{
    return listenerTasks_.pending();
}

void HttpClient::shutdown()
{
    // Set before anything is cleared, so that enqueue() refuses from here on. The exchange also
    // tells the first call from later ones, such as the destructor's after an explicit shutdown.
    const bool wasShuttingDown = shuttingDown_.exchange(true);
    {
        const std::lock_guard lock(scheduledMutex_);
        // Scheduled requests are dropped silently: their listeners get no call.
        scheduledRequests_.clear();
    }
    queue_.wakeUpAll();
    sessionPool_->resetAllSessions();
    if (!wasShuttingDown) {
        compactEntityTagDatabase();
    }
}

void HttpClient::startListenerTask(const RequestContext::Ptr& context)
{
    if (!context->listener) {
        return;
    }
    // Holds the listener for the length of this call, since runListenerTask is given a bare
    // pointer.
    const std::shared_ptr<ResponseListener> listener = context->listener;
    runListenerTask(
        context->request.id,
        [context = RequestContext::Ptr(context)]() mutable {
            // Looked at when the task runs, not when the exchange ended: a request aborted in
            // between is reported as broken even if its response arrived whole.
            if (context->request.processingState->isAborted()) {
                context->error = ResponseListener::ErrorType::BrokenDueToPauseOrAbort;
            }
            if (!context->error) {
                context->listener->onResponse(context->request, context->response);
            } else if (!context->withResponse) {
                context->listener->onError(context->request, *context->error, {});
            } else {
                context->listener->onError(context->request, *context->error, context->response);
            }
        },
        listener.get());
}

void HttpClient::runListenerTask(std::uint64_t requestId, std::function<void()> notification,
                                 ResponseListener* listener)
{
    // What the listener throws ends only this notification.
    std::function<void()> guarded = [requestId, notification = std::move(notification)] {
        try {
            notification();
        } catch (const std::exception& error) {
            logging::logError("The listener of request (ID: {}) failed: {}", requestId,
                              logging::outsideText(error.what()));
        } catch (...) {
            logging::logError("The listener of request (ID: {}) failed.", requestId);
        }
    };
    // Three ways are tried in turn: the listener's own thread, a listener thread, then this
    // thread. The function is passed without a move because a refusal hands it to the next way.
    if (listener != nullptr && listener->takeNotification(guarded)) {
        return;
    }
    std::string why;
    if (listenerTasks_.run(guarded, why)) {
        return;
    }
    // Nothing ran: no thread was idle and none could start.
    logging::logError("No task could start for the listener of request (ID: {}): {}. Telling it on this thread.",
                      requestId, logging::outsideText(why));
    // The listener may take long, or wait for another request: what was left for this worker
    // thread goes to another.
    internals::notReturningSoon();
    guarded();
}

} // namespace holvex::http
