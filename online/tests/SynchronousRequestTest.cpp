// Blocking requests over the real client: attempts and time-outs on a silent server, aborts, and the
// fetcher's view of answers and failures.

#include "online/SynchronousRequest.h"

#include "online/HttpErrors.h"
#include "online/ThreadedHttpClient.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"
#include "testing/ManualClock.h"
#include "testing/RefusingPort.h"
#include "testing/ShortDeadlines.h"

#include <Poco/Net/ServerSocket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace {

using holvex::fundamentals::AbortReason;
using holvex::fundamentals::AbortSignal;
using holvex::fundamentals::Optional;
using holvex::http::AuthorisationKind;
using holvex::http::HttpMethod;
using holvex::http::HttpRequest;
using holvex::http::HttpResponse;
using holvex::http::RequestPriority;
using holvex::http::RequestState;
using holvex::http::ServiceEndpoint;
using holvex::http::ThreadedHttpClient;
using holvex::http::SynchronousRequest;
using testing_support::LogCapture;
using testing_support::ScriptedResponse;
using namespace std::chrono_literals;

using testing_support::RacingClock;

/// Accepts connections (the kernel does, into its backlog) and never says a word.
struct SilentServer {
    Poco::Net::ServerSocket socket{Poco::Net::SocketAddress("127.0.0.1", 0)};

    HttpRequest request() const
    {
        HttpRequest made(AuthorisationKind::None, RequestPriority::HighPriority);
        made.method = HttpMethod::Get;
        made.scheme = ServiceEndpoint::Scheme::Http;
        made.host = "127.0.0.1";
        made.port = socket.address().port();
        made.resource = "silent";
        made.timeout = 10;
        return made;
    }
};

struct SynchronousRequestTest : ::testing::Test {

    HttpRequest serverRequest(const std::string& resource) const
    {
        HttpRequest made(AuthorisationKind::None, RequestPriority::HighPriority);
        made.method = HttpMethod::Get;
        made.scheme = ServiceEndpoint::Scheme::Https;
        made.host = server.host();
        made.port = server.port();
        made.resource = resource;
        return made;
    }

    testing_support::HttpsTestServer server;
    holvex::http::internals::SessionPoolSettings settings{server.clientContext()};
    holvex::fundamentals::StdChronoClock steady;
    ThreadedHttpClient client{steady, {}, Optional<std::uint32_t>(), 1, 1, 1, 0, {}, settings};
};

TEST_F(SynchronousRequestTest, RetriesTimeOutsFiveTimesThenFails)
{
    LogCapture capture;
    SilentServer silent;
    RacingClock clock(std::chrono::seconds(4));
    HttpRequest request = silent.request();
    HttpResponse response;
    response.status = 55;
    response.body = "stale";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(SynchronousRequest(client, request, response, 1, nullptr, clock), RequestState::Failed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_EQ(response.status, -1);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.requestId, 0u);
    std::vector<std::string> expected;
    for (int remaining = 4; remaining >= 0; --remaining) {
        expected.push_back(fmt::format("SynchronousRequest: timeout 10s exceeded (remaining attempts {}) while "
                                       "requesting http://127.0.0.1:{}/silent. RequestId: {}.",
                                       remaining, silent.socket.address().port(), request.id));
    }
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_WARNING), expected);
}

TEST_F(SynchronousRequestTest, AbortEndsTheWaitQuickly)
{
    SilentServer silent;
    AbortSignal abort;
    HttpRequest request = silent.request();
    HttpResponse response;
    auto result = std::async(std::launch::async, [&] {
        return SynchronousRequest(client, request, response, 2, &abort, steady);
    });
    std::this_thread::sleep_for(300ms);
    const auto aborted = std::chrono::steady_clock::now();
    abort.abort(AbortReason::ClientShutdown);
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - aborted, 2s);
    EXPECT_EQ(result.get(), RequestState::Failed);
    // An unknown retry kind fails without sending anything.
    HttpRequest unsent = serverRequest("never");
    EXPECT_EQ(SynchronousRequest(client, unsent, response, 7, nullptr, steady), RequestState::Failed);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(SynchronousRequestTest, AnAnswerEndsTheWaitWhenItArrives)
{
    // The server answers at once; the caller must not sit out a poll interval after the answer.
    // The fastest of a few calls is compared, so a loaded machine's slow wake-ups do not count.
    server.setDefaultResponse(testing_support::ScriptedResponse{200, "", {}, "fresh"});
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int call = 0; call < 5; ++call) {
        HttpRequest request = serverRequest("quick");
        HttpResponse response;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(SynchronousRequest(client, request, response, 1, nullptr, steady), RequestState::Ready);
        fastest = std::min(fastest, std::chrono::steady_clock::now() - started);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "fresh");
        EXPECT_EQ(response.requestId, request.id);
    }
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(fastest).count(), 50);
}

/// A sender that tells each outcome from a thread of its own after `delay`, as the client does:
/// offered to the listener first, else run on its own thread. Records what became of each.
class HandingSender : public holvex::http::RequestSender {
public:
    explicit HandingSender(std::chrono::milliseconds delay) : delay_(delay) {}
    ~HandingSender() override { join(); }

