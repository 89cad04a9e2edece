// The connectivity checker driven as its owner drives it: ticks that call scheduleIfDue, pumps of
// its executor, an injected clock, a loopback API-status service and the seeded connected state.

#include "online/InternetConnectivityChecker.h"

#include "online/tests/ConnectivityTestSupport.h"
#include "oslayer/network/Network.h"
#include "oslayer/seeds/NetworkSeeds.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"
#include "testing/TemporaryMachineRoot.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using holvex::configuration::ConfigurationProvider;
using holvex::connectivity::ApiStatus;
using holvex::connectivity::InternetConnectivityChecker;
using holvex::fundamentals::Optional;
using holvex::preferences::Intervals;
using testing_support::ScriptedResponse;
using namespace std::chrono_literals;

/// Pumps the checker's executor until the spy holds `count` signals; false after five seconds.
bool pumpUntil(InternetConnectivityChecker& checker, QSignalSpy& spy, int count)
{
    // Only bounds a hang: a failure's first report loads every symbol, seconds on a loaded machine.
    return testing_support::pumpUntil(checker.executor(), [&spy, count] { return spy.count() >= count; });
}

// Takes the first argument of each recorded signal, oldest first, so comparing the result with a
// literal vector checks the number of checks and their order as well as the values.
std::vector<ApiStatus> statuses(const QSignalSpy& spy)
{
    std::vector<ApiStatus> result;
    for (const QList<QVariant>& arguments : spy) {
        result.push_back(arguments.at(0).value<ApiStatus>());
    }
    return result;
}

// Members are built top to bottom and destroyed in reverse, so the server must stay above the
// sender, which is constructed from it. Tests create their checker as a local, so it is gone
// before any of these members.
struct InternetConnectivityCheckerTest : ::testing::Test {
    void SetUp() override
    {
        // The end points have to name the loopback server before a test sends its first request.
        connectivity_test::pointAtServer(server);
        server.setDefaultResponse(ScriptedResponse{200, "", {}, onlineDocument()});
    }
    // The remote configuration is applied through a static call and outlives the fixture. The
    // empty one keeps a following test from inheriting the port of a server that no longer exists.
    void TearDown() override { ConfigurationProvider::applyRemoteConfiguration({}); }

    // Joins the end-points member and the status into one JSON object. The helper's text has to be
    // a bare member without braces or a trailing comma, since both are added here.
    std::string onlineDocument() const
    {
        return "{" + connectivity_test::endPointsMember(server) + R"(, "status": "online"})";
    }

    testing_support::TemporaryMachineRoot machine;
    testing_support::HttpsTestServer server;
    connectivity_test::LoopbackSender sender{server};
};

// Follows one checker along a simulated timeline with a 15-second period: submissions are expected
// at 15000, 40100 and 55100 ms after start().
TEST_F(InternetConnectivityCheckerTest, ApiChecksStartOnlyWithStartRunOncePerPeriodAndNeverOverlap)
{
    connectivity_test::ManualClock clock;
    InternetConnectivityChecker checker(sender, Intervals::Fixed, {}, clock);
    QSignalSpy spy(&checker, &InternetConnectivityChecker::apiStatusChecked);

    // Not started: however much time passes, nothing is submitted.
    clock.advance(60s);
    EXPECT_FALSE(checker.apiStatusCheck.scheduleIfDue().hasValue());

    checker.start();
    // Must come before the first tick that submits; otherwise the answer could arrive at once and
    // the check would not stay pending.
    server.holdResponses();
    std::vector<std::chrono::milliseconds> submissions;
    std::chrono::milliseconds now{0};
    // Moves the clock in steps of 100 ms up to and including `end`, recording the time of each
    // submission. `now` counts from start(), so the 60 seconds before it are left out. Processing
    // the executor on each tick lets a finished check be noticed before the next one is
    // considered.
    const auto tickUntil = [&](std::chrono::milliseconds end) {
        while (now < end) {
            clock.advance(100ms);
            now += 100ms;
            if (checker.apiStatusCheck.scheduleIfDue().hasValue()) {
                submissions.push_back(now);
            }
            checker.executor().processOperations();
        }
    };
    // The 60 seconds that passed before start() do not count towards the period: if they did, the
    // very first tick would submit.
    tickUntil(14900ms);
    EXPECT_TRUE(submissions.empty());
    tickUntil(15000ms);
    EXPECT_EQ(submissions, std::vector<std::chrono::milliseconds>{15000ms});

    // The service holds its answer: the check stays pending long past its period.
    ASSERT_TRUE(server.waitForRequests(1));
    // A second submission would have been due at 30000 ms; the one at 15000 ms is still
    // unanswered, so it is skipped.
    tickUntil(40000ms);
    EXPECT_EQ(submissions.size(), 1u);
    EXPECT_EQ(spy.count(), 0);

    server.releaseResponses();
    // The answer travels in real time while the manual clock stands still, so it has to be waited
    // for here; otherwise the tick to 40100 ms could still find the check pending.
    ASSERT_TRUE(pumpUntil(checker, spy, 1));
    EXPECT_EQ(statuses(spy), std::vector<ApiStatus>{ApiStatus::Online});
    // Overdue: the next tick submits, and the period counts from that submission.
    tickUntil(40100ms);
    // The next period ends at 40100 + 15000 = 55100 ms, so ticking to 55000 ms must add nothing.
    tickUntil(55000ms);
    EXPECT_EQ(submissions, (std::vector<std::chrono::milliseconds>{15000ms, 40100ms}));
    // The second check has to be finished before the 55100 ms tick, because a pending one would
    // hold that submission back.
    ASSERT_TRUE(pumpUntil(checker, spy, 2));
    tickUntil(55100ms);
    EXPECT_EQ(submissions, (std::vector<std::chrono::milliseconds>{15000ms, 40100ms, 55100ms}));
    ASSERT_TRUE(pumpUntil(checker, spy, 3));
}

