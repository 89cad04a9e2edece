// What a request can ask of the engine beyond an in-memory body: a consumer that takes the body as it
// arrives, a size limit of its own, an overall deadline and redirects to https only; all against a
// real loopback HTTPS server.

#include "online/ThreadedHttpClient.h"

#include "foundation/TracedError.h"
#include "online/tests/AuthTestSupport.h"

#include "testing/Deflate.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <future>
#include <limits>
#include <mutex>

namespace {

using holvex::fundamentals::Optional;
using holvex::http::HttpRequest;
using holvex::http::HttpResponse;
using holvex::http::ResponseListener;
using testing_support::ScriptedResponse;
using namespace std::chrono_literals;
using ErrorType = ResponseListener::ErrorType;

/// The one outcome of a request.
struct StreamOutcome {
    std::optional<ErrorType> error;
    HttpResponse response;
};

class StreamOutcomeListener : public ResponseListener {
public:
    void onResponse(const HttpRequest&, const HttpResponse& response) override { promise.set_value({{}, response}); }

    void onError(const HttpRequest&, ErrorType error, const Optional<HttpResponse>& response) override
    {
        promise.set_value({error, response ? *response : HttpResponse()});
    }

    std::promise<StreamOutcome> promise;
};

class HttpClientStreamingTest : public ::testing::Test {
protected:
    HttpClientStreamingTest()
    {
        settings.tlsContext = server.clientContext();
        client = std::make_unique<holvex::http::ThreadedHttpClient>(
            holvex::fundamentals::steadyClock(), std::string("TestAgent/1.0"), Optional<std::uint32_t>(), 1, 1, 1, 0,
            Optional<std::string>(), settings);
    }

    HttpRequest request(const std::string& resource) const
    {
        return auth_test::requestTo(server, holvex::http::AuthorisationKind::None, resource);
    }

    StreamOutcome send(const HttpRequest& made)
    {
        auto listener = std::make_shared<StreamOutcomeListener>();
        auto outcome = listener->promise.get_future();
        client->sendRequest(made, listener);
        EXPECT_EQ(outcome.wait_for(20s), std::future_status::ready);
        return outcome.get();
    }

    /// A request whose 2xx body is appended to `received`.
    HttpRequest consuming(const std::string& resource)
    {
        HttpRequest made = request(resource);
        made.bodyConsumer = [this](std::string_view chunk) {
            const std::lock_guard lock(mutex);
            received.append(chunk);
            ++chunks;
        };
        return made;
    }

    testing_support::LogCapture capture;
    testing_support::HttpsTestServer server;
    holvex::http::internals::SessionPoolSettings settings;
    std::unique_ptr<holvex::http::ThreadedHttpClient> client;
    std::mutex mutex;
    std::string received;
    int chunks = 0;
};

TEST_F(HttpClientStreamingTest, ASuccessfulBodyGoesToTheConsumerPieceByPieceAndOtherBodiesStayInMemory)
{
    std::string body(700000, '\0');
    for (std::size_t index = 0; index < body.size(); ++index) {
        body[index] = static_cast<char>(index * 7 % 251);
    }
    server.enqueue({302, "", {{"Location", server.baseUrl() + "/data"}}, "moved along", {}});
    server.enqueue({200, "", {}, body, {}});
    server.enqueue({404, "", {}, "not here", {}});

    const StreamOutcome moved = send(consuming("start"));
    EXPECT_FALSE(moved.error);
    EXPECT_EQ(moved.response.status, 200);
    EXPECT_EQ(moved.response.body, "");
    EXPECT_EQ(received, body);
    EXPECT_GT(chunks, 1);

    received.clear();
    const StreamOutcome missing = send(consuming("gone"));
    EXPECT_EQ(missing.response.status, 404);
    EXPECT_EQ(missing.response.body, "not here");
    EXPECT_EQ(received, "");
}

TEST_F(HttpClientStreamingTest, AThrowFromTheConsumerFailsTheRequest)
{
    server.enqueue({200, "", {}, std::string(300000, 'x'), {}});
    HttpRequest made = request("data");
    int calls = 0;
    made.bodyConsumer = [&calls](std::string_view) {
        ++calls;
        throw std::runtime_error("the disk is full");
    };

    const StreamOutcome outcome = send(made);

    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, ErrorType::Other);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(capture.contains("the disk is full")) << capture.dump();
}

