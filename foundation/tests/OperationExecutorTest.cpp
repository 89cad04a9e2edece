// foundation/OperationExecutor.h: operations run one at a time, their handlers and aborts.

#include "foundation/OperationExecutor.h"

#include "foundation/TracedError.h"
#include "foundation/tests/SchedulingTestSupport.h"
#include "logging/LogTemplate.h"
#include "oslayer/processes/Threads.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using holvex::fundamentals::AbortReason;
using holvex::fundamentals::AbortSignal;
using holvex::scheduling::OperationExecutor;
using testing_support::pumpUntil;
using testing_support::waitUntil;
using namespace std::chrono_literals;

namespace {

/// A door that operation functions wait at until the test opens it.
class Gate {
public:
    void open()
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            opened = true;
        }
        changed.notify_all();
    }

    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return opened; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
};

/// What the callbacks saw, written only on the pumping thread.
struct Delivery {
    std::string what;
    std::uint32_t thread;
};

std::string prefix(const std::string& logger)
{
    return fmt::format("[TID {}][{}]: ", oslayer::currentThreadId(), logger);
}

class OperationExecutorTest : public testing_support::ChannelLogTest {
protected:
    OperationExecutorTest() : ChannelLogTest({7, "OperationExecutor"}) {}
};

} // namespace

TEST_F(OperationExecutorTest, RunsOneAtATimeInSubmissionOrderAndDeliversOnThePumpingThread)
{
    OperationExecutor executor("Test executor", 1);
    const std::uint32_t pumpThread = oslayer::currentThreadId();
    Gate firstMayReturn;
    std::vector<Delivery> deliveries;
    std::vector<std::uint32_t> workThreads(3);

    auto onResult = [&](int&& value) {
        deliveries.push_back({"result " + std::to_string(value), oslayer::currentThreadId()});
    };
    auto onError = [&](const std::exception& error) {
        deliveries.push_back({std::string("error ") + error.what(), oslayer::currentThreadId()});
    };

    const Poco::UUID first = executor.execute<int>(
        "first",
        [&](const AbortSignal&) {
            workThreads[0] = oslayer::currentThreadId();
            firstMayReturn.wait();
            return 1;
        },
        onResult, onError);
    const Poco::UUID second = executor.execute<int>(
        "second",
        [&](const AbortSignal&) {
            workThreads[1] = oslayer::currentThreadId();
            return 2;
        },
        onResult, onError);
    const Poco::UUID third = executor.execute<int>(
        "third",
        [&](const AbortSignal&) -> int {
            workThreads[2] = oslayer::currentThreadId();
            throw std::runtime_error("third failed");
        },
        onResult, onError);

    const std::string line = prefix("OperationExecutor");
    EXPECT_EQ(capture.lines("OperationExecutor"),
              (std::vector<std::string>{
                  line + "The executor 'Test executor' is immediately starting operation 'first' (" + first.toString() + ").",
                  line + "The executor 'Test executor' is postponing operation 'second' (" + second.toString()
                      + "). Currently 0 pending.",
                  line + "The executor 'Test executor' is postponing operation 'third' (" + third.toString()
                      + "). Currently 1 pending.",
              }));
    EXPECT_EQ(executor.runningOperationCount(), 1u);
    EXPECT_EQ(executor.pendingOperationCount(), 2u);
    EXPECT_TRUE(executor.isScheduled(first));
    EXPECT_TRUE(executor.isScheduled(third));

    // Nothing is delivered while the first function still runs, and nothing overtakes it.
    executor.processOperations();
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(executor.pendingOperationCount(), 2u);

    capture.clear();
    firstMayReturn.open();
    ASSERT_TRUE(pumpUntil(executor, [&] { return !deliveries.empty(); }));
    // The pump that delivered the first result also removed it and started the second.
    EXPECT_FALSE(executor.isScheduled(first));
    EXPECT_EQ(executor.runningOperationCount(), 1u);
    EXPECT_EQ(executor.pendingOperationCount(), 1u);
    EXPECT_EQ(capture.lines("OperationExecutor"),
              std::vector<std::string>{line + "The executor 'Test executor' is starting postponed operation 'second' ("
                                       + second.toString() + "). There remain 1 pending operations."});

    ASSERT_TRUE(pumpUntil(executor, [&] { return deliveries.size() == 3; }));
    EXPECT_EQ(deliveries[0].what, "result 1");
    EXPECT_EQ(deliveries[1].what, "result 2");
    EXPECT_EQ(deliveries[2].what, "error third failed");
    for (const Delivery& delivery : deliveries) {
        EXPECT_EQ(delivery.thread, pumpThread);
    }
    for (std::uint32_t workThread : workThreads) {
        EXPECT_NE(workThread, 0u);
        EXPECT_NE(workThread, pumpThread);
    }
    EXPECT_EQ(executor.runningOperationCount(), 0u);
    EXPECT_EQ(executor.pendingOperationCount(), 0u);
    EXPECT_FALSE(executor.isScheduled(third));
}

