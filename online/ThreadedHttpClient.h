#pragma once
// The concrete HTTP client: one group of worker threads per request priority, each group with its
// own queue, so that a long download never holds up a high-priority request.

#include "foundation/Clock.h"
#include "foundation/Optional.h"
#include "online/DownloadSpeedCalculator.h"
#include "online/HttpClient.h"

#include <QObject>

#include <Poco/Notification.h>
#include <Poco/NotificationQueue.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace holvex::http {

namespace internals {

/// Threads that take request notifications off one queue and emit each on the thread that took it.
/// Construction, resize and destruction must not overlap.
class HttpClientThreads : public QObject {
    Q_OBJECT

public:
    explicit HttpClientThreads(std::uint32_t count);
    /// Stops and joins every thread; notifications still queued are dropped with the queue.
    ~HttpClientThreads() override;
    HttpClientThreads(const HttpClientThreads&) = delete;
    HttpClientThreads& operator=(const HttpClientThreads&) = delete;

    /// Fewer: every thread stops after its current request and `count` new ones start from index 0.
    /// More: threads are added with the next indexes.
    void resize(std::uint32_t count);

    /// Clears `running` and wakes every waiting thread without waiting for them.
    void stop();
    /// Joins every thread, in index order, and empties the list.
    void join();

    Poco::NotificationQueue& queue() noexcept { return queue_; }
    bool isRunning() const noexcept { return running_.load(); }
    std::size_t threadCount() const noexcept { return threads_.size(); }
    /// Whether a thread takes notifications off the queue, or will once a resize has started its
    /// new threads. Any thread may ask.
    bool serves() const noexcept { return serving_.load() > 0; }

signals:
    void performRequest(Poco::Notification::Ptr request);

private:
    void startThreads(std::uint32_t count);
    void loop();

    Poco::NotificationQueue queue_;
    std::atomic<bool> running_{true};
    std::list<std::thread> threads_;
    /// Threads whose loop has not ended, counted from before each is created; a resize counts as
    /// one while it replaces the threads.
    std::atomic<int> serving_{0};
};

} // namespace internals

class ThreadedHttpClient : public HttpClient {
    Q_OBJECT

public:
    ThreadedHttpClient(const fundamentals::SimpleClock& clock, fundamentals::Optional<std::string> userAgent,
                       const fundamentals::Optional<std::uint32_t>& webCacheThreads, std::uint32_t downloadThreads,
                       std::uint32_t regularThreads, std::uint32_t highPriorityThreads, std::uint64_t bandwidthLimit,
                       fundamentals::Optional<std::string> entityTagSuffix,
                       internals::SessionPoolSettings poolSettings = {});
    /// Shuts the client down, stops every group, then joins them, so all threads stop in parallel.
    ~ThreadedHttpClient() override;

    bool isRunning() const override;
    Poco::NotificationQueue& requestQueue(RequestPriority priority) override;
    /// Whether the group of the priority has a thread (one that could not start serves nothing).
    bool servesPriority(RequestPriority priority) const override;

    /// Stops every group, then joins them: requests still queued are never performed. The
    /// destructor does it too; an owner calls it first when listeners must be quiet before it goes.
    void stopThreads();

    internals::HttpClientThreads& downloadThreads() noexcept { return download_; }

signals:
    void downloadSpeedUpdate(holvex::http::BytesPerSecond speed);

private:
    /// Every group that exists, web cache first.
    std::list<internals::HttpClientThreads*> groups();
    /// The group that serves the priority, for a const or a mutable client.
    template <typename Client>
    static auto& groupOf(Client& client, RequestPriority priority);

    std::unique_ptr<internals::HttpClientThreads> webCache_;
    internals::HttpClientThreads download_;
    internals::HttpClientThreads regular_;
    internals::HttpClientThreads highPriority_;
};

} // namespace holvex::http