TEST_F(HttpClientStreamingTest, TheRequestsLimitReplacesTheCapForAnnouncedAndCountedBodies)
{
    const std::string exact(1000, 'a');
    struct Case {
        const char* name;
        ScriptedResponse answer;
        std::uint64_t limit;
        bool consumed;
        std::string failure; // empty: succeeds
    };
    const Case cases[] = {
        {"exactly the limit", {200, "", {}, exact, {}}, 1000, true, ""},
        {"announced beyond the limit", {200, "", {}, exact + "b", {}}, 1000, true, "Invalid response size: 1001"},
        {"inflates beyond the limit",
         {200, "", {{"Content-Encoding", "gzip"}}, testing_support::deflateText(exact + "b", 9, 15 + 16), {}},
         1000,
         false,
         "Invalid response size: more than 1000"},
        {"in memory beyond the limit", {200, "", {}, exact, {}}, 999, false, "Invalid response size: 1000"},
        {"the largest limit", {200, "", {}, exact, {}}, std::numeric_limits<std::uint64_t>::max(), true, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        received.clear();
        capture.clear();
        server.enqueue(test.answer);
        HttpRequest made = test.consumed ? consuming("data") : request("data");
        made.maximumBodySize = test.limit;

        const StreamOutcome outcome = send(made);

        if (test.failure.empty()) {
            EXPECT_FALSE(outcome.error);
            EXPECT_EQ(received, exact);
        } else {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(*outcome.error, ErrorType::Other);
            EXPECT_TRUE(capture.contains(test.failure)) << capture.dump();
            // Nothing beyond the limit ever reaches the consumer.
            EXPECT_LE(received.size(), test.limit);
        }
    }
}

TEST_F(HttpClientStreamingTest, ADeadlineEndsATricklingBodyWithATimeoutButNotASteadyOne)
{
    ScriptedResponse trickling{200, "", {}, std::string(1000, 't'), {}};
    trickling.trickle = 20ms;
    server.enqueue(trickling);
    HttpRequest made = consuming("slow");
    made.deadline = 400ms;
    // The failure's report reads the stack's symbols; the first report of the process loads them
    // all, which takes seconds on a loaded machine and is not what is timed here.
    static_cast<void>(holvex::error_handling::TracedError("symbols loaded").what());

    const auto start = std::chrono::steady_clock::now();
    const StreamOutcome outcome = send(made);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, ErrorType::Timeout);
    EXPECT_GE(elapsed, 400ms);
    // Each byte arrives well within the per-read time-out and the whole body takes 20 s: only the
    // deadline can end it this soon.
    EXPECT_LT(elapsed, 15s);
    EXPECT_LT(received.size(), 1000u);
    EXPECT_TRUE(capture.contains("The request's deadline of 400 ms passed")) << capture.dump();

    // Headers that never come end at the deadline too, not at the far longer wait for them.
    capture.clear();
    server.enqueue({200, "", {}, "late", 10s});
    made = consuming("late");
    made.timeout = 30;
    made.deadline = 300ms;
    const auto lateStart = std::chrono::steady_clock::now();
    const StreamOutcome late = send(made);
    ASSERT_TRUE(late.error);
    EXPECT_EQ(*late.error, ErrorType::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - lateStart, 9s);

    received.clear();
    ScriptedResponse steady{200, "", {}, "12345", {}};
    steady.trickle = 10ms;
    server.enqueue(steady);
    made = consuming("steady");
    made.deadline = 5s;
    EXPECT_FALSE(send(made).error);
    EXPECT_EQ(received, "12345");
}

TEST_F(HttpClientStreamingTest, HttpsOnlyRedirectsRefuseAnythingElseNamingBothAddresses)
{
    const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/plain";
    server.enqueue({302, "", {{"Location", plain}}, "", {}});
    HttpRequest made = request("moved");
    made.httpsOnlyRedirects = true;

    const StreamOutcome refused = send(made);

    ASSERT_TRUE(refused.error);
    EXPECT_EQ(*refused.error, ErrorType::Other);
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_TRUE(capture.contains(fmt::format("Refused redirect of request [{}] from '{}/moved' to '{}': only https "
                                             "is followed.",
                                             made.id, server.baseUrl(), plain)))
        << capture.dump();

    // The same policy follows a redirect to https.
    server.enqueue({302, "", {{"Location", server.baseUrl() + "/secure"}}, "", {}});
    server.enqueue({200, "", {}, "secure", {}});
    made = request("moved");
    made.httpsOnlyRedirects = true;
    const StreamOutcome followed = send(made);
    EXPECT_FALSE(followed.error);
    EXPECT_EQ(followed.response.body, "secure");
}

} // namespace
