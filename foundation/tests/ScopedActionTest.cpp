// foundation/ScopedAction.h and foundation/time/ScopeTimer.h: actions at scope end and scope timers.

#include "foundation/time/ScopeTimer.h"
#include "foundation/ScopedAction.h"
#include "testing/ManualClock.h"
#include "logging/LogTemplate.h"
#include "oslayer/processes/Threads.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;
using holvex::fundamentals::ScopedAction;
using holvex::fundamentals::ScopeTimer;
using testing_support::CapturedLine;
using testing_support::ManualClock;
using testing_support::LogCapture;

namespace {

// Checks that an action runs once when its scope ends, however that happens, and that a scope
// timer reports its time the same way. The inner blocks in the tests matter: closing one destroys
// the object, and only then are the run counts and log lines compared. The logging state is shared
// by the whole process, so the fixture resets it around each test, and a test that needs the timer
// channel turns it on itself.
class ScopedActionTest : public ::testing::Test {
protected:
    void SetUp() override { holvex::logging::loggingState() = holvex::logging::LoggingState{}; }
    void TearDown() override { holvex::logging::loggingState() = holvex::logging::LoggingState{}; }

    static std::string line(const std::string& logger, const std::string& text)
    {
        // The prefix holds the id of the calling thread, so expected lines must be built on the
        // thread that logs.
        return fmt::format("[TID {}][{}]: {}", oslayer::currentThreadId(), logger, text);
    }

    LogCapture capture;
};

} // namespace

TEST_F(ScopedActionTest, RunsOnceAtScopeEndAndSwallowsWhatTheActionThrows)
{
    struct Case {
        const char* name;
        std::function<void()> action;
        std::vector<CapturedLine> expected;
    };
    // The debug line is written before the action runs, so it is there in each case, and an error
    // line follows only if the action throws. The name in these texts must match the one given to
    // the action below.
    const std::vector<Case> cases = {
        {"completes", [] {}, {{"Default", Poco::Message::PRIO_DEBUG, line("Default", "Executing 'clean-up'.")}}},
        {"throws a standard exception",
         [] { throw std::runtime_error("disk full"); },
         {{"Default", Poco::Message::PRIO_DEBUG, line("Default", "Executing 'clean-up'.")},
          {"Default", Poco::Message::PRIO_ERROR, line("Default", "Error while destroying 'clean-up': disk full")}}},
        {"throws something else",
         [] { throw 42; },
         {{"Default", Poco::Message::PRIO_DEBUG, line("Default", "Executing 'clean-up'.")},
          {"Default", Poco::Message::PRIO_ERROR, line("Default", "Unknown error while destroying 'clean-up'!")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture lives for the whole test; without this, the lines of the case before would
        // be counted again.
        capture.clear();
        int runs = 0;
        {
            ScopedAction action("clean-up", [&] {
                // Counted before the call, so that a run that throws counts too.
                ++runs;
                c.action();
            });
            EXPECT_EQ(runs, 0);
        }
        EXPECT_EQ(runs, 1);
        const auto lines = capture.lines();
        // An ASSERT, because the loop below indexes the expected lines by the number of captured
        // ones.
        ASSERT_EQ(lines.size(), c.expected.size()) << capture.dump();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].logger, c.expected[i].logger);
            EXPECT_EQ(lines[i].priority, c.expected[i].priority);
            EXPECT_EQ(lines[i].text, c.expected[i].text);
        }
    }
}

TEST_F(ScopedActionTest, RunsWhenTheScopeIsLeftByAnException)
{
    int runs = 0;
    // Unwinding destroys the action before the exception reaches the macro, and the logic_error
    // still arrives unchanged.
    EXPECT_THROW(
        {
            ScopedAction action("unwind", [&runs] { ++runs; });
            throw std::logic_error("leaving");
        },
        std::logic_error);
    EXPECT_EQ(runs, 1);
}

TEST_F(ScopedActionTest, OnlyTheMoveTargetRunsTheAction)
{
    int runs = 0;
    {
        // Declared outside the inner block so that the moved action outlives its source.
        std::vector<ScopedAction> held;
        {
            ScopedAction source("release lock", [&runs] { ++runs; });
            held.push_back(std::move(source));
            // The moved-from object is read on purpose: a move must leave it disarmed, or its
            // destructor would run the action early.
            EXPECT_FALSE(source.isArmed());
        }
        EXPECT_EQ(runs, 0);
        EXPECT_TRUE(capture.lines().empty()) << capture.dump();
        // Growing the vector moves the element again.
        held.emplace_back("second", [&runs] { runs += 10; });
    }
    // 1 from the first action and 10 from the second. A repeat of the first would give 12, of the
    // second 21.
    EXPECT_EQ(runs, 11);
    EXPECT_EQ(capture.lines("Default"),
              (std::vector<std::string>{line("Default", "Executing 'release lock'."),
                                        line("Default", "Executing 'second'.")}));
}

TEST_F(ScopedActionTest, WithoutAnActionNothingRunsOrLogs)
{
    int runs = 0;
    {
        // A null action is accepted and leaves out the "Executing" line as well, just as disarming
        // does.
        ScopedAction empty("empty", nullptr);
        ScopedAction disarmed("disarmed", [&runs] { ++runs; });
        disarmed.disarm();
    }
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

TEST_F(ScopedActionTest, ScopeTimerLogsStartAndWholeMillisecondsOnTheTimerChannel)
{
    // Turned on before the timer is made, because its first line is the start message.
    holvex::logging::loggingState().channels = {{6, "Timer"}};
    ManualClock clock;
    {
        ScopeTimer timer("allEntries (Product)", clock);
        // 1500 microseconds are 1.5 ms and are logged as 1: the fraction is cut off, where
        // rounding would give 2.
        clock.advance(1500us);
    }
    const auto lines = capture.lines();
    // The "Executing" line stands between the timer's two lines, because the elapsed time is
    // logged by the action that runs at scope end.
    ASSERT_EQ(lines.size(), 3u) << capture.dump();
    EXPECT_EQ(lines[0].logger, "Timer");
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(lines[0].text, line("Timer", "allEntries (Product) started."));
    EXPECT_EQ(lines[1].text, line("Default", "Executing 'allEntries (Product)'."));
    EXPECT_EQ(lines[2].logger, "Timer");
    EXPECT_EQ(lines[2].priority, Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(lines[2].text, line("Timer", "allEntries (Product) took 1 milliseconds."));
}

TEST_F(ScopedActionTest, ScopeTimerWritesOnlyTheActionLineWhenTheTimerChannelIsOff)
{
    ManualClock clock;
    {
        ScopeTimer timer("deleteDirectory (/tmp/x) timer", clock);
        clock.advance(2s);
    }
    // The "Executing" line goes to the default logger, so it appears although the timer channel is
    // off and both timer messages are missing.
    EXPECT_EQ(capture.lines("Default"),
              (std::vector<std::string>{line("Default", "Executing 'deleteDirectory (/tmp/x) timer'.")}));
    EXPECT_TRUE(capture.lines("Timer").empty()) << capture.dump();
}
