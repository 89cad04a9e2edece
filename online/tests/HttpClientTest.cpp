// The request engine against real loopback servers: headers it adds, redirects, compressed bodies,
// the size cap, failures and their classes, shutdown and scheduled requests. The entity-tag cache is
// tested with the launcher, which installs it (launcher/app/tests/EntityTagCacheTest.cpp).

#include "online/EntityTagCache.h"
#include "online/HttpClient.h"
#include "online/ThreadedHttpClient.h"

#include "online/tests/RecordingListener.h"

#include "foundation/TracedError.h"
#include "testing/Deflate.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"
#include "testing/ManualClock.h"
#include "testing/Polling.h"
#include "testing/ScriptedPeer.h"
#include "testing/TemporaryDirectory.h"

#include <Poco/DeflatingStream.h>
#include <Poco/Net/ServerSocket.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

using holvex::fundamentals::Optional;
using holvex::http::AuthorisationKind;
using holvex::http::HttpMethod;
using holvex::http::HttpRequest;
using holvex::http::HttpResponse;
using holvex::http::RequestPriority;
using holvex::http::ResponseListener;
using holvex::http::ServiceEndpoint;
using holvex::http::ThreadedHttpClient;
using http_test::Outcome;
using http_test::RecordingListener;
using testing_support::HttpsTestServer;
using testing_support::LogCapture;
using testing_support::RecordedRequest;
using testing_support::ScriptedResponse;
using namespace std::chrono_literals;

using ErrorType = ResponseListener::ErrorType;

std::string gzipText(const std::string& text, int windowBits = 15 + 16)
{
    return testing_support::deflateText(text, Z_BEST_COMPRESSION, windowBits);
}

struct HttpClientTest : ::testing::Test {
    HttpClientTest() { settings.tlsContext = server.clientContext(); }

    std::unique_ptr<ThreadedHttpClient> makeClient()
    {
        return std::make_unique<ThreadedHttpClient>(clock, std::string("TestAgent/1.0"), Optional<std::uint32_t>(), 1,
                                                    1, 1, 0, Optional<std::string>(), settings);
    }

    HttpRequest request(const std::string& resource, HttpMethod method = HttpMethod::Get,
                        RequestPriority priority = RequestPriority::Regular) const
    {
        HttpRequest made(AuthorisationKind::None, priority);
        made.method = method;
        made.scheme = ServiceEndpoint::Scheme::Https;
        made.host = server.host();
        made.port = server.port();
        made.resource = resource;
        return made;
    }

    /// Sends the request and waits for its outcome; an empty outcome (no request) when none came.
    Outcome send(ThreadedHttpClient& client, const HttpRequest& made)
    {
        auto listener = std::make_shared<RecordingListener>();
        client.sendRequest(made, listener);
        EXPECT_TRUE(listener->waitFor(1));
        const auto outcomes = listener->outcomes();
        return outcomes.empty() ? Outcome() : outcomes.front();
    }

    HttpsTestServer server;
    testing_support::ManualClock clock;
    holvex::http::internals::SessionPoolSettings settings;
};

TEST_F(HttpClientTest, AddsDefaultHeadersAndCallsListenersOffTheWorkerThreads)
{
    LogCapture capture;
    auto client = makeClient();
    client->addDefaultHeadersProvider([] { return holvex::http::DefaultHeaders{{"X-Instance", "abc"}}; });
    std::thread::id workerThread;
    std::atomic<int> notAcceptable{0};
    QObject::connect(client.get(), &holvex::http::HttpClient::receivedNotAcceptableResponse, [&] {
        workerThread = std::this_thread::get_id();
        ++notAcceptable;
    });
    server.enqueue({406, "", {{"Content-Type", "text/plain"}}, "not this"});

    HttpRequest made = request("doc");
    made.acceptedEncodings = 3;
    const Outcome outcome = send(*client, made);

    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_EQ(outcome.response.status, 406);
    EXPECT_EQ(outcome.response.body, "not this");
    EXPECT_EQ(outcome.response.requestId, made.id);
    EXPECT_EQ(notAcceptable.load(), 1);
    EXPECT_NE(outcome.thread, workerThread);
    EXPECT_NE(outcome.thread, std::this_thread::get_id());

    const RecordedRequest recorded = server.requests().at(0);
    EXPECT_EQ(recorded.uri, "/doc");
    EXPECT_EQ(recorded.header("User-Agent"), "TestAgent/1.0");
    EXPECT_EQ(recorded.header("Accept-Encoding"), "gzip, deflate");
    EXPECT_EQ(recorded.header("X-Instance"), "abc");
    EXPECT_TRUE(std::regex_match(recorded.header("X-Send-Time"),
                                 std::regex("[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT")))
        << recorded.header("X-Send-Time");
    EXPECT_FALSE(recorded.header("X-Schedule-Time").empty());
    // The listener sees the request as sent, with the headers the client added.
    EXPECT_EQ(outcome.request->header("X-Instance"), "abc");

    HttpRequest own = request("doc");
    own.setHeader("User-Agent", "Own");
    own.acceptedEncodings = 0;
    send(*client, own);
    EXPECT_EQ(server.requests().at(1).header("User-Agent"), "Own");
    EXPECT_EQ(server.requests().at(1).header("Accept-Encoding"), "identity");
}

/// Tells each response on to a function, with the kernel id of the thread that told it (a thread
/// started after another ended may get the ended one's std::thread::id, never its kernel id).
class ForwardingListener : public ResponseListener {
public:
    explicit ForwardingListener(std::function<void(long thread)> told) : told_(std::move(told)) {}
    void onResponse(const HttpRequest&, const HttpResponse&) override { told_(::syscall(SYS_gettid)); }
    void onError(const HttpRequest&, ErrorType, const Optional<HttpResponse>&) override
    {
        told_(::syscall(SYS_gettid));
    }

private:
    std::function<void(long)> told_;
};

