// platform/GlobalMutex.h: a named mutex's turn taken by threads and processes.

#include "platform/GlobalMutex.h"

#include "oslayer/processes/Processes.h"
#include "testing/Polling.h"
#include "testing/TemporaryMachineRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using holvex::single_instance::GlobalMutexTurn;
using Outcome = GlobalMutexTurn::Outcome;
using namespace std::chrono_literals;

const std::string turnName = "Local\\ORV Turn Test";

TEST(GlobalMutexTurn, ThreadsTakeTheTurnOneAtATimeAndEachWaiterGetsIt)
{
    const testing_support::TemporaryMachineRoot root;
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::atomic<int> held{0};
    std::atomic<int> waitCalls{0};
    std::vector<std::thread> threads;
    for (int index = 0; index < 8; ++index) {
        threads.emplace_back([&] {
            for (int round = 0; round < 5; ++round) {
                // Lives for one round, so the turn is given back at the end of each pass and the
                // threads have to compete again.
                const GlobalMutexTurn turn(turnName, 60s, [&] { ++waitCalls; });
                // A turn that was not held is left out of the count, so it shows up as a total
                // below 40.
                if (turn.outcome() != Outcome::Held) {
                    continue;
                }
                ++held;
                const int now = ++inside;
                int most = mostInside.load();
                // Raises the maximum without a lock. A failed exchange reloads `most`, so the loop
                // ends once this thread has stored its value or another has stored one at least as
                // high.
                while (now > most && !mostInside.compare_exchange_weak(most, now)) {
                }
                // Staying inside for a moment gives a second thread time to enter if the turn did
                // not keep it out.
                std::this_thread::sleep_for(1ms);
                --inside;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Eight threads with five rounds each make 40 turns, and each must have been granted within
    // its 60 seconds.
    EXPECT_EQ(held.load(), 40);
    EXPECT_EQ(mostInside.load(), 1);
    EXPECT_GT(waitCalls.load(), 0) << "eight threads never met";
    // The callback runs at most once for a turn, however long the wait, so it cannot run more
    // often than there are turns.
    EXPECT_LE(waitCalls.load(), 40) << "a waiter is told once";
}

TEST(GlobalMutexTurn, AHolderThatKeepsTheTurnLeavesTheWaiterBusyAndOneKilledPassesItOnAtOnce)
{
    const testing_support::TemporaryMachineRoot root;
    const std::filesystem::path report = root.path() / "report";
    // The holder keeps the mutex open as an instance's own mutex does: the same named object.
    const oslayer::Handle holder = oslayer::startProcess(
        ORV_INSTANCE_HOLDER, {(root.path() / "locks").string(), turnName, "holder", report.string(), "lock"}, "");
    ASSERT_NE(holder, oslayer::NULL_HANDLE);
    ASSERT_TRUE(testing_support::waitUntil([&report] { return std::filesystem::exists(report); }))
        << "the holder never took the mutex";

    int waitCalls = 0;
    const auto started = std::chrono::steady_clock::now();
    {
        const GlobalMutexTurn busy(turnName, 300ms, [&] { ++waitCalls; });
        EXPECT_EQ(busy.outcome(), Outcome::Busy);
    }
    // Busy may only be reported after the full wait; an earlier answer would mean the waiter gave
    // up too soon.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(waitCalls, 1);

    // An abort raised while the holder keeps the turn ends a long wait at once.
    holvex::fundamentals::AbortSignal abort;
    std::thread aborter([&abort] {
        std::this_thread::sleep_for(200ms);
        abort.abort(holvex::fundamentals::AbortReason::ClientShutdown);
    });
    const auto waitStarted = std::chrono::steady_clock::now();
    {
        const GlobalMutexTurn abandoned(turnName, 60s, {}, &abort);
        EXPECT_EQ(abandoned.outcome(), Outcome::Abandoned);
    }
    // The thread refers to the local signal, so it has to end before that goes out of scope.
    aborter.join();
    // Far below the 60 seconds allowed, so the abort raised after 200 ms must have ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - waitStarted, 5s);

    // The holder is killed and waited for first, so that the turn is free when it is asked for
    // below.
    ASSERT_EQ(::kill(static_cast<pid_t>(oslayer::getProcessId(holder)), SIGKILL), 0);
    ASSERT_EQ(oslayer::waitForSingleObject(holder, 30000), oslayer::WAIT_OBJECT_0);
    oslayer::closeHandle(holder);
    waitCalls = 0;
    // A free turn is taken, also with the signal raised.
    const GlobalMutexTurn taken(turnName, 60s, [&] { ++waitCalls; }, &abort);
    // The signal is still raised from above: it cuts a wait short but does not refuse a turn that
    // needs no waiting.
    EXPECT_EQ(taken.outcome(), Outcome::Held);
    EXPECT_EQ(waitCalls, 0) << "the killed holder's mutex went with it";
}

TEST(GlobalMutexTurn, WithoutAPlaceForMutexesTheTurnFailsWithTheLayersError)
{
    const testing_support::TemporaryMachineRoot root;
    const std::filesystem::path runtime = root.path() / "runtime" / std::to_string(::getuid());
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::ofstream(runtime / "mutexes") << "a file where the folder of mutexes belongs";

    const GlobalMutexTurn turn(turnName, 60s);
    // Failed is told apart from Busy: no holder is in the way here, the mutex cannot be had at
    // all.
    EXPECT_EQ(turn.outcome(), Outcome::Failed);
    EXPECT_EQ(turn.error(), oslayer::ERROR_ACCESS_DENIED);
}

} // namespace