TEST_F(OperationExecutorTest, FailuresReachTheErrorHandlerOnce)
{
    struct Case {
        const char* label;
        std::function<int(const AbortSignal&)> operation;
        std::function<void(int&&)> onResult;
        std::string expectedError;
        int expectedResultCalls;
    };
    int resultCalls = 0;
    const auto countingResult = [&resultCalls](int&&) { ++resultCalls; };
    const std::vector<Case> cases = {
        {"function throws", [](const AbortSignal&) -> int { throw std::invalid_argument("bad input"); },
         countingResult, "bad input", 0},
        {"function throws a traced error",
         [](const AbortSignal&) -> int { throw holvex::error_handling::TracedError("traced failure"); },
         countingResult, "traced failure", 0},
        {"result handler throws", [](const AbortSignal&) { return 5; },
         [&resultCalls](int&&) {
             ++resultCalls;
             throw std::runtime_error("handler failed");
         },
         "handler failed", 1},
        {"no result handler", [](const AbortSignal&) { return 5; }, nullptr, "bad_function_call", 0},
        // Anything thrown, not only a std::exception, is the operation's failure: it must neither
        // escape the pump nor leave the owner without an answer.
        {"function throws a value that is no exception", [](const AbortSignal&) -> int { throw 42; },
         countingResult, "unknown error", 0},
        {"result handler throws a value that is no exception", [](const AbortSignal&) { return 5; },
         [&resultCalls](int&&) {
             ++resultCalls;
             throw "handler text";
         },
         "unknown error", 1},
    };

    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        OperationExecutor executor("Failures", 1);
        resultCalls = 0;
        std::vector<std::string> errors;
        bool tracedErrorKeptItsType = false;
        executor.execute<int>("failing", testCase.operation, testCase.onResult, [&](const std::exception& error) {
            errors.push_back(error.what());
            if (const auto* traced = dynamic_cast<const holvex::error_handling::TracedError*>(&error)) {
                tracedErrorKeptItsType = traced->message() == "traced failure";
            }
        });
        ASSERT_TRUE(pumpUntil(executor, [&] { return executor.runningOperationCount() == 0; }));
        executor.processOperations();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(testCase.expectedError), std::string::npos) << errors[0];
        EXPECT_EQ(resultCalls, testCase.expectedResultCalls);
        EXPECT_EQ(tracedErrorKeptItsType, testCase.expectedError == "traced failure");
    }
}

TEST_F(OperationExecutorTest, AFailedOperationsErrorReachesItsHandlerUnread)
{
    // A traced error's what() symbolises its stack, which is slow: only a handler that logs the
    // report pays for it, and a handler of an expected failure logs the message alone.
    static std::atomic<int> reports{0};
    struct ReportingError : std::exception {
        const char* what() const noexcept override
        {
            ++reports;
            return "reported";
        }
    };
    reports = 0;
    OperationExecutor executor("Reports", 1);
    bool handled = false;
    executor.execute<int>(
        "failing", [](const AbortSignal&) -> int { throw ReportingError(); }, nullptr,
        [&handled](const std::exception& error) { handled = dynamic_cast<const ReportingError*>(&error) != nullptr; });
    ASSERT_TRUE(pumpUntil(executor, [&] { return handled; }));
    EXPECT_EQ(reports.load(), 0);
}

TEST_F(OperationExecutorTest, AThrowingErrorHandlerDoesNotStopThePump)
{
    OperationExecutor executor("Sturdy", 2);
    std::vector<std::string> delivered;
    executor.execute<int>(
        "bad handler", [](const AbortSignal&) -> int { throw std::runtime_error("first"); }, nullptr,
        [](const std::exception&) { throw std::logic_error("handler broke"); });
    executor.execute<int>(
        "no handlers", [](const AbortSignal&) -> int { throw std::runtime_error("second"); }, nullptr, nullptr);
    ASSERT_TRUE(pumpUntil(executor, [&] { return executor.runningOperationCount() == 0; }));

    executor.execute<int>(
        "after", [](const AbortSignal&) { return 3; }, [&](int&& value) { delivered.push_back(std::to_string(value)); },
        nullptr);
    ASSERT_TRUE(pumpUntil(executor, [&] { return !delivered.empty(); }));
    EXPECT_EQ(delivered, std::vector<std::string>{"3"});

    const auto lines = capture.lines("Default");
    ASSERT_EQ(lines.size(), 2u) << capture.dump();
    const bool badHandlerFirst = lines[0].find("'bad handler'") != std::string::npos;
    const std::string badHandlerLine = badHandlerFirst ? lines[0] : lines[1];
    const std::string missingHandlerLine = badHandlerFirst ? lines[1] : lines[0];
    EXPECT_NE(badHandlerLine.find("threw an error: handler broke"), std::string::npos) << badHandlerLine;
    EXPECT_NE(missingHandlerLine.find("'no handlers'"), std::string::npos) << missingHandlerLine;
    EXPECT_NE(missingHandlerLine.find("bad_function_call"), std::string::npos) << missingHandlerLine;
}