TEST_F(HttpClientTest, AListenerWaitingForAnotherRequestHoldsNoOtherListenerAndIdleListenerThreadsServeLaterOnes)
{
    auto client = makeClient();
    // A listener that sends a request of its own and waits for its outcome, as a token refresh does:
    // the inner listener must be told on another thread meanwhile.
    auto inner = std::make_shared<RecordingListener>();
    std::promise<bool> innerTold;
    std::promise<long> outerThread;
    client->sendRequest(request("outer"), std::make_shared<ForwardingListener>([&](long thread) {
                            client->sendRequest(request("inner"), inner);
                            innerTold.set_value(inner->waitFor(1, 30s));
                            outerThread.set_value(thread);
                        }));
    ASSERT_TRUE(innerTold.get_future().get());
    const long outer = outerThread.get_future().get();

    // Requests that finish one after another are told on the threads already there: one of the two.
    std::set<long> later;
    for (int index = 0; index < 3; ++index) {
        std::promise<long> told;
        client->sendRequest(request("later"),
                            std::make_shared<ForwardingListener>([&](long thread) { told.set_value(thread); }));
        later.insert(told.get_future().get());
    }
    later.erase(outer);
    EXPECT_LE(later.size(), 1u);
    EXPECT_EQ(server.requestCount(), 5u);
}

TEST_F(HttpClientTest, FollowsTenRedirectsAndDeliversTheEleventh)
{
    server.setHandler([this](const RecordedRequest& received) {
        const int left = std::stoi(received.path.substr(3));
        if (left == 0) {
            return ScriptedResponse{200, "", {}, "final"};
        }
        return ScriptedResponse{302, "", {{"Location", server.baseUrl() + "/r/" + std::to_string(left - 1) + "?n=" +
                                                           std::to_string(left)}},
                                ""};
    });
    auto client = makeClient();
    const Outcome ten = send(*client, request("r/10"));
    EXPECT_FALSE(ten.error.has_value());
    EXPECT_EQ(ten.response.status, 200);
    EXPECT_EQ(ten.response.body, "final");
    EXPECT_EQ(ten.request->resource, "r/0");
    EXPECT_EQ(ten.request->parameters, (holvex::http::ParameterMap{{"n", "1"}}));
    EXPECT_EQ(server.requestCount(), 11u);

    LogCapture capture;
    const HttpRequest eleven = request("r/11");
    const Outcome result = send(*client, eleven);
    EXPECT_FALSE(result.error.has_value());
    EXPECT_EQ(result.response.status, 302);
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_WARNING),
              std::vector<std::string>{fmt::format("Maximum number of redirects (10) exceeded for request [{}]: "
                                                   "https://127.0.0.1:{}/r/1?n=2",
                                                   eleven.id, server.port())});
}

// A redirect's query arrives encoded; following it sends the same bytes, never encoded twice.
TEST_F(HttpClientTest, ARedirectsEncodedQueryIsSentAsItCame)
{
    const struct {
        std::string location;
        std::string sent;
        holvex::http::ParameterMap parameters;
    } cases[] = {
        {"/next?code=a%26b%20c&x=1", "/next?code=a%26b%20c&x=1", {{"code", "a&b c"}, {"x", "1"}}},
        // A "?" that begins the query belongs to its first key.
        {"/next??cdb=1", "/next?%3Fcdb=1", {{"?cdb", "1"}}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.location);
        server.clearRequests();
        server.setHandler([this, &item](const RecordedRequest& received) {
            if (received.path == "/start") {
                return ScriptedResponse{302, "", {{"Location", server.baseUrl() + item.location}}, ""};
            }
            return ScriptedResponse{200, "", {}, "done"};
        });
        auto client = makeClient();
        const Outcome result = send(*client, request("start"));
        EXPECT_EQ(result.response.status, 200);
        ASSERT_EQ(server.requestCount(), 2u);
        EXPECT_EQ(server.requests()[1].uri, item.sent);
        EXPECT_EQ(result.request->parameters, item.parameters);
    }
}

TEST_F(HttpClientTest, RedirectToAnotherOriginDropsAuthorization)
{
    HttpsTestServer other(server.authority());
    server.setHandler([&](const RecordedRequest& received) {
        if (received.path == "/same") {
            return ScriptedResponse{302, "", {{"Location", server.baseUrl() + "/there"}}, ""};
        }
        if (received.path == "/there") {
            return ScriptedResponse{200, "", {}, "here"};
        }
        return ScriptedResponse{302, "", {{"Location", other.baseUrl() + "/elsewhere"}}, ""};
    });
    other.setDefaultResponse({200, "", {}, "other"});
    auto client = makeClient();

    HttpRequest same = request("same");
    same.setHeader("Authorization", "Bearer secret-token-value");
    EXPECT_EQ(send(*client, same).response.body, "here");
    EXPECT_EQ(server.requests().at(1).header("Authorization"), "Bearer secret-token-value");

    HttpRequest away = request("away");
    away.setHeader("Authorization", "Bearer secret-token-value");
    const Outcome outcome = send(*client, away);
    EXPECT_EQ(outcome.response.body, "other");
    ASSERT_EQ(other.requestCount(), 1u);
    EXPECT_FALSE(other.requests().at(0).hasHeader("Authorization"));

    // An authorised request never follows a redirect down to plain http: the redirect is delivered,
    // and a code in its target (here after a ";") is logged shortened.
    LogCapture capture;
    server.setHandler([&](const RecordedRequest&) {
        const std::string target = fmt::format(
            "http://127.0.0.1:{}/plain?state=1;code=secret-code-0123456789abcdefghijklmnopqr", other.port());
        return ScriptedResponse{302, "", {{"Location", target}}, ""};
    });
    const Outcome downgraded = send(*client, away);
    EXPECT_FALSE(downgraded.error.has_value());
    EXPECT_EQ(downgraded.response.status, 302);
    EXPECT_EQ(other.requestCount(), 1u);
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_WARNING),
              std::vector<std::string>{fmt::format("Refused redirect of authorised request [{}] from "
                                                   "'https://127.0.0.1:{}/away' to plain http "
                                                   "'http://127.0.0.1:{}/plain?state=1;code%3Dsecret-c...klmnopqr'.",
                                                   away.id, server.port(), other.port())});
}

TEST_F(HttpClientTest, InflatesCompressedBodiesButNotForHead)
{
    const std::string text = std::string(5000, 'a') + "end";
    struct Case {
        std::string encoding;
        std::string body;
    };
    for (const Case& testCase : {Case{"gzip", gzipText(text)}, Case{"deflate", gzipText(text, 15)}}) {
        server.enqueue({200, "", {{"Content-Encoding", testCase.encoding}}, testCase.body});
        auto client = makeClient();
        const Outcome outcome = send(*client, request("z"));
        EXPECT_FALSE(outcome.error.has_value()) << testCase.encoding;
        EXPECT_EQ(outcome.response.body, text) << testCase.encoding;
    }
    server.enqueue({200, "", {{"Content-Encoding", "gzip"}}, ""});
    auto client = makeClient();
    const Outcome head = send(*client, request("z", HttpMethod::Head));
    EXPECT_FALSE(head.error.has_value());
    EXPECT_EQ(head.response.status, 200);
    EXPECT_EQ(head.response.body, "");
}

