// The worker-thread groups of the threaded client: queues per priority, resizing, and a thread
// whose loop throws.

#include "online/ThreadedHttpClient.h"

#include "online/HttpClientInternal.h"

#include "online/tests/RecordingListener.h"

#include "testing/LogCapture.h"
#include "testing/Polling.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <optional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

using holvex::fundamentals::Optional;
using holvex::http::RequestPriority;
using holvex::http::ThreadedHttpClient;
using holvex::http::internals::HttpClientThreads;
using testing_support::LogCapture;
using namespace std::chrono_literals;

using testing_support::waitUntil;

TEST(RequestThreadsTest, QueuesFollowThePriorities)
{
    LogCapture capture;
    const holvex::fundamentals::StdChronoClock clock;
    ThreadedHttpClient withoutWebCache(clock, {}, Optional<std::uint32_t>(), 1, 4, 1, 0, {});
    EXPECT_EQ(&withoutWebCache.requestQueue(RequestPriority::WebCache),
              &withoutWebCache.requestQueue(RequestPriority::Download));
    EXPECT_EQ(&withoutWebCache.requestQueue(static_cast<RequestPriority>(9)),
              &withoutWebCache.requestQueue(RequestPriority::Download));
    EXPECT_NE(&withoutWebCache.requestQueue(RequestPriority::Regular),
              &withoutWebCache.requestQueue(RequestPriority::HighPriority));
    EXPECT_NE(&withoutWebCache.requestQueue(RequestPriority::SignIn),
              &withoutWebCache.requestQueue(RequestPriority::HighPriority));
    EXPECT_TRUE(withoutWebCache.isRunning());
    EXPECT_TRUE(capture.contains("Threads created for HttpClient: download=1, regular=4, high=1"));

    ThreadedHttpClient withWebCache(clock, {}, Optional<std::uint32_t>(2u), 1, 1, 1, 0, {});
    EXPECT_NE(&withWebCache.requestQueue(RequestPriority::WebCache),
              &withWebCache.requestQueue(RequestPriority::Download));
}

/// A group whose emitted notifications are counted by the thread that emitted them.
struct CountingGroup {
    explicit CountingGroup(std::uint32_t count) : group(count)
    {
        QObject::connect(&group, &HttpClientThreads::performRequest, [this](Poco::Notification::Ptr) {
            const std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
            ++performed;
        });
    }

    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> performed{0};
    HttpClientThreads group;
};

TEST(RequestThreadsTest, ThreadsStartWhenRequestsNeedThemUpToTheMaximumAndResizeChangesIt)
{
    CountingGroup counting(3);
    EXPECT_EQ(counting.group.threadCount(), 0u);
    counting.group.resize(3);
    EXPECT_EQ(counting.group.maximumThreads(), 3u);
    counting.group.resize(1);
    EXPECT_EQ(counting.group.maximumThreads(), 1u);
    EXPECT_TRUE(counting.group.isRunning());
    ASSERT_TRUE(counting.group.enqueue(new Poco::Notification));
    ASSERT_TRUE(waitUntil([&] { return counting.performed.load() == 1; }));
    EXPECT_EQ(counting.group.threadCount(), 1u);
    // The idle thread takes the next one.
    ASSERT_TRUE(counting.group.enqueue(new Poco::Notification));
    ASSERT_TRUE(waitUntil([&] { return counting.performed.load() == 2; }));
    EXPECT_EQ(counting.group.threadCount(), 1u);
    counting.group.resize(3);
    for (int index = 0; index < 30; ++index) {
        ASSERT_TRUE(counting.group.enqueue(new Poco::Notification));
    }
    EXPECT_TRUE(waitUntil([&] { return counting.performed.load() == 32; }));
    EXPECT_LE(counting.group.threadCount(), 3u);
    // Shrinking below the threads running stops them all; requests start one again.
    counting.group.resize(1);
    EXPECT_LE(counting.group.threadCount(), 1u);
    ASSERT_TRUE(counting.group.enqueue(new Poco::Notification));
    EXPECT_TRUE(waitUntil([&] { return counting.performed.load() == 33; }));
    EXPECT_EQ(counting.group.threadCount(), 1u);
}