    void join()
    {
        for (std::thread& thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }

    void sendRequest(const HttpRequest& request, std::shared_ptr<holvex::http::ResponseListener> listener) override
    {
        threads_.emplace_back([this, request, listener] {
            std::this_thread::sleep_for(delay_);
            std::function<void()> notification = [this, request, listener] {
                ranOn.push_back(std::this_thread::get_id());
                HttpResponse response;
                response.status = 200;
                response.body = "told";
                listener->onResponse(request, response);
            };
            taken.push_back(listener->takeNotification(notification));
            if (!taken.back()) {
                notification();
            }
        });
    }
    void sendRequestAfter(Duration, const HttpRequest&, std::shared_ptr<holvex::http::ResponseListener>) override {}
    void sendRequestAt(TimePoint, const HttpRequest&, std::shared_ptr<holvex::http::ResponseListener>) override {}
    void shutdown() override {}
    void addDefaultHeadersProvider(holvex::http::DefaultHeadersProvider) override {}

    /// Written by the sender's threads; read once they are joined or the call has returned.
    std::vector<bool> taken;
    std::vector<std::thread::id> ranOn;

private:
    std::chrono::milliseconds delay_;
    std::vector<std::thread> threads_;
};

TEST(SynchronousRequestHandOver, AnOutcomeIsToldOnTheWaitingCallerAndOneThatComesTooLateWhereItCame)
{
    holvex::fundamentals::StdChronoClock steady;
    {
        HandingSender sender(20ms);
        HttpRequest request(AuthorisationKind::None, RequestPriority::HighPriority);
        HttpResponse response;
        ASSERT_EQ(SynchronousRequest(sender, request, response, 0, nullptr, steady), RequestState::Ready);
        EXPECT_EQ(response.body, "told");
        // Taken by the waiting caller and run there, once: no listener task was needed.
        sender.join();
        EXPECT_EQ(sender.taken, std::vector<bool>{true});
        EXPECT_EQ(sender.ranOn, std::vector<std::thread::id>{std::this_thread::get_id()});
    }
    {
        // The only attempt is given up on (a racing clock ends its time-out at once) before its
        // outcome comes: that one is not taken, and is told once, on the sender's side.
        HandingSender sender(300ms);
        RacingClock racing(std::chrono::seconds(4));
        HttpRequest request(AuthorisationKind::None, RequestPriority::HighPriority);
        request.host = "updates.test.example";
        request.timeout = 10;
        HttpResponse response;
        ASSERT_EQ(SynchronousRequest(sender, request, response, 0, nullptr, racing), RequestState::Failed);
        sender.join();
        EXPECT_EQ(sender.taken, std::vector<bool>{false});
        ASSERT_EQ(sender.ranOn.size(), 1u);
        EXPECT_NE(sender.ranOn[0], std::this_thread::get_id());
    }
}

TEST_F(SynchronousRequestTest, AnswersOfAnyStatusAreReadyAndFailuresThrowFromTheFetcher)
{
    server.setHandler([this](const testing_support::RecordedRequest& received) {
        if (received.path == "/moved") {
            return testing_support::ScriptedResponse{302, "", {{"Location", server.baseUrl() + "/missing"}}, ""};
        }
        return testing_support::ScriptedResponse{404, "", {}, "no such thing"};
    });
    HttpRequest request = serverRequest("moved");
    HttpResponse response;
    EXPECT_EQ(SynchronousRequest(client, request, response, 0, nullptr, steady), RequestState::Ready);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "no such thing");
    EXPECT_EQ(response.requestId, request.id);
    EXPECT_EQ(request.resource, "missing");

    AbortSignal abort;
    holvex::http::ResponseFetcher fetcher(abort, client);
    HttpRequest fetched = serverRequest("missing");
    EXPECT_EQ(fetcher.fetch(fetched).status, 404);

    const testing_support::RefusingPort closed;
    HttpRequest refused = serverRequest("refused");
    refused.scheme = ServiceEndpoint::Scheme::Http;
    refused.port = closed.port();
    try {
        fetcher.fetch(refused);
        ADD_FAILURE() << "no error";
    } catch (const holvex::http::ResponseFetcherError& error) {
        EXPECT_NE(std::string(error.what()).find("Failed performing request 'refused'. Error: -1."), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(server.requestCount(), 3u);
}

TEST_F(SynchronousRequestTest, ATricklingAnswerEndsTheCallAtItsDeadlineAndHoldsNoRequestBehindIt)
{
    // Every byte within the one-second time-out, the answer never whole: the call gives up at its
    // deadline, sends nothing again, and its attempt is not left running.
    ScriptedResponse endless{200, "", {}, std::string(1000, 'x')};
    endless.trickle = 200ms;
    server.enqueue(endless);
    server.setDefaultResponse(ScriptedResponse{200, "", {}, "next"});
    HttpRequest request = serverRequest("endless");
    request.timeout = 1;
    request.deadline = 2s;
    HttpResponse response;
    const auto started = std::chrono::steady_clock::now();

    EXPECT_EQ(SynchronousRequest(client, request, response, 1, nullptr, steady), RequestState::Failed);
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_LT(ended - started, 2200ms); // within 1.1 times the deadline
    EXPECT_EQ(server.requestCount(), 1u);

    // The request thread may still be writing the cut attempt's error line: the next request waits
    // for that, never for attempts sent again.
    HttpRequest next = serverRequest("next");
    ASSERT_EQ(SynchronousRequest(client, next, response, 0, nullptr, steady), RequestState::Ready);
    EXPECT_EQ(response.body, "next");
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 3s);
    EXPECT_EQ(server.requestCount(), 2u);
}

} // namespace
