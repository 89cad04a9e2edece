/*
 * Runs HTTP requests on groups of worker threads, one group for each priority. The client picks
 * the group, whose enqueue() queues the notification and then wakes, reserves or starts a thread;
 * that thread's loop dequeues it and emits performRequest, which a direct connection runs in the
 * client on the same thread. One mutex per group guards the counters that decide between waking
 * and starting, so a request is queued and accounted for in one step. Shutting down needs stop()
 * before join(), since a loop ends when it sees the cleared flag.
 */
#include "online/ThreadedHttpClient.h"

#include "online/HttpClientInternal.h"

#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"

#include <Poco/Exception.h>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <vector>

namespace holvex::http {

namespace internals {

namespace {

/// Runs a thread's loop; an exception that escapes it ends the thread with one fatal line.
template <typename Function>
void runWrapped(const std::string& name, Function&& function) noexcept
{
    // An exception leaving a std::thread function would terminate the process. Poco::Exception
    // derives from std::exception, so it is caught first; its what() gives just the class name and
    // would lose the message.
    try {
        function();
    } catch (const Poco::Exception& error) {
        logging::logFatal(error, "Error in wrapper '{}': {} ({})", name, logging::outsideText(error.message()),
                          error.name());
    } catch (const std::exception& error) {
        logging::logFatal("Error in wrapper '{}': {}", name, logging::outsideText(error.what()));
    } catch (...) {
        logging::logFatal("Unknown error thrown in wrapper '{}'!", name);
    }
}

/// The group whose loop runs on this thread, and whether the thread said it returns soon.
thread_local HttpClientThreads* currentGroup = nullptr;
thread_local bool saidReturning = false;

} // namespace

HttpClientThreads::HttpClientThreads(std::uint32_t count) : maximum_(count) {}

HttpClientThreads::~HttpClientThreads()
{
    stop();
    join();
}

void HttpClientThreads::stop()
{
    {
        // The flag changes under the mutex so that a thread between testing its wait condition and
        // falling asleep cannot miss the notification.
        const std::lock_guard lock(mutex_);
        running_.exchange(false);
    }
    wake_.notify_all();
    queue_.wakeUpAll();
}

void HttpClientThreads::join()
{
    std::list<std::thread> threads;
    {
        const std::lock_guard lock(mutex_);
        // The list is taken out so that the joins run without the mutex: an ending thread locks it
        // to lower live_, and would otherwise wait for the joiner forever.
        threads.swap(threads_);
    }
    for (auto& thread : threads) {
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
            thread.join();
        } else if (thread.joinable()) {
            // A thread cannot join itself, and destroying a std::thread that is still joinable
            // terminates the process.
            thread.detach();
        }
    }
}

void HttpClientThreads::resize(std::uint32_t count)
{
    std::unique_lock lock(mutex_);
    if (count == maximum_) {
        return;
    }
    // Requests handed over meanwhile wait for the new threads.
    resizing_ = true;
    if (count < threads_.size()) {
        // stop(), join() and the ending threads each lock the mutex. While it is free, resizing_
        // makes enqueue() queue requests without starting a thread or refusing them.
        lock.unlock();
        stop();
        join();
        lock.lock();
        // stop() cleared the flag; without this, new threads would leave their loop at once.
        running_.exchange(true);
    }
    const std::size_t original = threads_.size();
    maximum_ = count;
    // Requests already waiting get the threads that may now run for them.
    while (threads_.size() < std::min<std::size_t>(maximum_, static_cast<std::size_t>(queue_.size()))) {
        if (!startThread(original)) {
            break;
        }
    }
    resizing_ = false;
    if (live_ > 0) {
        return;
    }
    // Nobody would take what waits, the requests handed over during the resize among them.
    std::vector<Poco::Notification::Ptr> unserved;
    // dequeueNotification() hands over a reference that the smart pointer adopts, and a null
    // result ends the loop.
    while (Poco::Notification::Ptr request{queue_.dequeueNotification()}) {
        unserved.push_back(std::move(request));
    }
    // The slots run directly on this thread, and one that called back into the group would
    // deadlock on the held mutex.
    lock.unlock();
    for (auto& request : unserved) {
        emit unservedRequest(std::move(request));
    }
}

bool HttpClientThreads::enqueue(Poco::Notification::Ptr request)
{
    const std::lock_guard lock(mutex_);
    // With returning_ 2 and claimed_ 1, this request becomes the second claim; the next one finds
    // both returning threads spoken for and may start a thread.
    if (idle_ == 0 && claimed_ < returning_ && !resizing_) {
        // A thread about to come back takes it: starting one would only race it.
        ++claimed_;
    } else if (idle_ == 0 && threads_.size() < maximum_ && running_.load() && !resizing_) {
        // The result can be ignored: if the start fails, live_ still tells whether another thread
        // is there to take the request.
        startThread(threads_.size());
    }
    if (live_ == 0 && !resizing_) {
        return false;
    }
    queue_.enqueueNotification(request);
    // The waker lowers idle_, not the woken thread, so two quick requests cannot count on the same
    // sleeper: with one idle thread, the first wakes it and the second sees idle_ at 0.
    if (idle_ > 0) {
        --idle_;
        ++wakeups_;
        wake_.notify_one();
    }
    return true;
}

void returningSoon()
{
    // Both variables belong to the calling thread, so no lock is needed to read them. A call from
    // outside a worker, or a repeated one, changes nothing.
    if (currentGroup == nullptr || saidReturning) {
        return;
    }
    const std::lock_guard lock(currentGroup->mutex_);
    ++currentGroup->returning_;
    saidReturning = true;
}

void notReturningSoon()
{
    if (currentGroup == nullptr || !saidReturning) {
        return;
    }
    const std::lock_guard lock(currentGroup->mutex_);
    currentGroup->comeBack(true);
}

void HttpClientThreads::serveOne()
{
    if (idle_ > 0) {
        --idle_;
        ++wakeups_;
        wake_.notify_one();
    } else if (threads_.size() < maximum_ && running_.load() && !resizing_) {
        startThread(threads_.size());
    }
}

bool HttpClientThreads::serves() const
{
    const std::lock_guard lock(mutex_);
    return live_ > 0 || resizing_ || (threads_.size() < maximum_ && running_.load());
}

bool HttpClientThreads::startThread(std::size_t original)
{
    const std::size_t index = threads_.size();
    // Counted from before the thread exists, so that it may end (and uncount itself) at once.
    ++live_;
    try {
        const std::string name = fmt::format("HttpClient[{}]", index);
        threads_.emplace_back([this, name] {
            runWrapped(name, [this] { loop(); });
            // The lock held by loop() is released by now, even when an exception unwound it, so
            // locking again here cannot deadlock.
            const std::lock_guard lock(mutex_);
            --live_;
            // A loop that a request's exception ended after returningSoon() never takes what was
            // left for it.
            comeBack(true);
            currentGroup = nullptr;
        });
        return true;
    } catch (const std::exception& error) {
        --live_;
        logging::logError(
            "Failed to change the number of HTTP threads ({original} -> {new}, current: {current}): {error}",
            fmt::arg("original", original), fmt::arg("new", index + 1), fmt::arg("current", threads_.size()),
            fmt::arg("error", error.what()));
        return false;
    }
}

void HttpClientThreads::loop()
{
    currentGroup = this;
    std::unique_lock lock(mutex_);
    while (running_.load()) {
        // Looking at the queue and counting as idle happen under one lock, so no request can be
        // queued in between without a wake-up.
        Poco::Notification::Ptr request(queue_.dequeueNotification());
        if (!request) {
            ++idle_;
            const bool woken = wake_.wait_for(lock, idleWait, [this] { return wakeups_ > 0 || !running_.load(); });
            // A wake-up is consumed even if the wait timed out just then, because the waker has
            // already lowered idle_. After a plain time-out or a stop, the thread uncounts itself.
            if (woken && wakeups_ > 0) {
                --wakeups_;
            } else {
                --idle_;
            }
            continue;
        }
        lock.unlock();
        emit performRequest(request);
        // Released before locking, so that a last reference does not destroy the request under the
        // mutex.
        request = nullptr;
        lock.lock();
        // The request left for it, if any, is taken by the dequeue that follows.
        comeBack(false);
    }
}

// With returning_ and claimed_ both 2, one thread leaving makes them 1 and 2, so one claim is
// passed to serveOne(). With claimed_ 1, the remaining returning thread covers it and nothing is
// started.
void HttpClientThreads::comeBack(bool leaving)
{
    if (!saidReturning) {
        return;
    }
    saidReturning = false;
    --returning_;
    if (!leaving && claimed_ > 0) {
        --claimed_;
    } else if (claimed_ > returning_) {
        // The request left for this thread would wait for as long as this thread is away.
        --claimed_;
        serveOne();
    }
}

std::size_t HttpClientThreads::threadCount() const
{
    const std::lock_guard lock(mutex_);
    return threads_.size();
}

std::uint32_t HttpClientThreads::maximumThreads() const
{
    const std::lock_guard lock(mutex_);
    return maximum_;
}

} // namespace internals