TEST(RequestThreadsTest, ARequestNeverWaitsBehindABusyThreadWhileTheMaximumAllowsAnother)
{
    // Each request holds its thread until released: with room for four threads, four run at once.
    HttpClientThreads group(4);
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> running{0};
    QObject::connect(&group, &HttpClientThreads::performRequest, [&](Poco::Notification::Ptr) {
        ++running;
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
    });
    for (int index = 0; index < 4; ++index) {
        ASSERT_TRUE(group.enqueue(new Poco::Notification));
    }
    EXPECT_TRUE(waitUntil([&] { return running.load() == 4; }));
    // The fifth waits for one of them.
    ASSERT_TRUE(group.enqueue(new Poco::Notification));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(running.load(), 4);
    EXPECT_EQ(group.threadCount(), 4u);
    {
        const std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    EXPECT_TRUE(waitUntil([&] { return running.load() == 5; }));
}

/// A group whose first request says its thread returns soon and then holds the thread until the
/// next request is queued: a worker that wakes a waiting caller with the outcome, and the caller
/// that sends its next request at once.
struct HandingOverGroup {
    /// What the first request does once the next is queued.
    explicit HandingOverGroup(std::function<void()> afterNextQueued) : group(4)
    {
        QObject::connect(&group, &HttpClientThreads::performRequest,
                         [this, afterNextQueued](Poco::Notification::Ptr) {
                             std::unique_lock lock(mutex);
                             threads.insert(std::this_thread::get_id());
                             if (++performed != 1) {
                                 changed.notify_all();
                                 return;
                             }
                             holvex::http::internals::returningSoon();
                             handingOver = true;
                             changed.notify_all();
                             changed.wait(lock, [this] { return nextQueued; });
                             lock.unlock();
                             afterNextQueued();
                         });
    }

    /// Queues the first request and, once it hands over, the next.
    void sendBoth()
    {
        ASSERT_TRUE(group.enqueue(new Poco::Notification));
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [this] { return handingOver; }));
        lock.unlock();
        ASSERT_TRUE(group.enqueue(new Poco::Notification));
        lock.lock();
        nextQueued = true;
        changed.notify_all();
    }

    bool nextPerformedWithin(std::chrono::milliseconds wait)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, wait, [this] { return performed == 2; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool handingOver = false;
    bool nextQueued = false;
    int performed = 0;
    std::set<std::thread::id> threads;
    HttpClientThreads group;
};

TEST(RequestThreadsTest, ARequestSentWhileAThreadHandsOverItsOutcomeIsLeftToThatThread)
{
    HandingOverGroup handingOver([] {});
    handingOver.sendBoth();
    ASSERT_TRUE(handingOver.nextPerformedWithin(10s));
    EXPECT_EQ(handingOver.group.threadCount(), 1u);
    const std::lock_guard lock(handingOver.mutex);
    EXPECT_EQ(handingOver.threads.size(), 1u);
}

TEST(RequestThreadsTest, ARequestLeftToAThreadThatStaysAwayGetsAnother)
{
    // The thread tells the outcome itself (a listener that may wait for the next request), or its
    // request throws and ends it: either way the next request must not wait for it.
    struct Way {
        const char* name;
        bool throws;
    };
    for (const Way way : {Way{"goes on working", false}, Way{"ends", true}}) {
        SCOPED_TRACE(way.name);
        LogCapture capture;
        std::optional<HandingOverGroup> handingOver;
        std::atomic<bool> sawNext{false};
        handingOver.emplace([&] {
            if (way.throws) {
                throw std::runtime_error("boom");
            }
            holvex::http::internals::notReturningSoon();
            sawNext = handingOver->nextPerformedWithin(10s);
        });
        handingOver->sendBoth();
        EXPECT_TRUE(handingOver->nextPerformedWithin(10s));
        EXPECT_EQ(handingOver->group.threadCount(), 2u);
        if (!way.throws) {
            EXPECT_TRUE(waitUntil([&] { return sawNext.load(); }));
        }
        handingOver.reset();
    }
}

