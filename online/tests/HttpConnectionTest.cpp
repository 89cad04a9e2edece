// The connection a request travels on, through the request engine against hostile loopback peers:
// one deadline from the name lookup to the last byte, every address of a name tried, certificates
// that must name an address host by an address, and kept connections that carry nothing over into
// the next request.

#include "online/ThreadedHttpClient.h"

#include "online/tests/RecordingListener.h"

#include "foundation/TracedError.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"
#include "testing/RefusingPort.h"
#include "testing/ScriptedPeer.h"
#include "testing/ScriptedResolver.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TricklingProxy.h"

#include <Poco/Net/ServerSocket.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using holvex::fundamentals::Optional;
using holvex::http::AuthorisationKind;
using holvex::http::HttpMethod;
using holvex::http::HttpRequest;
using holvex::http::RequestPriority;
using holvex::http::ResponseListener;
using holvex::http::ServiceEndpoint;
using holvex::http::ThreadedHttpClient;
using http_test::Outcome;
using http_test::RecordingListener;
using testing_support::CertificateNames;
using testing_support::HttpsTestServer;
using testing_support::KeyAndCertificate;
using testing_support::LogCapture;
using testing_support::PeerOptions;
using testing_support::ScriptedPeer;
using testing_support::ScriptedResolver;
using testing_support::TestCertificateAuthority;
using namespace std::chrono_literals;
using ErrorType = ResponseListener::ErrorType;

constexpr const char* requestHeadEnd = "\r\n\r\n";

/// A peer on the address that speaks TLS with a certificate of the authority for the names; none
/// when the host cannot listen there (no IPv6).
std::unique_ptr<ScriptedPeer> tlsPeer(const TestCertificateAuthority& authority, const std::string& address,
                                      const CertificateNames& names)
{
    try {
        return std::make_unique<ScriptedPeer>(PeerOptions{address, authority.issueNamedCertificate(names), {}});
    } catch (const Poco::Exception&) {
        return nullptr;
    }
}

struct HttpConnectionTest : ::testing::Test {
    HttpConnectionTest()
    {
        authority.writeTrustStore(trustStore.file("trust.pem"));
        settings.tlsContext = HttpsTestServer::clientContext(trustStore.file("trust.pem"));
        // A failure's report reads the stack's symbols; the first report of the process loads them
        // all, which takes seconds on a loaded machine and is not what is timed here.
        static_cast<void>(holvex::error_handling::TracedError("symbols loaded").what());
    }

    std::unique_ptr<ThreadedHttpClient> makeClient(std::uint32_t regularThreads = 1)
    {
        return std::make_unique<ThreadedHttpClient>(clock, std::string("TestAgent/1.0"), Optional<std::uint32_t>(), 1,
                                                    regularThreads, 1, 0, Optional<std::string>(), settings);
    }

    static HttpRequest request(const std::string& host, std::uint16_t port, HttpMethod method = HttpMethod::Get)
    {
        HttpRequest made(AuthorisationKind::None, RequestPriority::Regular);
        made.method = method;
        made.scheme = ServiceEndpoint::Scheme::Https;
        made.host = host;
        made.port = port;
        made.resource = "doc";
        made.timeout = 3;
        return made;
    }

    /// Sends the request and waits for its outcome; a request that outlives the limit fails the test.
    static Outcome send(ThreadedHttpClient& client, const HttpRequest& made, std::chrono::milliseconds limit = 20s)
    {
        auto listener = std::make_shared<RecordingListener>();
        client.sendRequest(made, listener);
        EXPECT_TRUE(listener->waitFor(1, limit)) << "no outcome within " << limit.count() << " ms";
        const auto outcomes = listener->outcomes();
        return outcomes.empty() ? Outcome() : outcomes.front();
    }

    TestCertificateAuthority authority;
    testing_support::TemporaryDirectory trustStore;
    holvex::fundamentals::StdChronoClock clock;
    holvex::http::internals::SessionPoolSettings settings;
};

std::string framedAnswer(int status, const std::string& fields, const std::string& body)
{
    return fmt::format("HTTP/1.1 {} X\r\n{}Content-Length: {}\r\n\r\n{}", status, fields, body.size(), body);
}

/// A head of exactly `size` bytes: the status line, the fields and a padding field.
std::string paddedHead(const std::string& statusLine, const std::string& fields, std::size_t size)
{
    const std::string bare = statusLine + "\r\n" + fields + "X-Padding: \r\n\r\n";
    return statusLine + "\r\n" + fields + "X-Padding: " + std::string(size - bare.size(), 'p') + "\r\n\r\n";
}

