// Deadline watches kept by the process's one watcher thread: each fires at its own deadline, whatever
// the order the watches started in, and a watch that ends never fires after it.

#include "foundation/time/DeadlineWatch.h"

#include "testing/Polling.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using holvex::scheduling::DeadlineWatch;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long threadsOfThisProcess()
{
    long count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

long currentThread()
{
    return ::syscall(SYS_gettid);
}

} // namespace

TEST(DeadlineWatchTest, EachWatchFiresAtItsOwnDeadlineOnOneSharedThreadWhateverTheOrderTheyStartedIn)
{
    // Started longest first: a watcher that slept until the end of the watch it knew first would
    // let the shorter ones run on past their deadlines.
    const std::vector<std::chrono::milliseconds> deadlines{60s, 400ms, 100ms, 250ms, 100ms};
    struct Firing {
        std::atomic<bool> fired{false};
        Clock::duration after{};
        long thread = 0;
    };
    std::vector<Firing> firings(deadlines.size());
    std::vector<std::unique_ptr<DeadlineWatch>> watches;
    const long threadsBefore = threadsOfThisProcess();
    const auto start = Clock::now();
    for (std::size_t index = 0; index < deadlines.size(); ++index) {
        watches.push_back(std::make_unique<DeadlineWatch>(deadlines[index]));
        watches.back()->setAction([&firing = firings[index], start] {
            firing.after = Clock::now() - start;
            firing.thread = currentThread();
            firing.fired = true;
        });
        if (index == 0) {
            // The watcher is asleep on the first before the others come.
            std::this_thread::sleep_for(50ms);
        }
    }
    // One thread at most (none when an earlier watch of this process started it) keeps them all.
    EXPECT_LE(threadsOfThisProcess(), threadsBefore + 1);

    for (std::size_t index = 1; index < deadlines.size(); ++index) {
        SCOPED_TRACE(index);
        ASSERT_TRUE(testing_support::waitUntil([&] { return firings[index].fired.load(); }, 30s));
        EXPECT_GE(firings[index].after, deadlines[index]);
        // Bounds a watcher that waits for another watch's deadline, with room for a loaded machine.
        EXPECT_LT(firings[index].after, deadlines[index] + 5s);
        EXPECT_TRUE(watches[index]->expired());
        EXPECT_NE(firings[index].thread, currentThread());
        EXPECT_EQ(firings[index].thread, firings[1].thread);
    }
    EXPECT_FALSE(firings[0].fired.load());
    EXPECT_FALSE(watches[0]->expired());

    // Once it has passed, a new action is taken at once, on the calling thread.
    long thread = 0;
    watches[2]->setAction([&] { thread = currentThread(); });
    EXPECT_EQ(thread, currentThread());
}

TEST(DeadlineWatchTest, AnEndedWatchNeverFiresAndEndingWaitsForItsRunningAction)
{
    std::atomic<int> endedFirings{0};
    {
        DeadlineWatch ended(150ms);
        ended.setAction([&] { ++endedFirings; });
    }
    // A later watch fires past the ended one's deadline: the watcher has passed it by then.
    std::atomic<bool> laterFired{false};
    {
        DeadlineWatch later(300ms);
        later.setAction([&] { laterFired = true; });
        ASSERT_TRUE(testing_support::waitUntil([&] { return laterFired.load(); }, 30s));
    }
    EXPECT_EQ(endedFirings.load(), 0);

    std::atomic<bool> actionStarted{false};
    std::atomic<bool> actionFinished{false};
    auto slow = std::make_unique<DeadlineWatch>(50ms);
    slow->setAction([&] {
        actionStarted = true;
        std::this_thread::sleep_for(300ms);
        actionFinished = true;
    });
    ASSERT_TRUE(testing_support::waitUntil([&] { return actionStarted.load(); }, 30s));
    slow.reset();
    EXPECT_TRUE(actionFinished.load());
}