ThreadedHttpClient::ThreadedHttpClient(const fundamentals::SimpleClock& clock,
                                       fundamentals::Optional<std::string> userAgent,
                                       const fundamentals::Optional<std::uint32_t>& webCacheThreads,
                                       std::uint32_t downloadThreads, std::uint32_t regularThreads,
                                       std::uint32_t highPriorityThreads, std::uint64_t bandwidthLimit,
                                       fundamentals::Optional<std::string> entityTagSuffix,
                                       internals::SessionPoolSettings poolSettings)
    : HttpClient(clock, std::move(userAgent), bandwidthLimit, std::move(entityTagSuffix), std::move(poolSettings))
    , download_(downloadThreads)
    , regular_(regularThreads)
    , highPriority_(highPriorityThreads)
{
    if (webCacheThreads) {
        webCache_ = std::make_unique<internals::HttpClientThreads>(*webCacheThreads);
    }
    connect(&sessionPool(), &internals::HttpSessionPool::downloadSpeedUpdate, this,
            &ThreadedHttpClient::downloadSpeedUpdate, Qt::DirectConnection);
    for (auto* group : groups()) {
        // Direct connections keep each request on the worker that emitted it; a queued one would
        // post it to the client's own thread.
        connect(group, &internals::HttpClientThreads::performRequest, this, &HttpClient::performRequest,
                Qt::DirectConnection);
        connect(group, &internals::HttpClientThreads::unservedRequest, this, &HttpClient::refuseRequest,
                Qt::DirectConnection);
    }
    logging::logInformation("Threads created for HttpClient: download={}, regular={}, high={}", downloadThreads,
                            regularThreads, highPriorityThreads);
}

