// foundation/WorkerThreads.h: worker threads whose failures are logged and never escape.

#include "foundation/WorkerThreads.h"

#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "oslayer/processes/Threads.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using holvex::logging::loggingState;
using holvex::threads::WorkerThread;
using namespace std::chrono_literals;

namespace {

/// What a test function does on the worker thread; records the thread it ran on.
struct Behaviour {
    // Each kind leaves the function by another route: a normal return, a Poco exception, a
    // standard exception, or a thrown value that has no exception class at all.
    enum Kind { Return, ThrowPoco, ThrowStandard, ThrowInteger } kind;
    // Written on the worker thread and read by the test to match the log line; it stays 0 if the
    // function did not run.
    std::atomic<std::uint32_t> thread{0};
};

// The argument must point to a Behaviour that lives until the worker has been joined.
void behave(void* argument)
{
    auto* behaviour = static_cast<Behaviour*>(argument);
    // The id is stored before the switch, so it is recorded for the throwing kinds too.
    behaviour->thread = oslayer::currentThreadId();
    switch (behaviour->kind) {
    case Behaviour::Return: return;
    case Behaviour::ThrowPoco: throw Poco::FileNotFoundException("settings.json is gone");
    case Behaviour::ThrowStandard: throw std::runtime_error("bad state");
    // An int is caught neither as a Poco nor as a standard exception, so only a catch-all can stop
    // it, and the log text has no detail to show.
    case Behaviour::ThrowInteger: throw 42;
    }
}

class WorkerThreadsTest : public ::testing::Test {
protected:
    // The logging state is shared by the whole process. Resetting it on both sides keeps settings
    // from leaking into or out of these tests.
    void SetUp() override { loggingState() = holvex::logging::LoggingState{}; }
    void TearDown() override { loggingState() = holvex::logging::LoggingState{}; }

    testing_support::LogCapture capture;
};

} // namespace

TEST_F(WorkerThreadsTest, NothingEscapesTheWrapperAndEachFailureIsLoggedOnce)
{
    struct Case {
        Behaviour::Kind kind;
        Poco::Message::Priority priority;
        std::string text; // after the line prefix
    };
    // An empty text means that no line is expected, and the priority of that row is then not
    // compared.
    const std::vector<Case> cases = {
        {Behaviour::Return, Poco::Message::PRIO_TRACE, ""},
        {Behaviour::ThrowPoco, Poco::Message::PRIO_CRITICAL,
         "Error thrown in running worker wrapper 'Worker A' -- settings.json is gone; File not found Exception: File "
         "not found (settings.json is gone), code=0"},
        {Behaviour::ThrowStandard, Poco::Message::PRIO_CRITICAL,
         "Error thrown in running worker wrapper 'Worker A' -- bad state"},
        {Behaviour::ThrowInteger, Poco::Message::PRIO_FATAL, "Unknown error thrown in running worker wrapper 'Worker A'!"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        // One capture serves all the cases, so it is emptied here to make the count of one line
        // hold per case.
        capture.clear();
        Behaviour behaviour{testCase.kind};
        WorkerThread holder;
        holder.setName("Worker A");
        holvex::threads::startWorker(holder, &behave, &behaviour);
        // The wrapper keeps the name the thread had when it was started.
        holder.setName("renamed");
        // The join comes before behaviour is read and before it goes out of scope, as the worker
        // uses it through a raw pointer.
        holder.join();

        EXPECT_TRUE(holder.isFinished());
        EXPECT_EQ(holder.startCount(), 1u);
        const auto lines = capture.lines();
        if (testCase.text.empty()) {
            EXPECT_TRUE(lines.empty()) << capture.dump();
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << capture.dump();
        EXPECT_EQ(lines[0].logger, "Default");
        EXPECT_EQ(lines[0].priority, testCase.priority);
        // The id in the prefix is the one the function recorded, which shows that the failure was
        // logged on the worker thread itself. The next check rules out that this was the test's
        // own thread.
        EXPECT_EQ(lines[0].text, fmt::format("[TID {}][Default]: {}", behaviour.thread.load(), testCase.text));
        EXPECT_NE(behaviour.thread.load(), oslayer::currentThreadId());
    }
}

// The first run is held open to test the refusal of an overlapping start, then two short runs use
// up the remaining starts, and a fourth is refused.
TEST_F(WorkerThreadsTest, AHolderStartsAtMostThreeRunsOneAfterTheOther)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool mayReturn = false;
    struct Blocking {
        std::mutex* mutex;
        std::condition_variable* changed;
        bool* mayReturn;
    } blocking{&mutex, &changed, &mayReturn};
    // The lambda captures nothing and gets all its state through the void pointer, as the worker
    // function's signature requires.
    const auto block = [](void* argument) {
        auto* state = static_cast<Blocking*>(argument);
        std::unique_lock<std::mutex> lock(*state->mutex);
        // The predicate is checked before sleeping, so a release that comes before the worker gets
        // here is not lost.
        state->changed->wait(lock, [state] { return *state->mayReturn; });
    };

    WorkerThread holder;
    holder.setName("Worker B");
    // A holder that was not started yet also answers false, so false alone does not mean that a
    // run is in progress.
    EXPECT_FALSE(holder.isFinished());
    holder.startWorker(block, &blocking);
    EXPECT_FALSE(holder.isFinished());
    try {
        // The first run cannot end before mayReturn is set, so this refusal does not depend on
        // timing.
        holder.startWorker(block, &blocking);
        FAIL() << "a second run started while the first still ran";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "The worker thread 'Worker B' is still running and cannot be started again.");
    }
    {
        // Changing the flag under the mutex keeps it from slipping in between the worker's check
        // and its wait, which would leave the join below hanging.
        std::lock_guard<std::mutex> guard(mutex);
        mayReturn = true;
    }
    changed.notify_all();
    holder.join();

    // A run that has ended needs no join before the next start.
    std::atomic<int> runs{0};
    const auto count = [](void* argument) { ++*static_cast<std::atomic<int>*>(argument); };
    holder.startWorker(count, &runs);
    // Polling instead of joining is the point here: the third start must work on a run that has
    // merely ended.
    ASSERT_TRUE(testing_support::waitUntil([&] { return holder.isFinished(); })) << "the second run did not end";
    holder.startWorker(count, &runs);
    holder.join();
    EXPECT_EQ(runs.load(), 2);
    // One blocking and two counting runs make 3. The refused overlapping start was not counted.
    EXPECT_EQ(holder.startCount(), 3u);

    try {
        // The earlier runs have all ended, so only the limit can be the reason for this refusal,
        // and it changes neither counter.
        holder.startWorker(count, &runs);
        FAIL() << "a fourth start was accepted";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "The worker thread 'Worker B' cannot be started more than 3 times.");
    }
    EXPECT_EQ(holder.startCount(), 3u);
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(WorkerThreadsTest, RunsAWorkerObjectAndDestructionWaitsForTheRun)
{
    struct SlowWorker : holvex::threads::Worker {
        std::atomic<bool> done{false};
        void run() override
        {
            // The delay makes it very likely that the run is still going when the holder leaves
            // its scope.
            std::this_thread::sleep_for(50ms);
            done = true;
        }
    } worker;
    {
        // There is no join in this block, so the holder's destructor has to do the waiting. The
        // worker is declared outside because it must outlive the run.
        WorkerThread holder;
        holder.setName("Worker C");
        holder.startWorker(worker);
    }
    EXPECT_TRUE(worker.done);
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}