TEST_F(OperationExecutorTest, AnOperationAbortedBeforeItsFirstPumpCallsNoHandler)
{
    OperationExecutor executor("Aborting", 1);
    Gate firstMayReturn;
    std::atomic<bool> firstReturned{false};
    std::atomic<bool> queuedSawAbort{false};
    int handlerCalls = 0;
    const auto onResult = [&](bool&&) { ++handlerCalls; };
    const auto onError = [&](const std::exception&) { ++handlerCalls; };

    const Poco::UUID first = executor.execute<bool>(
        "done before the pump",
        [&](const AbortSignal&) {
            firstMayReturn.wait();
            firstReturned = true;
            return true;
        },
        onResult, onError);
    const Poco::UUID queued = executor.execute<bool>(
        "aborted while queued",
        [&](const AbortSignal& signal) {
            queuedSawAbort = signal.isAborted() && signal.reason() == AbortReason::UserRequestedDelete;
            return true;
        },
        onResult, onError);

    firstMayReturn.open();
    ASSERT_TRUE(waitUntil([&] { return firstReturned.load(); })) << "the first operation did not return";
    EXPECT_TRUE(executor.abort(first, AbortReason::UserRequestedSuspend));
    EXPECT_TRUE(executor.abort(queued, AbortReason::UserRequestedDelete));
    EXPECT_FALSE(executor.abort(Poco::UUID::null(), AbortReason::AuthLost));
    EXPECT_EQ(fmt::format("{}", executor),
              "Executor 'Aborting'\nExecuting Operations:\n\tdone before the pump(" + first.toString()
                  + ") -- Is Not Finished -- Is Aborted\nPending Operations:\n\taborted while queued("
                  + queued.toString() + ") -- Is Not Finished -- Is Aborted\n");

    // The first pump finds the outcome ready, discards the operation and starts the queued one.
    executor.processOperations();
    EXPECT_FALSE(executor.isScheduled(first));
    ASSERT_TRUE(pumpUntil(executor, [&] { return !executor.isScheduled(queued); }));
    EXPECT_TRUE(queuedSawAbort);
    EXPECT_EQ(handlerCalls, 0);

    const std::string line = prefix("OperationExecutor");
    const auto lines = capture.lines("OperationExecutor");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        line + "Aborting operation '" + first.toString() + "' due to 'UserRequestedSuspend'."),
              lines.end())
        << capture.dump();
}

TEST_F(OperationExecutorTest, ShutdownAbortsWaitsForRunningWorkAndDropsTheRest)
{
    Gate latch;
    std::atomic<bool> latchOpened{false};
    std::atomic<bool> sawShutdown{false};
    std::atomic<bool> queuedRan{false};
    int handlerCalls = 0;
    Poco::UUID running;
    {
        OperationExecutor executor("Closing", 1);
        running = executor.execute<void*>(
            "blocked",
            [&](const AbortSignal& signal) -> void* {
                latch.wait();
                sawShutdown = signal.isAborted() && signal.reason() == AbortReason::ClientShutdown;
                return nullptr;
            },
            [&](void*&&) { ++handlerCalls; }, [&](const std::exception&) { ++handlerCalls; });
        executor.execute<void*>(
            "queued",
            [&](const AbortSignal&) -> void* {
                queuedRan = true;
                return nullptr;
            },
            [&](void*&&) { ++handlerCalls; }, [&](const std::exception&) { ++handlerCalls; });

        std::thread opener([&] {
            std::this_thread::sleep_for(200ms);
            latchOpened = true;
            latch.open();
        });
        executor.shutdown();
        EXPECT_TRUE(latchOpened) << "shutdown returned while the operation still ran";
        opener.join();
        EXPECT_EQ(executor.runningOperationCount(), 0u);
        EXPECT_EQ(executor.pendingOperationCount(), 0u);

        capture.clear();
        bool lateRan = false;
        const Poco::UUID late = executor.execute<int>(
            "late",
            [&](const AbortSignal&) {
                lateRan = true;
                return 1;
            },
            [&](int&&) { ++handlerCalls; }, [&](const std::exception&) { ++handlerCalls; });
        EXPECT_TRUE(late.isNull());
        EXPECT_FALSE(executor.isScheduled(late));
        executor.processOperations();
        EXPECT_FALSE(lateRan);
        EXPECT_EQ(capture.lines("OperationExecutor"),
                  std::vector<std::string>{prefix("OperationExecutor")
                                           + "The executor 'Closing' dropped 'late' because it's shutting down."});
    }
    EXPECT_TRUE(sawShutdown);
    EXPECT_FALSE(queuedRan);
    EXPECT_EQ(handlerCalls, 0);
}

