// Requests in a process that can start no further thread (as under a process or address-space
// limit): each fails once, on the thread that sent it, and nothing waits for a thread that never came.

#include "online/AuthenticatedHttpClient.h"
#include "online/ListenerTasks.h"
#include "online/ThreadedHttpClient.h"
#include "online/tests/AuthTestSupport.h"
#include "online/tests/RecordingListener.h"
#include "testing/FileContents.h"
#include "testing/Polling.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryDirectory.h"
#include "testing/ToolRunner.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

namespace {

using holvex::http::AuthorisationKind;
using holvex::http::HttpRequest;
using holvex::http::RequestPriority;
using holvex::http::ResponseListener;
using http_test::RecordingListener;
using namespace std::chrono_literals;

const std::string failingChildTest = "ThreadStartFailureChild.DISABLED_EveryRequestFailsOnceAtOnce";

/// A token service that is never reached: no refresh thread starts to ask it.
class UnreachedTokenService : public holvex::http::RequestSender {
public:
    void sendRequest(const HttpRequest&, std::shared_ptr<ResponseListener>) override { ADD_FAILURE(); }
    void sendRequestAfter(Duration, const HttpRequest&, std::shared_ptr<ResponseListener>) override { ADD_FAILURE(); }
    void sendRequestAt(TimePoint, const HttpRequest&, std::shared_ptr<ResponseListener>) override { ADD_FAILURE(); }
    void shutdown() override {}
    void addDefaultHeadersProvider(holvex::http::DefaultHeadersProvider) override {}
};

HttpRequest unreachable(AuthorisationKind kind, RequestPriority priority)
{
    HttpRequest request(kind, priority);
    request.method = holvex::http::HttpMethod::Get;
    request.host = "127.0.0.1";
    request.port = 1;
    request.resource = "data";
    return request;
}

void expectFailedOnceHere(const RecordingListener& listener)
{
    const auto outcomes = listener.outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].error, ResponseListener::ErrorType::Other);
    EXPECT_EQ(outcomes[0].thread, std::this_thread::get_id());
}

// Run by the test below with the thread-start-failure library preloaded.
TEST(ThreadStartFailureChild, DISABLED_EveryRequestFailsOnceAtOnce)
{
    const holvex::fundamentals::StdChronoClock clock;
    holvex::http::ThreadedHttpClient client(clock, {}, holvex::fundamentals::Optional<std::uint32_t>(), 1, 1, 8, 0,
                                            {});
    UnreachedTokenService tokens;
    auth_test::ManualCalendar calendar;
    holvex::http::AuthenticatedHttpClient authenticated{"11111111111111111",
                                                        "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
                                                        tokens, nullptr, calendar.clock()};
    const auto failLaterThreadStarts = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "orvFailLaterThreadStarts"));
    ASSERT_NE(failLaterThreadStarts, nullptr);
    failLaterThreadStarts();

    // Every group starts its threads only when a request needs one: none can start now.
    for (const RequestPriority priority :
         {RequestPriority::Download, RequestPriority::Regular, RequestPriority::HighPriority, RequestPriority::SignIn}) {
        SCOPED_TRACE(static_cast<int>(priority));
        auto listener = std::make_shared<RecordingListener>();
        client.sendRequest(unreachable(AuthorisationKind::None, priority), listener);
        expectFailedOnceHere(*listener);
        EXPECT_EQ(client.requestQueue(priority).size(), 0);
    }

    // A request that needs a refresh of the expired token parks for it; the refresh's thread
    // cannot start, so the request fails instead of waiting for a refresh that never runs. The
    // next one tries again.
    authenticated.setAuthenticated(auth_test::signedIn("A", "R", 100));
    calendar.set(1000000 + 101);
    authenticated.checkAccessToken();
    ASSERT_EQ(authenticated.tokenState(), holvex::http::TokenState::Invalid);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto listener = std::make_shared<RecordingListener>();
        authenticated.sendRequest(unreachable(AuthorisationKind::BearerHeader, RequestPriority::HighPriority),
                                  listener);
        expectFailedOnceHere(*listener);
        EXPECT_EQ(authenticated.scheduledRequestCount(), 0u);
        EXPECT_FALSE(authenticated.isRefreshing());
    }
}

// Run by the test below with the thread-start-failure library preloaded.
TEST(ThreadStartFailureChild, DISABLED_ATaskNoThreadCanTakeIsRefusedAndTheEndedThreadsAreStillJoined)
{
    holvex::http::internals::ListenerTasks tasks;
    std::string why;
    ASSERT_TRUE(tasks.run([] {}, why));
    // Its thread ends once it has waited its idle limit for another task.
    std::this_thread::sleep_for(holvex::http::internals::ListenerTasks::idleLimit + 2s);
    const auto failLaterThreadStarts = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "orvFailLaterThreadStarts"));
    ASSERT_NE(failLaterThreadStarts, nullptr);
    failLaterThreadStarts();
    EXPECT_FALSE(tasks.run([] {}, why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(tasks.pending(), 0u);
}

TEST(ThreadStartFailureTest, ATaskNoThreadCanTakeIsRefusedAndTheEndedThreadsAreStillJoined)
{
    const auto run = testing_support::runChildTest(
        "ThreadStartFailureChild.DISABLED_ATaskNoThreadCanTakeIsRefusedAndTheEndedThreadsAreStillJoined",
        std::filesystem::path(ORV_THREAD_START_FAILURE).string());
    EXPECT_TRUE(run.passed) << run.output;
}

TEST(ThreadStartFailureTest, InAProcessThatCanStartNoMoreThreadsEveryRequestFailsOnceAtOnce)
{
    const testing_support::TemporaryDirectory scratch{"orv-thread-starts"};
    const std::string preload = std::filesystem::path(ORV_THREAD_START_FAILURE).string();
    pid_t child = -1;
    {
        const testing_support::ScopedVariable library("LD_PRELOAD", preload.c_str());
        child = testing_support::spawnRedirected("/proc/self/exe",
                                                 {"--gtest_filter=" + failingChildTest, "--gtest_also_run_disabled_tests"},
                                                 "/dev/null", scratch.file("out"), scratch.file("err"));
    }
    ASSERT_GT(child, 0);
    // A request left waiting would hold the child for ever: it gets a minute.
    int status = 0;
    const bool ended = testing_support::waitUntil([&] { return ::waitpid(child, &status, WNOHANG) != 0; }, 60s);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    const std::string out = testing_support::readFile(scratch.file("out")) + testing_support::readFile(scratch.file("err"));
    ASSERT_TRUE(ended) << "the child test did not end within a minute\n" << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

} // namespace