// What follows an answer on its connection is never the next request's answer: the connection goes
// back to the pool only when no byte waits after a whole answer, whether in the engine's buffer, in
// the TLS layer's (the answer's end and the bytes after it decrypted from one record) or on the
// socket; otherwise it is closed with one warning and the next request makes a new one.
TEST_F(HttpConnectionTest, BytesAfterAWholeAnswerNeverReachTheNextRequest)
{
    const std::string forged = framedAnswer(200, "", R"({"forged": "stale bytes"})");
    // The engine reads a head in 4 KiB pieces: a head of 8 KiB leaves its buffer empty and what
    // follows the head in the TLS layer; so does a body read past the buffer.
    const std::size_t bufferEnd = 8192;
    const std::string large(5 * 1024, 'a');
    struct Case {
        const char* name;
        HttpMethod method;
        std::string bytes; // the answer and what follows it, in one TLS record
        int status;
        std::string body;
    };
    const std::vector<Case> cases{
        {"two answers in one record after a 5 KiB answer", HttpMethod::Get, framedAnswer(200, "", large) + forged, 200, large},
        {"HEAD answered with a body", HttpMethod::Head,
         paddedHead("HTTP/1.1 200 OK", fmt::format("Content-Length: {}\r\n", forged.size()), bufferEnd) + forged, 200,
         ""},
        {"204 with a body", HttpMethod::Get, paddedHead("HTTP/1.1 204 No Content", "", bufferEnd) + forged, 204, ""},
        {"304 with a body", HttpMethod::Get, paddedHead("HTTP/1.1 304 Not Modified", "", bufferEnd) + forged, 304, ""},
        {"more than the length", HttpMethod::Get,
         paddedHead("HTTP/1.1 200 OK", "Content-Length: 2\r\n", bufferEnd) + "ok" + forged, 200, "ok"},
    };
    auto client = makeClient();
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto peer = tlsPeer(authority, "127.0.0.1", {"127.0.0.1", {}, {"127.0.0.1"}});
        ASSERT_TRUE(peer);
        // The first connection stays open while the second request is sent.
        peer->receiveUntil(requestHeadEnd)
            .send(testCase.bytes)
            .pause(600ms)
            .acceptNext()
            .receiveUntil(requestHeadEnd)
            .send(framedAnswer(200, "", "real"));
        LogCapture capture;
        HttpRequest first = request("127.0.0.1", peer->address().port(), testCase.method);
        first.reuseSession = true;
        const Outcome answered = send(*client, first);
        EXPECT_FALSE(answered.error.has_value());
        EXPECT_EQ(answered.response.status, testCase.status);
        EXPECT_EQ(answered.response.body, testCase.body);

        HttpRequest second = request("127.0.0.1", peer->address().port());
        second.reuseSession = true;
        const Outcome next = send(*client, second);
        EXPECT_FALSE(next.error.has_value());
        EXPECT_EQ(next.response.status, 200);
        EXPECT_EQ(next.response.body, "real");
        EXPECT_TRUE(peer->waitUntilDone(5s));
        EXPECT_EQ(peer->failure(), "");
        EXPECT_EQ(capture.count("is followed by bytes that belong to no answer; its connection is closed."), 1u)
            << capture.dump();
    }
}

