// The abort handler runs where Windows runs it, on the thread that aborts; an abort sent from
// another process (this host's kill -ABRT) reaches the handler even when the thread it interrupts
// holds a lock the handler needs. Each case runs in a child process of its own, which the handler
// ends with a code that tells what it saw.
#include "oslayer/AbortHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr int handlerRan = 42;
constexpr int handlerNeverRan = 3;
constexpr int handlerOnAnotherThread = 4;

/// Ends a child whose handler never ran, so that a hang fails the test instead of stopping it. The
/// watch blocks the abort signal, so the kernel never picks it to interrupt.
void endAfter(std::chrono::seconds limit)
{
    std::thread([limit] {
        sigset_t abortOnly;
        sigemptyset(&abortOnly);
        sigaddset(&abortOnly, SIGABRT);
        pthread_sigmask(SIG_BLOCK, &abortOnly, nullptr);
        std::this_thread::sleep_for(limit);
        std::_Exit(handlerNeverRan);
    }).detach();
}

std::mutex& loggerLock()
{
    static std::mutex lock;
    return lock;
}

/// Like a logger: the handler takes the lock that the program's threads take all the time.
void lockingHandler(int)
{
    const std::lock_guard<std::mutex> hold(loggerLock());
    std::_Exit(handlerRan);
}

/// The main thread is nearly always inside the lock when another process sends the signal.
[[noreturn]] void holdTheLockWhileAnotherProcessAborts()
{
    endAfter(20s);
    oslayer::setAbortHandler(lockingHandler);
    const pid_t sender = ::fork();
    if (sender == 0) {
        ::usleep(300 * 1000);
        ::kill(::getppid(), SIGABRT);
        ::_exit(0);
    }
    for (;;) {
        const std::lock_guard<std::mutex> hold(loggerLock());
        std::this_thread::sleep_for(100ms);
    }
}

std::atomic<pid_t> abortingThread{0};

void recordingHandler(int)
{
    std::_Exit(::gettid() == abortingThread.load() ? handlerRan : handlerOnAnotherThread);
}

[[noreturn]] void abortOnAThread()
{
    endAfter(20s);
    oslayer::setAbortHandler(recordingHandler);
    std::thread([] {
        abortingThread.store(::gettid());
        std::abort();
    }).join();
    std::_Exit(handlerNeverRan);
}

[[noreturn]] void abortAfterTheDefaultIsBack()
{
    endAfter(20s);
    oslayer::setAbortHandler(recordingHandler);
    oslayer::restoreDefaultAbortHandling();
    std::abort();
}

} // namespace

TEST(AbortHandler, AnAbortFromAnotherProcessReachesTheHandlerWhileTheInterruptedThreadHoldsItsLock)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(holdTheLockWhileAnotherProcessAborts(), ::testing::ExitedWithCode(handlerRan), "");
}

TEST(AbortHandler, AnAbortOnAThreadRunsTheHandlerOnThatThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(abortOnAThread(), ::testing::ExitedWithCode(handlerRan), "");
}

TEST(AbortHandler, WithTheDefaultBackAnAbortEndsTheProcessBySignal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(abortAfterTheDefaultIsBack(), ::testing::KilledBySignal(SIGABRT), "");
}