TEST_F(HttpClientTest, StopsACompressedBombAtTheCap)
{
    LogCapture capture;
    server.enqueue({200, "", {{"Content-Encoding", "gzip"}}, testing_support::gzipOfZeros(2048)});
    auto client = makeClient();
    // Inflating 100 MiB takes seconds on a loaded machine: the cap, not the time-out, must end it.
    HttpRequest made = request("bomb");
    made.timeout = 120;
    const Outcome outcome = send(*client, made);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(*outcome.error, ErrorType::Other);
    EXPECT_TRUE(capture.contains("Invalid response size: more than 104857600")) << capture.dump();
#ifndef __SANITIZE_ADDRESS__
    // The address sanitizer's shadow memory would count in the peak resident size.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    EXPECT_LT(usage.ru_maxrss, 2 * 104857600L / 1024 + 100 * 1024); // kilobytes
#endif
}

TEST_F(HttpClientTest, ClassifiesFailures)
{
    auto client = makeClient();
    {
        // A stall in the middle of the body: the time-out with what arrived, logged by its cause
        // alone (no stack is symbolised on the request thread for a failure of the network).
        LogCapture capture;
        testing_support::ScriptedPeer peer;
        peer.receive(10).send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial").pause(3s);
        HttpRequest made = request("stall");
        made.scheme = ServiceEndpoint::Scheme::Http;
        made.port = peer.address().port();
        made.timeout = 1;
        const Outcome outcome = send(*client, made);
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(*outcome.error, ErrorType::Timeout);
        EXPECT_TRUE(outcome.hadResponse);
        EXPECT_EQ(outcome.response.body, "partial");
        const auto errors = testing_support::linesAt(capture, Poco::Message::PRIO_ERROR);
        ASSERT_EQ(errors.size(), 1u) << capture.dump();
        EXPECT_NE(errors[0].find("There is an error reading the HTTP response. "), std::string::npos) << errors[0];
        EXPECT_EQ(errors[0].find("Stack Trace"), std::string::npos) << errors[0];
    }
    {
        LogCapture capture;
        std::uint16_t port = 0;
        {
            Poco::Net::ServerSocket closed(Poco::Net::SocketAddress("127.0.0.1", 0));
            port = closed.address().port();
        }
        HttpRequest made = request("refused");
        made.scheme = ServiceEndpoint::Scheme::Http;
        made.port = port;
        made.parameters.emplace("access_token", "secret-token-value-0123456789");
        const Outcome outcome = send(*client, made);
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(*outcome.error, ErrorType::Other);
        EXPECT_FALSE(capture.contains("secret-token-value-0123456789")) << capture.dump();
        const auto errors = testing_support::linesAt(capture, Poco::Message::PRIO_ERROR);
        ASSERT_EQ(errors.size(), 1u) << capture.dump();
        EXPECT_EQ(errors[0].rfind(fmt::format("An error occurred, Other, while performing request (requestId: {}) "
                                              "for URL 'http://127.0.0.1:{}/refused?access_token=secr...6789' after ",
                                              made.id, port),
                                  0),
                  0u)
            << errors[0];
    }
    {
        // A send check that fails stops the request before anything is sent.
        HttpRequest made = request("");
        made.sendCheck = [](const HttpRequest&) { return HttpRequest::ErrorType::ServerProblemError; };
        const Outcome outcome = send(*client, made);
        EXPECT_EQ(outcome.error, ErrorType::ServerProblemError);

        // A check answering no known value fails the request, not the worker thread.
        made.sendCheck = [](const HttpRequest&) { return static_cast<HttpRequest::ErrorType>(9); };
        EXPECT_EQ(send(*client, made).error, ErrorType::Other);
        EXPECT_EQ(send(*client, request("still")).response.status, 200);
    }
}

TEST_F(HttpClientTest, AbortBreaksTheLiveRequestAndDropsQueuedOnes)
{
    auto client = makeClient();
    server.holdResponses();
    const HttpRequest live = request("slow");
    auto listener = std::make_shared<RecordingListener>();
    client->sendRequest(live, listener);
    ASSERT_TRUE(server.waitForRequests(1));
    const auto before = std::chrono::steady_clock::now();
    live.processingState->abort();
    ASSERT_TRUE(listener->waitFor(1, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(listener->outcomes().at(0).error, ErrorType::BrokenDueToPauseOrAbort);

    // An aborted request that waits in the queue is never sent and its listener never called.
    const HttpRequest queued = request("queued");
    queued.processingState->abort();
    auto dropped = std::make_shared<RecordingListener>();
    client->sendRequest(queued, dropped);
    server.releaseResponses();
    send(*client, request("after"));
    EXPECT_TRUE(dropped->outcomes().empty());
    for (const auto& recorded : server.requests()) {
        EXPECT_NE(recorded.path, "/queued");
    }
}

TEST_F(HttpClientTest, ScheduledRequestsWaitForTheirTimeAndShutdownRefusesNewOnes)
{
    LogCapture capture;
    auto client = makeClient();
    auto scheduled = std::make_shared<RecordingListener>();
    client->sendRequestAfter(5s, request("later"), scheduled);
    client->processScheduledRequests();
    EXPECT_FALSE(scheduled->waitFor(1, 200ms));
    clock.advance(5s);
    client->processScheduledRequests();
    ASSERT_TRUE(scheduled->waitFor(1));
    EXPECT_EQ(scheduled->outcomes().at(0).response.status, 200);
    EXPECT_EQ(server.requests().at(0).path, "/later");

    auto dropped = std::make_shared<RecordingListener>();
    client->sendRequestAfter(1s, request("never"), dropped);
    client->shutdown();
    clock.advance(5s);
    client->processScheduledRequests();

    auto refused = std::make_shared<RecordingListener>();
    const HttpRequest late = request("late");
    client->sendRequest(late, refused);
    const auto told = refused->outcomes();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].thread, std::this_thread::get_id());
    EXPECT_EQ(told[0].error, ErrorType::BrokenDueToPauseOrAbort);
    EXPECT_FALSE(told[0].hadResponse);
    EXPECT_TRUE(capture.contains(fmt::format(
        "Won't add new request (ID: {}) to the queue, because client is shutting down.", late.id)));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(dropped->outcomes().empty());
    EXPECT_EQ(server.requestCount(), 1u);
}