TEST_F(OperationExecutorTest, DestroyingTheExecutorAbortsAndWaitsForItsOperations)
{
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    {
        OperationExecutor executor("Short-lived", 2);
        executor.execute<int>(
            "watching its signal",
            [&](const AbortSignal& signal) {
                started = true;
                while (!signal.isAborted()) {
                    std::this_thread::sleep_for(1ms);
                }
                std::this_thread::sleep_for(20ms);
                returned = true;
                return 0;
            },
            nullptr, nullptr);
        ASSERT_TRUE(waitUntil([&] { return started.load(); })) << "the operation did not start";
    }
    EXPECT_TRUE(returned);
}

TEST_F(OperationExecutorTest, HandlersMaySubmitPumpAndShutDownFromThePumpingThread)
{
    OperationExecutor executor("Re-entrant", 1);
    std::vector<std::string> events;
    Poco::UUID inner;
    executor.execute<int>(
        "outer", [](const AbortSignal&) { return 1; },
        [&](int&&) {
            events.push_back("outer result");
            inner = executor.execute<int>(
                "inner", [](const AbortSignal&) { return 2; },
                [&](int&&) {
                    events.push_back("inner result");
                    executor.shutdown();
                    events.push_back(executor.isScheduled(inner) ? "inner still scheduled" : "inner gone");
                },
                nullptr);
            executor.processOperations();
            events.push_back(executor.isScheduled(inner) ? "inner scheduled" : "inner lost");
        },
        nullptr);

    ASSERT_TRUE(pumpUntil(executor, [&] { return events.size() >= 4; })) << events.size();
    EXPECT_EQ(events, (std::vector<std::string>{"outer result", "inner scheduled", "inner result", "inner gone"}));
    EXPECT_TRUE(executor.execute<int>("after shutdown", nullptr, nullptr, nullptr).isNull());
}

TEST_F(OperationExecutorTest, APumpSkipsItsTurnWhileAnotherThreadHoldsTheExecutor)
{
    OperationExecutor executor("Contended", 1);
    int results = 0;
    std::atomic<bool> returned{false};
    executor.execute<int>(
        "quick",
        [&](const AbortSignal&) {
            returned = true;
            return 1;
        },
        [&](int&&) { ++results; }, nullptr);
    ASSERT_TRUE(waitUntil([&] { return returned.load(); })) << "the operation did not run";

    Gate holding;
    Gate release;
    std::thread holder([&] {
        auto lock = executor.lock();
        holding.open();
        release.wait();
    });
    holding.wait();
    std::this_thread::sleep_for(50ms);
    const auto before = std::chrono::steady_clock::now();
    executor.processOperations();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(results, 0);
    release.open();
    holder.join();

    ASSERT_TRUE(pumpUntil(executor, [&] { return results == 1; }));
}

TEST_F(OperationExecutorTest, TextFormListsRunningThenPendingOperations)
{
    OperationExecutor executor("Listing", 1);
    EXPECT_EQ(fmt::format("{}", executor), "Executor 'Listing'\nExecuting Operations:\nPending Operations:\n");

    Gate mayReturn;
    const Poco::UUID running = executor.execute<std::string>(
        "running",
        [&](const AbortSignal&) {
            mayReturn.wait();
            return std::string("done");
        },
        nullptr, nullptr);
    const Poco::UUID waiting =
        executor.execute<std::string>("waiting", [](const AbortSignal&) { return std::string(); }, nullptr, nullptr);
    EXPECT_EQ(fmt::format("{}", executor),
              "Executor 'Listing'\nExecuting Operations:\n\trunning(" + running.toString()
                  + ") -- Is Not Finished -- Is Not Aborted\nPending Operations:\n\twaiting(" + waiting.toString()
                  + ") -- Is Not Finished -- Is Not Aborted\n");
    EXPECT_FALSE(executor.isScheduled(Poco::UUID::null()));
    EXPECT_FALSE(executor.isScheduled(Poco::UUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8")));
    EXPECT_EQ(running.version(), Poco::UUID::UUID_RANDOM);
    mayReturn.open();
}