TEST_F(InternetConnectivityCheckerTest, TheFirstCheckMakesOneShortAttemptAndLaterOnesLongOnesWithinTheDeadline)
{
    // Installed before the checker is built, so that nothing it logs is missed; the comparisons
    // below are against complete lists of lines.
    testing_support::LogCapture capture;
    connectivity_test::RacingClock clock(5s);
    InternetConnectivityChecker checker(sender, Intervals::Fixed, Optional<std::chrono::seconds>(5s), clock);
    QSignalSpy spy(&checker, &InternetConnectivityChecker::apiStatusChecked);
    // Held for the whole test, so each attempt can end only by its timeout or by the deadline.
    server.holdResponses();
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/desktop-holvex-client/config.json";
    const std::string offline = "Failed to check API status. Assuming it's offline.";
    // Builds the expected text, for example "timeout 5s exceeded (remaining attempts 0)" from
    // ("5", 0). The port in the URL differs between runs, so the line is put together here instead
    // of being a literal.
    const auto timeoutLine = [&](const std::string& seconds, int remaining) {
        return "SynchronousRequest: timeout " + seconds + "s exceeded (remaining attempts " + std::to_string(remaining) +
               ") while requesting " + url + ".";
    };
    // The request ids differ from run to run: compare the warnings up to the id.
    const auto warnings = [&] {
        std::vector<std::string> lines = testing_support::linesAt(capture, Poco::Message::PRIO_WARNING);
        for (std::string& line : lines) {
            // A line without an id stays whole: find then returns npos, and substr(0, npos) copies
            // everything.
            line = line.substr(0, line.find(" RequestId:"));
        }
        return lines;
    };

    // schedule() submits at once, without start() or a due period, so the test decides when each
    // check runs.
    checker.apiStatusCheck.schedule();
    ASSERT_TRUE(pumpUntil(checker, spy, 1));
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_TRACE),
              std::vector<std::string>{"Checking API status only once."});
    EXPECT_EQ(warnings(), (std::vector<std::string>{timeoutLine("5", 0), offline}));

    // Five attempts of 15 seconds each, but the held one already takes the request's deadline.
    capture.clear();
    // Same checker, second check: the single short attempt is used up even though it failed.
    checker.apiStatusCheck.schedule();
    ASSERT_TRUE(pumpUntil(checker, spy, 2));
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_TRACE),
              std::vector<std::string>{"Checking API status with a few attempts."});
    // One of five attempts has timed out, which leaves 4. The deadline then ends the request, so
    // no line with 3 remaining follows.
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              timeoutLine("15", 4),
                              "SynchronousRequest: the deadline of 30000 ms passed while requesting " + url + ".",
                              offline}));
    EXPECT_EQ(statuses(spy), (std::vector<ApiStatus>{ApiStatus::Offline, ApiStatus::Offline}));
    server.releaseResponses();
}