// Shutdown breaks every session handed out; a request that a worker had taken off its queue but
// that gets its session only after that (its first or a redirect's next) is not sent over it.
TEST_F(HttpClientTest, ARequestThatGetsItsSessionAfterShutdownIsNotSent)
{
    auto client = makeClient();
    HttpRequest made = request("");
    // Runs on the worker that performs the request, just before it takes its session.
    made.sendCheck = [&client](const HttpRequest&) {
        client->shutdown();
        return HttpRequest::ErrorType::Success;
    };
    const Outcome outcome = send(*client, made);
    EXPECT_EQ(outcome.error, ErrorType::BrokenDueToPauseOrAbort);
    EXPECT_EQ(server.requestCount(), 0u);
}

} // namespace

namespace {

constexpr const char* endOfHeaders = "\r\n\r\n";

/// A request to a scripted plain-HTTP peer.
HttpRequest peerRequest(const testing_support::ScriptedPeer& peer, const std::string& resource,
                        HttpMethod method = HttpMethod::Get)
{
    HttpRequest made(AuthorisationKind::None, RequestPriority::Regular);
    made.method = method;
    made.scheme = ServiceEndpoint::Scheme::Http;
    made.host = "127.0.0.1";
    made.port = peer.address().port();
    made.resource = resource;
    made.timeout = 3;
    return made;
}

} // namespace

TEST_F(HttpClientTest, ABodyCutShortFailsWithWhatArrivedAndAWholeOneSucceeds)
{
    struct Case {
        const char* name;
        std::string answer;
        bool whole;
        std::string body;
    };
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::vector<Case> cases{
        {"length not reached", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789", false, "0123456789"},
        {"no last chunk", chunked + "5\r\nhello\r\n", false, "hello"},
        {"cut inside a chunk", chunked + "a\r\nhello", false, "hello"},
        {"cut inside a size line", chunked + "5\r\nhello\r\n1", false, "hello"},
        {"last chunk without its blank line", chunked + "5\r\nhello\r\n0\r\n", false, "hello"},
        // Framing that is no chunked framing at all.
        {"size beyond the range", chunked + "ffffffffffffffff\r\nhello", false, ""},
        {"not a size", chunked + "zz\r\nhello\r\n0\r\n\r\n", false, ""},
        {"data longer than its size", chunked + "5\r\nhelloXX\r\n0\r\n\r\n", false, "hello"},
        {"endless size line", chunked + "5;" + std::string(5000, 'e') + "\r\nhello\r\n0\r\n\r\n", false, ""},
        {"endless trailers", chunked + "0\r\n" + std::string(70000, 't') + "\r\n\r\n", false, ""},
        {"whole chunked, then closed", chunked + "5;x=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: t\r\n\r\n", true,
         "hello world"},
        // A byte 0xff in the framing is a byte like any other, not the connection's end.
        {"byte 0xff in an extension and a trailer", chunked + "5;x=\xff\r\nhello\r\n0\r\nT: \xff\r\n\r\n", true,
         "hello"},
        {"whole fixed length, then closed", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, "hello"},
        {"ended by closing", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", true, "hello"},
    };
    auto client = makeClient();
    for (const Case& testCase : cases) {
        testing_support::ScriptedPeer peer;
        peer.receiveUntil(endOfHeaders).send(testCase.answer).close();
        const Outcome outcome = send(*client, peerRequest(peer, "cut"));
        EXPECT_EQ(outcome.error.has_value(), !testCase.whole) << testCase.name;
        if (!testCase.whole) {
            EXPECT_EQ(outcome.error, ErrorType::Other) << testCase.name;
            EXPECT_TRUE(outcome.hadResponse) << testCase.name;
        }
        EXPECT_EQ(outcome.response.body, testCase.body) << testCase.name;
    }
}

TEST_F(HttpClientTest, AChunkedBodyTricklingInByteByByteIsReadWhole)
{
    // Every framing byte arrives on its own, so each is read with the session's buffer empty.
    const std::string body = "5;ext=\xff\r\nhello\r\n1\r\n!\r\n0\r\nT: \xff\r\n\r\n";
    testing_support::ScriptedPeer peer;
    peer.receiveUntil(endOfHeaders).send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (const char byte : body) {
        peer.pause(std::chrono::milliseconds(2)).send(std::string(1, byte));
    }
    peer.close();
    auto client = makeClient();
    const Outcome outcome = send(*client, peerRequest(peer, "trickle"));
    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_EQ(outcome.response.body, "hello!");
}

TEST_F(HttpClientTest, AStatusBeyondTheKnownOnesIsDeliveredAsSent)
{
    auto client = makeClient();
    for (const int status : {599, 600, 999}) {
        testing_support::ScriptedPeer peer;
        peer.receiveUntil(endOfHeaders).send(fmt::format("HTTP/1.1 {} Odd\r\nContent-Length: 2\r\n\r\nok", status)).close();
        const Outcome outcome = send(*client, peerRequest(peer, "odd"));
        EXPECT_FALSE(outcome.error.has_value()) << status;
        EXPECT_EQ(outcome.response.status, status);
        EXPECT_EQ(outcome.response.body, "ok") << status;
    }
}

TEST_F(HttpClientTest, ASessionWithBytesLeftOverIsNotReused)
{
    testing_support::ScriptedPeer peer;
    // The first answer is followed at once by a second one nobody asked for.
    peer.receiveUntil(endOfHeaders)
        .send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfake!")
        .pause(1s) // the first connection stays open while the second request is sent
        .acceptNext()
        .receiveUntil(endOfHeaders)
        .send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nreal");
    auto client = makeClient();
    HttpRequest first = peerRequest(peer, "first");
    first.reuseSession = true;
    EXPECT_EQ(send(*client, first).response.body, "ok");
    HttpRequest second = peerRequest(peer, "second");
    second.reuseSession = true;
    const Outcome outcome = send(*client, second);
    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_EQ(outcome.response.body, "real");
}

// An answer that forbids its connection another request ends it, even when the server leaves it
// open: the next request goes over a new connection. It is a POST, which is never sent twice, so
// a request sent over the old connection would fail when the server drops it.
TEST_F(HttpClientTest, AnAnswerThatForbidsReuseEndsItsConnection)
{
    struct Case {
        const char* name;
        std::string answer;
    };
    const std::vector<Case> cases{
        {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nfirst"},
        // "close" is one option of the field's list, in any case and in any of its fields.
        {"close among other options",
         "HTTP/1.1 200 OK\r\nUpgrade: h2\r\nConnection: Upgrade, close\r\nContent-Length: 5\r\n\r\nfirst"},
        {"close in a second field",
         "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nConnection: Close\r\nContent-Length: 5\r\n\r\nfirst"},
        // Framed by its chunks; the length beside them may be an attempt to smuggle an answer in.
        {"chunked beside a length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nfirst\r\n0\r\n\r\n"},
    };
    auto client = makeClient();
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testing_support::ScriptedPeer peer;
        peer.receiveUntil(endOfHeaders)
            .send(testCase.answer)
            .pause(600ms) // the first connection stays open while the second request is sent
            .acceptNext()
            .receiveUntil(endOfHeaders)
            .receive(4)
            .send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
        HttpRequest first = peerRequest(peer, "a");
        first.reuseSession = true;
        EXPECT_EQ(send(*client, first).response.body, "first");
        HttpRequest second = peerRequest(peer, "a", HttpMethod::Post);
        second.reuseSession = true;
        second.body = "x=12";
        const Outcome outcome = send(*client, second);
        EXPECT_FALSE(outcome.error.has_value());
        EXPECT_EQ(outcome.response.body, "second");
    }
}

TEST_F(HttpClientTest, AKeptConnectionTheServerClosedIsRetriedOnceForIdempotentRequestsOnly)
{
    auto client = makeClient();
    {
        testing_support::ScriptedPeer peer;
        peer.receiveUntil(endOfHeaders)
            .send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst")
            .receiveUntil(endOfHeaders)
            .acceptNext() // the server drops the kept connection without answering
            .receiveUntil(endOfHeaders)
            .send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
        HttpRequest made = peerRequest(peer, "a");
        made.reuseSession = true;
        EXPECT_EQ(send(*client, made).response.body, "first");
        const Outcome outcome = send(*client, made);
        EXPECT_FALSE(outcome.error.has_value());
        EXPECT_EQ(outcome.response.body, "second");
    }
    {
        // A POST may have had its effect: it is not sent again (a resend would wait for an answer
        // that never comes and end in a time-out).
        testing_support::ScriptedPeer peer;
        peer.receiveUntil(endOfHeaders)
            .send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst")
            .receiveUntil(endOfHeaders)
            .receive(4)
            .acceptNext();
        HttpRequest made = peerRequest(peer, "a", HttpMethod::Post);
        made.reuseSession = true;
        made.body = "x=12";
        EXPECT_EQ(send(*client, made).response.body, "first");
        const Outcome outcome = send(*client, made);
        EXPECT_EQ(outcome.error, ErrorType::Other);
    }
    {
        // A fresh connection that fails is not retried either.
        testing_support::ScriptedPeer peer;
        peer.receiveUntil(endOfHeaders).acceptNext();
        const Outcome outcome = send(*client, peerRequest(peer, "a"));
        EXPECT_EQ(outcome.error, ErrorType::Other);
    }
}

// Only a kept connection that brought nothing back is taken for one the server had dropped: a
// server that began to answer, or answered with what is no answer, has the request, and it is not
// sent to it again.
TEST_F(HttpClientTest, AKeptConnectionThatBroughtSomeAnswerBackIsNotRetried)
{
    struct Case {
        const char* name;
        std::string answer;
        bool reset = false; // the server aborts the connection once the client has read the answer
    };
    const std::vector<Case> cases{
        {"malformed status line", "HTTP/1.1 2OO OK\r\nContent-Length: 0\r\n\r\n"},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le"},
        {"a NUL in the head", std::string("HTTP/1.1 200 OK\r\nX-A: \0\r\n\r\n", 27)},
        {"connection reset inside the head", "HTTP/1.1 200 OK\r\nContent-Le", true},
    };
    auto client = makeClient();
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testing_support::ScriptedPeer peer;
        peer.receiveUntil(endOfHeaders)
            .send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst")
            .receiveUntil(endOfHeaders)
            .send(testCase.answer);
        if (testCase.reset) {
            peer.pause(300ms).reset();
        } else {
            peer.close();
        }
        HttpRequest made = peerRequest(peer, "a");
        made.reuseSession = true;
        EXPECT_EQ(send(*client, made).response.body, "first");
        const Outcome outcome = send(*client, made);
        EXPECT_EQ(outcome.error, ErrorType::Other);
        EXPECT_FALSE(peer.connectionWaiting()) << "the request was sent again over a new connection";
    }
}

TEST_F(HttpClientTest, HeaderLinesBreaksAreRefusedAndNothingIsSent)
{
    auto client = makeClient();
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"X-Note", "a\r\nInjected: yes"}, {"X-Note", "a\nInjected: yes"}, {"X-Note\r\nInjected", "yes"}}) {
        HttpRequest made = request("doc");
        made.setHeader(name, value);
        const Outcome outcome = send(*client, made);
        EXPECT_EQ(outcome.error, ErrorType::Other) << name << value;
    }
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(send(*client, request("doc")).response.status, 200);
}