TEST(RequestThreadsTest, ARequestThatAResizeLeavesWithoutAThreadIsHandedBackOnce)
{
    // The first request holds the only thread until the resize stops it; the second waits queued.
    HttpClientThreads group(1);
    std::atomic<int> performed{0};
    std::atomic<int> unserved{0};
    QObject::connect(&group, &HttpClientThreads::performRequest, [&](Poco::Notification::Ptr) {
        ++performed;
        waitUntil([&] { return !group.isRunning(); });
    });
    QObject::connect(&group, &HttpClientThreads::unservedRequest, [&](Poco::Notification::Ptr) { ++unserved; });
    ASSERT_TRUE(group.enqueue(new Poco::Notification));
    ASSERT_TRUE(waitUntil([&] { return performed.load() == 1; }));
    ASSERT_TRUE(group.enqueue(new Poco::Notification));

    group.resize(0);

    EXPECT_EQ(unserved.load(), 1);
    EXPECT_EQ(group.queue().size(), 0);
    EXPECT_FALSE(group.serves());
    EXPECT_FALSE(group.enqueue(new Poco::Notification));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(performed.load(), 1);
    EXPECT_EQ(unserved.load(), 1);
}

TEST(RequestThreadsTest, AThrowingLoopEndsOnlyItsThreadWithOneFatalLine)
{
    LogCapture capture;
    HttpClientThreads group(1);
    std::atomic<int> calls{0};
    QObject::connect(&group, &HttpClientThreads::performRequest, [&](Poco::Notification::Ptr) {
        ++calls;
        throw std::runtime_error("boom");
    });
    ASSERT_TRUE(group.enqueue(new Poco::Notification));
    ASSERT_TRUE(waitUntil([&] { return !testing_support::linesAt(capture, Poco::Message::PRIO_FATAL).empty(); }));
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_FATAL),
              std::vector<std::string>{"Error in wrapper 'HttpClient[0]': boom"});
    // The thread is gone and not replaced: the group says it serves nothing, so that its client
    // fails what it is handed, and queues nothing more.
    EXPECT_TRUE(waitUntil([&] { return !group.serves(); }));
    EXPECT_FALSE(group.enqueue(new Poco::Notification));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(group.queue().size(), 0);
}

TEST(RequestThreadsTest, ARequestThatNoThreadWouldPerformFailsAtOnce)
{
    // The regular group's threads could not start (none asked for here); its queue has no reader.
    LogCapture capture;
    const holvex::fundamentals::StdChronoClock clock;
    ThreadedHttpClient client(clock, {}, Optional<std::uint32_t>(), 1, 0, 1, 0, {});
    EXPECT_FALSE(client.servesPriority(RequestPriority::Regular));
    EXPECT_TRUE(client.servesPriority(RequestPriority::HighPriority));
    holvex::http::HttpRequest request(holvex::http::AuthorisationKind::None, RequestPriority::Regular);
    request.method = holvex::http::HttpMethod::Get;
    request.host = "127.0.0.1";
    request.port = 1;
    auto listener = std::make_shared<http_test::RecordingListener>();

    client.sendRequest(request, listener);

    const auto outcomes = listener->outcomes();
    ASSERT_EQ(outcomes.size(), 1u) << "told before the hand-over returned";
    EXPECT_EQ(outcomes[0].error, holvex::http::ResponseListener::ErrorType::Other);
    EXPECT_EQ(outcomes[0].thread, std::this_thread::get_id());
    EXPECT_EQ(client.requestQueue(RequestPriority::Regular).size(), 0);
    EXPECT_TRUE(capture.contains(fmt::format("No thread performs Regular priority requests; request (ID: {}) fails.",
                                             request.id)))
        << capture.dump();
}

} // namespace
