#pragma once
// The concrete HTTP client: one group of worker threads per request priority, each group with its
// own queue, so that a long download never holds up a high-priority request, and no background
// request of any priority holds up the sign-in's.

#include "foundation/time/Clock.h"
#include "foundation/Optional.h"
#include "online/DownloadSpeedCalculator.h"
#include "online/HttpClient.h"

#include <QObject>

#include <Poco/Notification.h>
#include <Poco/NotificationQueue.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace holvex::http {

namespace internals {

/// Threads that take request notifications off one queue and emit each on the thread that took it.
/// A thread starts when a request finds none idle, up to the group's maximum, and then stays; so a
/// request waits behind others only once the maximum runs, and a group nobody uses has no thread.
/// A thread whose request said it returns soon (returningSoon, HttpClientInternal.h) counts as
/// idle for one request.
/// Construction and destruction must not overlap the other operations.
class HttpClientThreads : public QObject {
    Q_OBJECT

public:
    /// A thread idle this long looks again whether it should stop.
    static constexpr std::chrono::milliseconds idleWait{1000};

    /// Up to `count` threads; none yet.
    explicit HttpClientThreads(std::uint32_t count);
    /// Stops and joins every thread; notifications still queued are dropped with the queue.
    ~HttpClientThreads() override;
    HttpClientThreads(const HttpClientThreads&) = delete;
    HttpClientThreads& operator=(const HttpClientThreads&) = delete;

    /// Changes the maximum. Below the threads running: every thread stops after its current request
    /// and threads start again from index 0 as requests need them. Threads start at once for
    /// requests already waiting; those that are left with no thread (a maximum of 0, or no thread
    /// could start) are taken off the queue and emitted by unservedRequest on the calling thread.
    void resize(std::uint32_t count);

    /// Queues the request, waking an idle thread for it or starting one while fewer than the
    /// maximum run. False, with the request not queued, when the group has no thread and none could
    /// start: nobody would ever take it.
    bool enqueue(Poco::Notification::Ptr request);

    /// Clears `running` and wakes every waiting thread without waiting for them.
    void stop();
    /// Joins every thread, in index order, and empties the list.
    void join();

    Poco::NotificationQueue& queue() noexcept { return queue_; }
    bool isRunning() const noexcept { return running_.load(); }
    /// The threads started so far, ended ones included.
    std::size_t threadCount() const;
    std::uint32_t maximumThreads() const;
    /// Whether a thread takes notifications off the queue, or may start for one (a thread that
    /// could not start, or ended, serves nothing). Any thread may ask.
    bool serves() const;

signals:
    void performRequest(Poco::Notification::Ptr request);
    /// A queued request that no thread will ever take; its owner fails it.
    void unservedRequest(Poco::Notification::Ptr request);

private:
    friend void returningSoon();
    friend void notReturningSoon();

    /// Under mutex_; false (logged) when the thread could not start.
    bool startThread(std::size_t original);
    void loop();
    /// Under mutex_: gives a queued request an idle thread, or starts one while below the maximum.
    void serveOne();
    /// Under mutex_, on a worker thread: ends its returningSoon(); the request left for it is taken
    /// by the thread itself unless it is `leaving` (for other work, or for good), and then served.
    void comeBack(bool leaving);

    Poco::NotificationQueue queue_;
    std::atomic<bool> running_{true};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::uint32_t maximum_;    // guarded by mutex_
    std::size_t idle_ = 0;     // threads waiting and not yet woken for a request; guarded by mutex_
    std::size_t wakeups_ = 0;  // wake-ups for requests not yet taken by a thread; guarded by mutex_
    std::size_t live_ = 0;     // threads whose loop has not ended; guarded by mutex_
    std::size_t returning_ = 0; // threads that said returningSoon() and have not returned; guarded by mutex_
    std::size_t claimed_ = 0;   // queued requests left for returning threads (<= returning_); guarded by mutex_
    bool resizing_ = false;    // a resize replaces the threads; guarded by mutex_
    std::list<std::thread> threads_; // guarded by mutex_
};

} // namespace internals

class ThreadedHttpClient : public HttpClient {
    Q_OBJECT

public:
    /// The most threads of the sign-in's lane (SignIn requests). Its requests are sent by the
    /// authenticator's one operation at a time, the authenticated client's one refresh at a time
    /// and the connectivity checker's one API-status check at a time, so each of them finds a
    /// thread free however many requests of the other groups are in flight.
    static constexpr std::uint32_t signInThreads = 4;

    ThreadedHttpClient(const fundamentals::SimpleClock& clock, fundamentals::Optional<std::string> userAgent,
                       const fundamentals::Optional<std::uint32_t>& webCacheThreads, std::uint32_t downloadThreads,
                       std::uint32_t regularThreads, std::uint32_t highPriorityThreads, std::uint64_t bandwidthLimit,
                       fundamentals::Optional<std::string> entityTagSuffix,
                       internals::SessionPoolSettings poolSettings = {});
    /// Shuts the client down, stops every group, then joins them, so all threads stop in parallel.
    ~ThreadedHttpClient() override;

    bool isRunning() const override;
    Poco::NotificationQueue& requestQueue(RequestPriority priority) override;
    /// Whether the group of the priority has a thread, or may start one (one that could not start
    /// serves nothing).
    bool servesPriority(RequestPriority priority) const override;

    /// Stops every group, then joins them: requests still queued are never performed. The
    /// destructor does it too; an owner calls it first when listeners must be quiet before it goes.
    void stopThreads();

    internals::HttpClientThreads& downloadThreads() noexcept { return download_; }

protected:
    bool enqueueRequest(RequestPriority priority, Poco::Notification::Ptr request) override;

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
    internals::HttpClientThreads signIn_{signInThreads};
};

} // namespace holvex::http