TEST_F(HttpClientTest, ARelativeLocationIsResolvedAgainstTheRequestsUrl)
{
    struct Case {
        std::string location;
        std::string reached;
    };
    for (const Case& testCase : {Case{"next?x=1", "/dir/next?x=1"}, Case{"/top", "/top"}, Case{"../up", "/up"},
                                 Case{"?only=query", "/dir/from?only=query"}}) {
        server.clearRequests();
        server.setHandler([&](const RecordedRequest& received) {
            if (received.path == "/dir/from" && received.uri.find('?') == std::string::npos) {
                return ScriptedResponse{302, "", {{"Location", testCase.location}}, ""};
            }
            return ScriptedResponse{200, "", {}, "arrived"};
        });
        auto client = makeClient();
        const Outcome outcome = send(*client, request("dir/from"));
        EXPECT_FALSE(outcome.error.has_value()) << testCase.location;
        EXPECT_EQ(outcome.response.body, "arrived") << testCase.location;
        ASSERT_EQ(server.requestCount(), 2u) << testCase.location;
        EXPECT_EQ(server.requests()[1].uri, testCase.reached);
    }
}

TEST_F(HttpClientTest, AnAuthorisedBodyIsNeverCarriedToAnotherOrigin)
{
    HttpsTestServer other(server.authority());
    other.setDefaultResponse({200, "", {}, "other"});
    server.setHandler([&](const RecordedRequest& received) {
        if (received.path == "/away") {
            return ScriptedResponse{302, "", {{"Location", other.baseUrl() + "/took"}}, ""};
        }
        if (received.path == "/near") {
            return ScriptedResponse{302, "", {{"Location", "/arrived"}}, ""};
        }
        return ScriptedResponse{200, "", {}, "same origin"};
    });
    auto client = makeClient();

    LogCapture capture;
    HttpRequest away = request("away", HttpMethod::Post);
    away.body = "refresh_token=secret-refresh-token-0123456789";
    away.setHeader("Authorization", "Basic secret-credentials-value");
    const Outcome refused = send(*client, away);
    EXPECT_FALSE(refused.error.has_value());
    EXPECT_EQ(refused.response.status, 302);
    EXPECT_EQ(other.requestCount(), 0u);
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_WARNING),
              std::vector<std::string>{fmt::format("Refused redirect of authorised request [{}] with a body from "
                                                   "'https://127.0.0.1:{}/away' to another origin "
                                                   "'https://127.0.0.1:{}/took'.",
                                                   away.id, server.port(), other.port())});
    EXPECT_FALSE(capture.contains("secret-refresh-token-0123456789"));

    // The same origin keeps the body.
    HttpRequest near = request("near", HttpMethod::Post);
    near.body = "refresh_token=secret-refresh-token-0123456789";
    near.setHeader("Authorization", "Basic secret-credentials-value");
    EXPECT_EQ(send(*client, near).response.body, "same origin");
    EXPECT_EQ(server.requests().back().body, near.body);

    // An authorised GET still follows, without its credentials.
    HttpRequest get = request("away");
    get.setHeader("Authorization", "Basic secret-credentials-value");
    EXPECT_EQ(send(*client, get).response.body, "other");
    ASSERT_EQ(other.requestCount(), 1u);
    EXPECT_FALSE(other.requests()[0].hasHeader("Authorization"));
}

