#pragma once
// The request engine: stamps default headers on requests, queues them by priority, performs each on
// a worker thread over a pooled session (redirects, compressed bodies, the entity-tag cache) and
// reports the outcome to the listener on a listener thread (ListenerTasks), or on the listener's own
// waiting thread when it takes the report (ResponseListener::takeNotification), never on a worker
// thread.

#include "foundation/time/Clock.h"
#include "foundation/Optional.h"
#include "online/EntityTagCache.h"
#include "online/HttpMessage.h"
#include "online/HttpSessionPool.h"
#include "online/ListenerTasks.h"
#include "online/RequestSender.h"

#include <QObject>

#include <Poco/Notification.h>
#include <Poco/NotificationQueue.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace holvex::http {

/// Bodies larger than this are refused, whether announced or counted while reading.
inline constexpr std::uint64_t maximumResponseSize = 104857600;
/// Redirects followed for one request before the redirect itself is delivered.
inline constexpr int maximumRedirects = 10;

class HttpClient : public QObject, public RequestSender {
    Q_OBJECT

public:
    /// One request on its way through the queue, the worker thread and the listener task.
    class RequestContext : public Poco::Notification {
    public:
        using Ptr = Poco::AutoPtr<RequestContext>;

        RequestContext(const HttpRequest& request, std::shared_ptr<ResponseListener> listener);

        /// The unmasked URL at creation, the entity-tag cache's key.
        std::string url;
        /// The URL as log lines show it.
        std::string logUrl;
        HttpRequest request;
        HttpResponse response;
        std::shared_ptr<ResponseListener> listener;
        fundamentals::Optional<ResponseListener::ErrorType> error;
        /// The entity-tag cache when the request takes part in caching, else null.
        std::shared_ptr<EntityTagCache> cache;
        /// The cache's key of the url, for log lines.
        std::string cacheKey;
        /// The tag and body found in the cache (empty when none).
        CachedResponse entityTag;
        /// False when the failure left nothing worth showing: the listener gets no response.
        bool withResponse = true;
    };

    /// `entityTagSuffix` present: GET requests with `useETagCache` are cached in the database it
    /// selects, through the entity-tag cache the program installed (none: nothing is cached). `poolSettings` are the session pool's (tests hand in their own TLS context).
    HttpClient(const fundamentals::SimpleClock& clock, fundamentals::Optional<std::string> userAgent,
               std::uint64_t bandwidthLimit, fundamentals::Optional<std::string> entityTagSuffix,
               internals::SessionPoolSettings poolSettings = {});
    /// Shuts down, then releases the listener tasks (waiting for them) and the session pool last.
    ~HttpClient() override;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    /// True while the worker threads run.
    virtual bool isRunning() const = 0;
    /// The queue that serves the priority.
    virtual Poco::NotificationQueue& requestQueue(RequestPriority priority) = 0;
    /// Whether any thread takes the priority's requests off its queue; a request no thread would
    /// ever perform fails at once instead.
    virtual bool servesPriority(RequestPriority priority) const = 0;

    void sendRequest(const HttpRequest& request, std::shared_ptr<ResponseListener> listener) override;
    void sendRequestAfter(Duration delay, const HttpRequest& request,
                          std::shared_ptr<ResponseListener> listener) override;
    void sendRequestAt(TimePoint timePoint, const HttpRequest& request,
                       std::shared_ptr<ResponseListener> listener) override;
    /// Refuses new requests, drops scheduled ones, breaks every pooled session; the first call also
    /// compacts the entity-tag database.
    void shutdown() override;
    void addDefaultHeadersProvider(DefaultHeadersProvider provider) override;

    /// Sends the scheduled requests that are due and releases finished listener tasks. The owner
    /// calls it periodically.
    void processScheduledRequests();

    /// Performs one dequeued request on the calling (worker) thread. Never throws: whatever keeps
    /// the request from being performed (a watch thread that cannot start among them) fails it.
    void performRequest(Poco::Notification::Ptr notification);
    /// Fails, on the calling thread, a queued request that no worker will ever take.
    void refuseRequest(Poco::Notification::Ptr notification);

    internals::HttpSessionPool& sessionPool() noexcept { return *sessionPool_; }
    std::size_t pendingListenerTasks() const;

signals:
    void receivedNotAcceptableResponse();

protected:
    /// Queues the request for a worker of its priority; false when no worker will ever take it.
    /// The base puts it on requestQueue.
    virtual bool enqueueRequest(RequestPriority priority, Poco::Notification::Ptr request);

private:
    using ScheduledRequest = std::pair<HttpRequest, std::shared_ptr<ResponseListener>>;

    void addDefaultHeaders(HttpRequest& request) const;
    void enqueue(RequestContext::Ptr context);
    void executeRequest(RequestContext& context, const Poco::Timestamp& start, int depth);
    std::shared_ptr<internals::HttpSessionPool::PooledSession> createAbortablePooledSession(RequestContext& context);
    void handleFailure(RequestContext& context, const Poco::Timestamp& start, std::exception_ptr failure);
    void logRequestError(const RequestContext& context, const Poco::Timestamp& start, std::exception_ptr failure);
    /// Takes the received response over: its body is moved, never copied.
    void copyResponse(RequestContext& context, HttpResponse received);
    bool followRedirect(RequestContext& context, const std::string& location);
    void startListenerTask(const RequestContext::Ptr& context);
    /// Logs that no thread performs the request and tells its listener so at once.
    static void failUnperformed(RequestContext& context);
    /// Runs the notification of a listener on a listener thread, or on the calling thread when none
    /// is idle and none can start (a listener is told even when no thread is left for it); first
    /// offered to the listener (when given), which may run it on a thread of its own.
    void runListenerTask(std::uint64_t requestId, std::function<void()> notification,
                         ResponseListener* listener = nullptr);
    bool cachesRequest(const HttpRequest& request) const;
    void lookUpEntityTag(RequestContext& context);
    void storeEntityTag(RequestContext& context);
    void compactEntityTagDatabase();

    std::unique_ptr<internals::HttpSessionPool> sessionPool_;
    const fundamentals::SimpleClock& clock_;
    Poco::NotificationQueue queue_;
    fundamentals::Optional<std::string> userAgent_;
    fundamentals::Optional<std::string> entityTagSuffix_;
    std::atomic<bool> shuttingDown_{false};
    std::vector<DefaultHeadersProvider> headerProviders_;
    std::mutex scheduledMutex_;
    std::multimap<TimePoint, ScheduledRequest> scheduledRequests_;
    internals::ListenerTasks listenerTasks_;
};

/// "Mon, 14 Dec 2026 13:21:17 GMT": the current UTC time in the form of HTTP date headers.
std::string currentHttpDate();

} // namespace holvex::http