ThreadedHttpClient::~ThreadedHttpClient()
{
    shutdown();
    // The workers call slots of this object, so they must be gone before its members and base are
    // destroyed.
    stopThreads();
}

void ThreadedHttpClient::stopThreads()
{
    const auto all = groups();
    for (auto* group : all) {
        group->stop();
    }
    for (auto* group : all) {
        group->join();
    }
}

std::list<internals::HttpClientThreads*> ThreadedHttpClient::groups()
{
    std::list<internals::HttpClientThreads*> all;
    if (webCache_) {
        all.push_back(webCache_.get());
    }
    all.push_back(&download_);
    all.push_back(&regular_);
    all.push_back(&highPriority_);
    all.push_back(&signIn_);
    return all;
}

bool ThreadedHttpClient::isRunning() const
{
    // This reflects the groups' flags, not their threads: a group that has started no thread still
    // counts as running until it is stopped.
    return (webCache_ && webCache_->isRunning()) || download_.isRunning() || regular_.isRunning() ||
           highPriority_.isRunning() || signIn_.isRunning();
}

template <typename Client>
auto& ThreadedHttpClient::groupOf(Client& client, RequestPriority priority)
{
    // Without a web cache group its requests share the download threads, as does a value outside
    // the enumeration.
    switch (priority) {
    case RequestPriority::WebCache: return client.webCache_ ? *client.webCache_ : client.download_;
    case RequestPriority::Download: return client.download_;
    case RequestPriority::Regular: return client.regular_;
    case RequestPriority::HighPriority: return client.highPriority_;
    case RequestPriority::SignIn: return client.signIn_;
    }
    return client.download_;
}

bool ThreadedHttpClient::servesPriority(RequestPriority priority) const
{
    return groupOf(*this, priority).serves();
}

Poco::NotificationQueue& ThreadedHttpClient::requestQueue(RequestPriority priority)
{
    // Putting a notification straight on this queue wakes no thread and starts none;
    // enqueueRequest() does both.
    return groupOf(*this, priority).queue();
}

bool ThreadedHttpClient::enqueueRequest(RequestPriority priority, Poco::Notification::Ptr request)
{
    return groupOf(*this, priority).enqueue(std::move(request));
}

} // namespace holvex::http