TEST_F(HttpClientTest, ATlsHandshakeWithASilentOrBrokenPeerEndsWithinTheTimeOut)
{
    auto client = makeClient();
    for (const bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "silent" : "not TLS");
        testing_support::ScriptedPeer peer;
        if (silent) {
            peer.receive(1 << 20);
        } else {
            peer.receive(5).send("HTTP/1.1 200 OK\r\n\r\n");
        }
        HttpRequest made = peerRequest(peer, "silent");
        made.scheme = ServiceEndpoint::Scheme::Https;
        // Two seconds: a loaded machine may hold the client back for a good part of one, and a
        // handshake waited for twice would still take twice as long as the bound allows.
        made.timeout = 2;
        const auto before = std::chrono::steady_clock::now();
        const Outcome outcome = send(*client, made);
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_TRUE(outcome.error.has_value());
        if (silent) {
            EXPECT_GE(took, 1900ms);
        }
        EXPECT_LT(took, 3500ms);
    }
}

namespace {

/// What a scripted server does after the request's head arrived.
using Script = std::function<void(testing_support::ScriptedPeer&)>;

Script answers(std::string bytes)
{
    return [bytes = std::move(bytes)](testing_support::ScriptedPeer& peer) { peer.send(bytes).close(); };
}

/// Sends the head, then the pieces one by one with a pause before each, and never ends on its own.
Script trickles(std::string head, std::string piece, std::chrono::milliseconds pause)
{
    return [head = std::move(head), piece = std::move(piece), pause](testing_support::ScriptedPeer& peer) {
        peer.send(head);
        for (int count = 0; count < 60; ++count) {
            peer.pause(pause).send(piece);
        }
    };
}

std::string chunkedText(const std::string& text)
{
    return fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", text.size(), text);
}

} // namespace