// Three checks take three answers in turn: an error status, a malformed document and the fixture's
// good default. The last one shows that earlier failures do not stick.
TEST_F(InternetConnectivityCheckerTest, FailuresOfTheCheckEndOffline)
{
    testing_support::LogCapture capture;
    connectivity_test::ManualClock clock;
    InternetConnectivityChecker checker(sender, Intervals::Fixed, {}, clock);
    QSignalSpy spy(&checker, &InternetConnectivityChecker::apiStatusChecked);
    // The body says "online", so an Offline result shows that the 503 status decides. Each check
    // must use up exactly one queued answer, or the expected order of results would shift.
    server.enqueue(ScriptedResponse{503, "", {}, onlineDocument()});
    // Well-formed JSON with a good status, but the interval is text; that alone makes the check
    // end offline.
    server.enqueue(ScriptedResponse{200, "", {}, R"({"status": "online", "intervals": {"quick": "soon"}})"});
    checker.apiStatusCheck.schedule();
    ASSERT_TRUE(pumpUntil(checker, spy, 1));
    checker.apiStatusCheck.schedule();
    ASSERT_TRUE(pumpUntil(checker, spy, 2));
    checker.apiStatusCheck.schedule();
    ASSERT_TRUE(pumpUntil(checker, spy, 3));
    EXPECT_EQ(statuses(spy), (std::vector<ApiStatus>{ApiStatus::Offline, ApiStatus::Offline, ApiStatus::Online}));
    // Only the 503 is logged as a warning. The malformed document is logged as an error, checked
    // next.
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_WARNING),
              std::vector<std::string>{"Failed to check API status. Assuming it's offline."});
    const auto errors = testing_support::linesAt(capture, Poco::Message::PRIO_ERROR);
    ASSERT_EQ(errors.size(), 1u) << capture.dump();
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // details after the prefix are checked only for the name of the bad member.
    EXPECT_EQ(errors[0].rfind("Failed to check API status (assuming it's offline). ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("quick"), std::string::npos) << errors[0];
}

// Unlike the API check, this one becomes due without start() being called.
TEST_F(InternetConnectivityCheckerTest, TheConnectivityCheckIsDueEveryFiveSecondsAndReportsTheConnectedState)
{
    connectivity_test::ManualClock clock;
    InternetConnectivityChecker checker(sender, Intervals::Fixed, {}, clock);
    QSignalSpy spy(&checker, &InternetConnectivityChecker::networkAdapterAvailabilityChecked);

    oslayer::seedConnectedState(oslayer::ConnectedStateSeed{true, 0x02, 0});
    // 4999 ms is just short of the period and 1 ms more reaches it, so the check is due at exactly
    // 5000 ms.
    clock.advance(4999ms);
    EXPECT_FALSE(checker.connectivityCheck.scheduleIfDue().hasValue());
    clock.advance(1ms);
    EXPECT_TRUE(checker.connectivityCheck.scheduleIfDue().hasValue());
    ASSERT_TRUE(pumpUntil(checker, spy, 1));

    // Changed only after the first signal has arrived, so the first check cannot pick up the
    // second state.
    oslayer::seedConnectedState(oslayer::noNetworkAdapter);
    clock.advance(5000ms);
    EXPECT_TRUE(checker.connectivityCheck.scheduleIfDue().hasValue());
    ASSERT_TRUE(pumpUntil(checker, spy, 2));
    EXPECT_EQ(spy.at(0).at(0).toBool(), true);
    EXPECT_EQ(spy.at(1).at(0).toBool(), false);
}

TEST_F(InternetConnectivityCheckerTest, DestroyingTheCheckerAbortsARunningCheckAtOnce)
{
    connectivity_test::ManualClock clock;
    server.holdResponses();
    // The lambda exists for its scope: the return value is taken before the local checker is
    // destroyed, so the difference measured below covers the destructor.
    const auto destroyed = [&] {
        InternetConnectivityChecker checker(sender, Intervals::Fixed, {}, clock);
        checker.apiStatusCheck.schedule();
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
        // lambda returns a time point.
        EXPECT_TRUE(server.waitForRequests(1));
        return std::chrono::steady_clock::now();
    }();
    // Measured with the real clock, since the manual one does not move. The server still holds its
    // answer here, so the check cannot have ended by being answered.
    EXPECT_LT(std::chrono::steady_clock::now() - destroyed, 10s);
    server.releaseResponses();
}

} // namespace