// However slowly a peer trickles at any step of an exchange, the request ends at its deadline (each
// byte arrives well within the per-wait time-out): while its host is looked up, during the TLS
// handshake, in the answer's head and in its body.
TEST_F(HttpConnectionTest, ATricklingPeerAtAnyStepEndsTheRequestAtItsDeadline)
{
    constexpr auto deadline = 1500ms;
    const CertificateNames loopback{"127.0.0.1", {}, {"127.0.0.1"}};
    std::string fields;
    for (int count = 0; count < 100; ++count) {
        fields += "X-Slow: 1\r\n";
    }
    struct Stage {
        const char* name;
        /// Sets the trickling peer up and gives the host and port of the request.
        std::function<std::pair<std::string, std::uint16_t>()> start;
    };
    std::unique_ptr<HttpsTestServer> server;
    std::unique_ptr<testing_support::TricklingProxy> proxy;
    std::unique_ptr<ScriptedPeer> peer;
    // The client goes after the resolver script: a lookup the script holds would hold its worker.
    auto client = makeClient();
    std::optional<ScriptedResolver> resolver;
    const std::vector<Stage> stages{
        {"lookup",
         [&] {
             resolver.emplace();
             resolver->stall("stalling.resolver.test");
             return std::pair<std::string, std::uint16_t>("stalling.resolver.test", 443);
         }},
        {"handshake",
         [&] {
             // The server's side of the handshake, one byte every 20 ms: about 40 seconds in all.
             server = std::make_unique<HttpsTestServer>(authority);
             proxy = std::make_unique<testing_support::TricklingProxy>(
                 Poco::Net::SocketAddress(server->host(), server->port()), 20ms);
             return std::pair<std::string, std::uint16_t>("127.0.0.1", proxy->port());
         }},
        {"head",
         [&] {
             peer = tlsPeer(authority, "127.0.0.1", loopback);
             peer->receiveUntil(requestHeadEnd).trickle("HTTP/1.1 200 OK\r\n" + fields, 20ms);
             return std::pair<std::string, std::uint16_t>("127.0.0.1", peer->address().port());
         }},
        {"body",
         [&] {
             peer = tlsPeer(authority, "127.0.0.1", loopback);
             peer->receiveUntil(requestHeadEnd)
                 .send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")
                 .trickle(std::string(1000, 'b'), 20ms);
             return std::pair<std::string, std::uint16_t>("127.0.0.1", peer->address().port());
         }},
    };
    for (const Stage& stage : stages) {
        SCOPED_TRACE(stage.name);
        const auto [host, port] = stage.start();
        HttpRequest made = request(host, port);
        made.timeout = 2;
        made.deadline = deadline;
        LogCapture capture;
        const auto before = std::chrono::steady_clock::now();
        const Outcome outcome = send(*client, made, 10s);
        const auto told = std::chrono::steady_clock::now() - before;
        EXPECT_EQ(outcome.error, ErrorType::Timeout);
        // The exchange ends at the deadline, as its error line says; telling the listener follows
        // the failure's report, whose stack trace takes seconds to read on a loaded machine.
        const std::regex ended(fmt::format(R"(while performing request \(requestId: {}\) for URL '[^']*' after (\d+) ms)",
                                           made.id));
        std::smatch match;
        const std::string text = capture.dump();
        if (std::regex_search(text, match, ended)) {
            const std::chrono::milliseconds took(std::stoll(match[1].str()));
            EXPECT_GE(took, deadline);
            // Uncut, each stage would go on for many seconds; half a second past the deadline leaves
            // room for a loaded machine's stall.
            EXPECT_LT(took, deadline + 500ms);
        } else {
            ADD_FAILURE() << "no error line: " << text;
        }
        EXPECT_LT(told, deadline + 5s);
        EXPECT_EQ(capture.count("The request's deadline of 1500 ms passed (requestId:"), 1u) << text;
    }
    EXPECT_EQ(resolver->lookups("stalling.resolver.test"), 1);
    EXPECT_EQ(server->requestCount(), 0u);
}

// A name's addresses are tried in turn within the request's time, IPv4 and IPv6 alike: the one that
// refuses the connection is passed over for the one that takes it.
TEST_F(HttpConnectionTest, EachAddressOfANameIsTriedInTurn)
{
    auto client = makeClient();
    for (const auto& [listening, refusing] :
         std::vector<std::pair<std::string, std::string>>{{"::1", "127.0.0.1"}, {"127.0.0.1", "::1"}}) {
        SCOPED_TRACE("listening on " + listening);
        // The peer's port is held on the refusing address too: another program's server there
        // would take the connection that must be refused.
        std::unique_ptr<ScriptedPeer> peer;
        std::optional<testing_support::RefusingPort> refusal;
        for (int attempt = 0; attempt < 10 && !refusal; ++attempt) {
            peer = tlsPeer(authority, listening, {"two.addresses.test", {"two.addresses.test"}, {}});
            if (!peer) {
                GTEST_SKIP() << "no IPv6 loopback on this host";
            }
            try {
                refusal.emplace(refusing, peer->address().port());
            } catch (const std::system_error&) {
                // Taken there: another port.
            }
        }
        ASSERT_TRUE(refusal) << "no port free on both loopback addresses";
        peer->receiveUntil(requestHeadEnd).send(framedAnswer(200, "", "reached"));
        ScriptedResolver resolver;
        resolver.resolve("two.addresses.test", {refusing, listening});
        LogCapture capture;
        const Outcome outcome = send(*client, request("two.addresses.test", peer->address().port()));
        EXPECT_FALSE(outcome.error.has_value()) << capture.dump();
        EXPECT_EQ(outcome.response.body, "reached");
        EXPECT_EQ(resolver.lookups("two.addresses.test"), 1);
        // The addresses are tried in the order the lookup gives them, IPv6 first as well.
        const std::string refused =
            fmt::format("Connecting to {} failed", Poco::Net::SocketAddress(refusing, peer->address().port()).toString());
        EXPECT_TRUE(capture.contains(refused)) << capture.dump();
    }
}