// Hostile answers from a loopback server, each read through the client as a request would: an
// answer that HTTP/1.1 cannot frame fails naming why, and a deadline that passed is a time-out.
TEST_F(HttpClientTest, HostileAnswersAreReadAsHttpFramesThem)
{
    const std::string zipped = gzipText("unzipped text");
    const std::string deflated = gzipText("unzipped text", 15);
    const auto gzipBody = [](const std::string& body) {
        return answers(fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: {}\r\n\r\n{}",
                                   body.size(), body));
    };
    const std::string colonless = [] {
        std::string lines;
        for (int count = 0; count < 200; ++count) {
            lines += "no colon here\r\n";
        }
        return lines;
    }();
    std::string manyInterim;
    for (int count = 0; count < 33; ++count) {
        manyInterim += "HTTP/1.1 102 Processing\r\n\r\n";
    }
    struct Case {
        const char* name;
        Script script;
        std::optional<ErrorType> error; // none: delivered
        int status;                     // when delivered
        std::string body;               // delivered, or what arrived before the failure
        std::optional<std::chrono::milliseconds> deadline;
        std::string logged; // a text the failure's log line holds
    };
    const std::vector<Case> cases{
        // Heads cut short, or held past the deadline.
        {"cut after the status line", answers("HTTP/1.1 200 OK\r\n"), ErrorType::Other, 0, "", {},
         "the connection ended inside the headers"},
        {"cut inside a field", answers("HTTP/1.1 200 OK\r\nContent-Type: text/pl"), ErrorType::Other, 0, "", {},
         "the connection ended inside the headers"},
        {"cut before the blank line", answers("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"), ErrorType::Other, 0, "",
         {}, "the connection ended inside the headers"},
        {"fields trickled past the deadline", trickles("HTTP/1.1 200 OK\r\n", "X-Slow: 1\r\n", 100ms),
         ErrorType::Timeout, 0, "", 400ms, "The request's deadline of 400 ms passed"},
        {"lines without a colon beyond the bound", answers("HTTP/1.1 200 OK\r\n" + colonless + "\r\nbody"),
         ErrorType::Other, 0, "", {}, "more than 128 lines"},
        {"a bare carriage return in a field", answers("HTTP/1.1 200 OK\r\nX-A: 1\rX-B: 2\r\n\r\n"), ErrorType::Other,
         0, "", {}, "a carriage return inside a line"},
        {"no status line", answers("HTTP/2 200\r\n\r\n"), ErrorType::Other, 0, "", {}, "malformed status line"},
        // Bodies that end only with the connection.
        {"unframed body held past the deadline", trickles("HTTP/1.1 200 OK\r\n\r\n", "b", 100ms), ErrorType::Timeout,
         0, "", 400ms, "The request's deadline of 400 ms passed"},
        {"unframed body that stalls without a deadline",
         [](testing_support::ScriptedPeer& peer) { peer.send("HTTP/1.1 200 OK\r\n\r\nsome").pause(2500ms); },
         ErrorType::Timeout, 0, "some", {}, ""},
        {"unframed body ended by closing", answers("HTTP/1.1 200 OK\r\n\r\nwhole"), {}, 200, "whole", 5s, ""},
        // Interim answers.
        {"102 before the answer", answers("HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nreal"),
         {}, 200, "real", {}, ""},
        {"103 with fields before the answer",
         answers("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\nmade"),
         {}, 201, "made", {}, ""},
        {"100 then 199 before the answer",
         answers("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 199 Odd\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
         {}, 200, "ok", {}, ""},
        {"interim answers without end", answers(manyInterim + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
         ErrorType::Other, 0, "", {}, "more than 32 interim answers"},
        // No request asks to switch protocols: what follows such an answer is no HTTP to read.
        {"a 101 nobody asked for",
         answers("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
                 "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
         ErrorType::Other, 0, "", {}, "101 Switching Protocols, which no request asked for"},
        // Transfer codings.
        {"gzip, chunked", answers("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunkedText(zipped)),
         {}, 200, "unzipped text", {}, ""},
        {"codings in two fields, upper case",
         answers("HTTP/1.1 200 OK\r\nTransfer-Encoding: GZIP\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunkedText(zipped)),
         {}, 200, "unzipped text", {}, ""},
        {"chunked before gzip", answers("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + zipped),
         ErrorType::Other, 0, "", {}, "chunked is not the last transfer coding"},
        {"an unknown transfer coding", answers("HTTP/1.1 200 OK\r\nTransfer-Encoding: br, chunked\r\n\r\n" + chunkedText("x")),
         ErrorType::Other, 0, "", {}, "unsupported transfer coding 'br'"},
        {"chunked beside a huge length",
         answers("HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\nTransfer-Encoding: chunked\r\n\r\n" +
                 chunkedText("small")),
         {}, 200, "small", {}, ""},
        // Lengths.
        {"two lengths that disagree", answers("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello!!"),
         ErrorType::Other, 0, "", {}, "Content-Length values 5 and 7 disagree"},
        {"two lengths that disagree, the larger first",
         answers("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 5\r\n\r\nhello!!"), ErrorType::Other, 0, "",
         {}, "Content-Length values 7 and 5 disagree"},
        {"one length twice in a list", answers("HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello"), {}, 200,
         "hello", {}, ""},
        {"a negative length", answers("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello"), ErrorType::Other, 0, "",
         {}, "Content-Length '-5' is no length"},
        {"a signed length", answers("HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello"), ErrorType::Other, 0, "", {},
         "Content-Length '+5' is no length"},
        // Content codings, named in any case.
        {"GZIP content", answers(fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nContent-Length: {}\r\n\r\n{}",
                                             zipped.size(), zipped)),
         {}, 200, "unzipped text", {}, ""},
        {"x-gzip content in a list", answers(fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: identity, X-Gzip\r\n"
                                                         "Content-Length: {}\r\n\r\n{}",
                                                         zipped.size(), zipped)),
         {}, 200, "unzipped text", {}, ""},
        // A gzip body is every member it holds; nothing else may follow its compressed data, nor may
        // the body end inside it.
        {"two gzip members", gzipBody(zipped + gzipText(", and more")), {}, 200, "unzipped text, and more", {}, ""},
        {"bytes after the gzip data", gzipBody(zipped + "junk"), ErrorType::Other, 0, "unzipped text", {},
         "Response cannot be decoded"},
        {"bytes after the deflate data",
         answers(fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: {}\r\n\r\n{}",
                             deflated.size() + 4, deflated + "junk")),
         ErrorType::Other, 0, "unzipped text", {}, "bytes follow the end of the compressed data"},
        {"a body that ends inside the gzip data", gzipBody(zipped.substr(0, zipped.size() - 4)), ErrorType::Other, 0,
         "unzipped text", {}, "the body ends inside the compressed data"},
    };
    // A failure's report reads the stack's symbols; the first report of the process loads them all,
    // which takes seconds on a loaded machine and is not what is timed here.
    static_cast<void>(holvex::error_handling::TracedError("symbols loaded").what());
    auto client = makeClient();
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        LogCapture capture;
        testing_support::ScriptedPeer peer;
        peer.receiveUntil(endOfHeaders);
        testCase.script(peer);
        HttpRequest made = peerRequest(peer, "hostile");
        made.timeout = 1;
        made.deadline = testCase.deadline;
        const auto before = std::chrono::steady_clock::now();
        const Outcome outcome = send(*client, made);
        const auto took = std::chrono::steady_clock::now() - before;

        EXPECT_EQ(outcome.error, testCase.error);
        if (!testCase.error) {
            EXPECT_EQ(outcome.response.status, testCase.status);
        }
        EXPECT_EQ(outcome.response.body, testCase.body);
        if (testCase.deadline && testCase.error) {
            EXPECT_GE(took, *testCase.deadline);
            // The server trickles for six seconds, each piece well within the per-wait time-out.
            EXPECT_LT(took, *testCase.deadline + 2500ms);
        }
        if (!testCase.logged.empty()) {
            EXPECT_TRUE(capture.contains(testCase.logged)) << capture.dump();
        }
    }
}

// An abort while the body streams to the consumer stops the reading: the consumer sees nothing more.
TEST_F(HttpClientTest, AnAbortDuringTheConsumerEndsTheBodyThere)
{
    for (const bool framed : {true, false}) {
        SCOPED_TRACE(framed ? "with a length" : "until the connection closes");
        const std::string body(400000, 'b');
        testing_support::ScriptedPeer peer;
        peer.receiveUntil(endOfHeaders)
            .send(framed ? fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size())
                         : std::string("HTTP/1.1 200 OK\r\n\r\n"))
            .send(body)
            .close();
        HttpRequest made = peerRequest(peer, "big");
        int calls = 0;
        made.bodyConsumer = [&calls, state = made.processingState](std::string_view) {
            ++calls;
            const std::lock_guard lock(state->mutex());
            state->abort();
        };
        auto client = makeClient();
        const Outcome outcome = send(*client, made);
        EXPECT_EQ(outcome.error, ErrorType::BrokenDueToPauseOrAbort);
        EXPECT_EQ(calls, 1);
    }
}

namespace {

/// Keeps what the client stores, and finds nothing.
class RecordingEntityTagCache : public holvex::http::EntityTagCache {
public:
    std::string key(const std::string& url) const override { return url; }
    Optional<holvex::http::CachedResponse> find(const std::string&, const std::string&, const std::string&) override
    {
        return {};
    }
    void store(const std::string&, const std::string&, const std::string&,
               const holvex::http::CachedResponse& response) override
    {
        const std::lock_guard lock(mutex_);
        stored_.push_back(response.body);
    }
    void compact(const std::string&) override {}

    std::vector<std::string> stored() const
    {
        const std::lock_guard lock(mutex_);
        return stored_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> stored_;
};

} // namespace

// An abort, or the client's shutdown, cuts the connection, and a body that ends only with the
// connection then ends there too: what arrived is no whole body, neither stored with its entity tag
// (a later 304 would hand it out as the whole) nor delivered.
TEST_F(HttpClientTest, AConnectionCutUnderABodyThatEndsWithItLeavesNothingCachedOrDelivered)
{
    using Client = holvex::http::ThreadedHttpClient;
    struct Case {
        const char* name;
        std::function<void(Client&, HttpRequest&)> cut;
        std::optional<ErrorType> error; // none: any failure
    };
    const std::vector<Case> cases{
        {"an abort",
         [](Client&, HttpRequest& made) {
             const std::lock_guard lock(made.processingState->mutex());
             made.processingState->abort();
         },
         ErrorType::BrokenDueToPauseOrAbort},
        {"a shutdown", [](Client& client, HttpRequest&) { client.shutdown(); }, {}},
    };
    const std::string head = "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\n\r\n";
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto cache = std::make_shared<RecordingEntityTagCache>();
        holvex::http::installEntityTagCache(cache);
        testing_support::ScriptedPeer peer;
        peer.receiveUntil(endOfHeaders).send(head + "part").pause(2s).send("rest").close();
        HttpRequest made = peerRequest(peer, "cached");
        made.useETagCache = true;
        made.timeout = 10;
        auto client = std::make_unique<Client>(clock, std::string("TestAgent/1.0"), Optional<std::uint32_t>(), 1, 1,
                                               1, 0, Optional<std::string>("tags"), settings);
        auto listener = std::make_shared<RecordingListener>();
        client->sendRequest(made, listener);
        ASSERT_TRUE(testing_support::waitUntil([&peer, &head] { return peer.sent() >= head.size() + 4; }));
        // The client reads what was sent, then waits for more.
        std::this_thread::sleep_for(300ms);
        testCase.cut(*client, made);
        ASSERT_TRUE(listener->waitFor(1));
        const Outcome outcome = listener->outcomes().front();
        EXPECT_TRUE(outcome.error.has_value()) << outcome.response.body;
        if (testCase.error) {
            EXPECT_EQ(outcome.error, testCase.error);
        }
        client.reset();
        holvex::http::installEntityTagCache(nullptr);
        EXPECT_EQ(cache->stored(), std::vector<std::string>{});
    }
}

// A body whose framing or compression carries next to nothing is cut by the bytes it takes from the
// connection, in proportion to the request's limit, not read for as long as the server sends; a body
// within the limit, however finely chunked, still arrives.
TEST_F(HttpClientTest, ABodyThatCarriesLittleIsCutByTheBytesItTakesOnTheConnection)
{
    constexpr std::uint64_t limit = 256 * 1024; // a token-service answer's
    constexpr std::uint64_t endless = 500ull << 20;
    const std::string emptyBlocks = testing_support::emptyStoredBlocks(65535 / 5);
    const auto chunk = [](const std::string& data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); };
    const std::string tinyChunk = "1;" + std::string(4000, 'e') + "\r\nx\r\n";
    // A maker of the body's pieces: the first, then the second over and over up to 500 MiB.
    using Maker = std::function<std::function<std::string()>()>;
    const auto repeated = [](std::string first, std::string piece) -> Maker {
        return [=] {
            return [first, piece, made = std::uint64_t{0}]() mutable -> std::string {
                if (made >= endless) {
                    return {};
                }
                const std::string next = made == 0 ? first : piece;
                made += std::max<std::size_t>(next.size(), 1);
                return next;
            };
        };
    };
    std::string incompressible(limit, '\0');
    std::mt19937 random(7);
    for (char& byte : incompressible) {
        byte = static_cast<char>(random());
    }
    const std::string zipped = gzipText(incompressible);
    std::string fineChunks;
    for (std::size_t at = 0; at < zipped.size(); at += 100) {
        fineChunks += chunk(zipped.substr(at, 100));
    }
    fineChunks += "0\r\n\r\n";
    // Empty blocks compressed once more: each byte on the connection inflates to a thousand bytes
    // of blocks that inflate to nothing.
    const std::string nestedEmptyBlocks = testing_support::deflateText(
        testing_support::gzipHeader() + testing_support::emptyStoredBlocks((64u << 20) / 5), 9, 15 + 16);
    struct Case {
        const char* name;
        std::string head;
        Maker body;
        bool cut;
    };
    const std::vector<Case> cases{
        {"chunked gzip of empty blocks",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
         repeated(chunk(testing_support::gzipHeader()), chunk(emptyBlocks)), true},
        {"gzip of empty blocks until the connection closes", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n",
         repeated(testing_support::gzipHeader(), emptyBlocks), true},
        {"a gzip transfer coding of empty blocks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         repeated(chunk(testing_support::gzipHeader()), chunk(emptyBlocks)), true},
        {"gzip of empty blocks, compressed again",
         fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: gzip, gzip\r\nContent-Length: {}\r\n\r\n",
                     nestedEmptyBlocks.size()),
         repeated(nestedEmptyBlocks, {}), true},
        {"chunks of a byte behind long extensions", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         repeated(tinyChunk, tinyChunk), true},
        {"the limit's worth of incompressible gzip in chunks of 100 bytes",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
         repeated(fineChunks, {}), false},
    };
    auto client = makeClient();
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        LogCapture capture;
        testing_support::ScriptedPeer peer;
        peer.receiveUntil(endOfHeaders).send(testCase.head).stream(testCase.body()).close();
        HttpRequest made = peerRequest(peer, "token");
        made.maximumBodySize = limit;
        made.deadline = 60s;

        const Outcome outcome = send(*client, made);

        ASSERT_TRUE(peer.waitUntilDone());
        if (!testCase.cut) {
            EXPECT_FALSE(outcome.error);
            EXPECT_EQ(outcome.response.body, incompressible);
            continue;
        }
        EXPECT_EQ(outcome.error, ErrorType::Other);
        EXPECT_TRUE(capture.contains("Invalid response size: more than 655360 bytes on the connection"))
            << capture.dump();
        // What the connection took beyond that sat in the two ends' socket buffers.
        EXPECT_LT(peer.sent(), 16u << 20);
    }
}