// A host that is an IP address is named only by an IP address entry of the certificate's
// alternative names: not by a DNS entry or a common name that spells it, nor by a wildcard.
TEST_F(HttpConnectionTest, AnAddressHostNeedsAnAddressEntryInTheCertificate)
{
    struct Case {
        const char* name;
        CertificateNames names;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"an IP address entry", {"server", {"server.test"}, {"127.0.0.1"}}, true},
        {"a DNS entry spelling the address", {"server", {"127.0.0.1"}, {}}, false},
        {"the common name alone", {"127.0.0.1", {}, {}}, false},
        {"a wildcard over the address", {"server", {"*.0.0.1"}, {}}, false},
        {"another address", {"server", {}, {"127.0.0.2"}}, false},
    };
    auto client = makeClient();
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        HttpsTestServer server(authority, authority.issueNamedCertificate(testCase.names));
        server.setDefaultResponse({200, "", {}, "trusted"});
        LogCapture capture;
        const Outcome outcome = send(*client, request(server.host(), server.port()));
        if (testCase.accepted) {
            EXPECT_FALSE(outcome.error.has_value()) << capture.dump();
            EXPECT_EQ(outcome.response.body, "trusted");
        } else {
            EXPECT_EQ(outcome.error, ErrorType::Other);
            EXPECT_TRUE(capture.contains("Unacceptable certificate from 127.0.0.1")) << capture.dump();
            EXPECT_EQ(server.requestCount(), 0u);
        }
    }
}

// Every connection a request travels on is made by the pool through connectWithin, with its
// lookups, its address order, its certificate check and its cut: a POST aborted at any moment, also
// between its connect and its first write, is never sent over a connection made any other way. The
// name's addresses come IPv6 first, and the server listens on IPv6 alone; a connection made by the
// HTTP library itself (which sorts IPv4 first) would reach the listener on the IPv4 address.
TEST_F(HttpConnectionTest, AbortedRequestsTravelOnlyOnConnectionsThePoolMade)
{
    std::unique_ptr<HttpsTestServer> listening;
    std::unique_ptr<Poco::Net::ServerSocket> elsewhere;
    for (int attempt = 0; attempt < 10 && !elsewhere; ++attempt) {
        try {
            listening = std::make_unique<HttpsTestServer>(
                authority, authority.issueNamedCertificate({"pool.test", {"pool.test"}, {}}), "::1");
            elsewhere = std::make_unique<Poco::Net::ServerSocket>(Poco::Net::SocketAddress("127.0.0.1", listening->port()));
        } catch (const Poco::Exception&) {
            // No IPv6, or the port taken on IPv4: try another.
        }
    }
    if (!elsewhere) {
        GTEST_SKIP() << "no IPv6 loopback on this host";
    }
    HttpsTestServer& server = *listening;
    server.setDefaultResponse({200, "", {}, "taken"});
    ScriptedResolver resolver;
    resolver.resolve("pool.test", {"::1", "127.0.0.1"});
    auto client = makeClient();
    std::mt19937 random(81);
    std::uniform_int_distribution<int> delay(0, 600);
    for (int round = 0; round < 150; ++round) {
        HttpRequest post = request("pool.test", server.port(), HttpMethod::Post);
        post.body = "form=" + std::to_string(round);
        post.reuseSession = true;
        auto listener = std::make_shared<RecordingListener>();
        client->sendRequest(post, listener);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        post.processingState->abort();
        // The one request thread has finished the POST (sent, failed or dropped) once a GET after it
        // is answered.
        HttpRequest get = request("pool.test", server.port());
        get.reuseSession = true;
        ASSERT_FALSE(send(*client, get).error.has_value());
    }
    EXPECT_FALSE(elsewhere->poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ))
        << "a request was sent over a connection that the pool did not make";
    for (const auto& recorded : server.requests()) {
        EXPECT_NE(recorded.clientAddress.find("::1"), std::string::npos) << recorded.clientAddress;
    }
}

} // namespace
