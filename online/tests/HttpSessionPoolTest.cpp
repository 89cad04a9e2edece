// online/HttpSessionPool.h: sessions shared, reused and handed out per scheme and port.

#include "online/HttpSessionPool.h"

#include "logging/LoggingState.h"
#include "connection/TlsClientContext.h"
#include "online/HttpDownloadSession.h"
#include "online/SslManager.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SSLException.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using holvex::http::AuthorisationKind;
using holvex::http::HttpRequest;
using holvex::http::RequestPriority;
using holvex::http::ServiceEndpoint;
using holvex::http::internals::HttpSessionPool;
using holvex::http::internals::SessionPoolSettings;
using holvex::http::internals::SessionStatus;
using testing_support::HttpsTestServer;
using testing_support::LogCapture;
using testing_support::ScriptedResponse;

using Fields = std::map<std::string, std::string>;

/// Lists the "MultiCdn" channel while it lives.
class MultiCdnChannel {
public:
    MultiCdnChannel() : saved_(holvex::logging::loggingState().channels)
    {
        holvex::logging::loggingState().channels.push_back({6, "MultiCdn"});
    }
    ~MultiCdnChannel() { holvex::logging::loggingState().channels = saved_; }

private:
    std::vector<holvex::logging::LogChannel> saved_;
};

/// The fields of every event line, in the order written; the names of each line in `order`.
std::vector<Fields> events(const LogCapture& capture, std::vector<std::vector<std::string>>* order = nullptr)
{
    std::vector<Fields> parsed;
    const std::regex field("\t\"([^\"]*)\" : \"([^\"]*)\"");
    for (const std::string& line : capture.lines("MultiCdn")) {
        Fields fields;
        std::vector<std::string> names;
        for (auto match = std::sregex_iterator(line.begin(), line.end(), field); match != std::sregex_iterator();
             ++match) {
            fields[(*match)[1]] = (*match)[2];
            names.push_back((*match)[1]);
        }
        parsed.push_back(fields);
        if (order != nullptr) {
            order->push_back(names);
        }
    }
    return parsed;
}

std::vector<std::string> eventTypes(const LogCapture& capture)
{
    std::vector<std::string> types;
    for (const Fields& fields : events(capture)) {
        types.push_back(fields.at("eventType"));
    }
    return types;
}

HttpRequest requestTo(const HttpsTestServer& server, bool reuse, std::int32_t sessionKind = 1)
{
    HttpRequest request(AuthorisationKind::None, RequestPriority::Regular);
    request.method = holvex::http::HttpMethod::Get;
    request.scheme = ServiceEndpoint::Scheme::Https;
    request.host = server.host();
    request.port = server.port();
    request.resource = "file";
    request.reuseSession = reuse;
    request.sessionKind = sessionKind;
    return request;
}

/// One GET of "/file" over the pooled session, connected (or its kept connection used) first;
/// returns the body.
std::string fetch(HttpSessionPool::PooledSession& pooled, const std::string& path = "/file")
{
    Poco::Net::HTTPClientSession& session = pooled.session();
    session.setTimeout(Poco::Timespan(5, 0));
    pooled.connect(Poco::Timespan(5, 0));
    Poco::Net::HTTPRequest get(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(get);
    Poco::Net::HTTPResponse response;
    std::istream& body = session.receiveResponse(response);
    std::string text;
    Poco::StreamCopier::copyToString(body, text);
    return text;
}

/// The descriptor of the session's connection, -1 while it has none.
int descriptorOf(Poco::Net::HTTPClientSession& session)
{
    const Poco::Net::SocketImpl* socket = session.socket().impl();
    return socket->initialized() ? static_cast<int>(socket->sockfd()) : -1;
}

using testing_support::waitUntil;

class SessionPoolTest : public ::testing::Test {
protected:
    SessionPoolSettings verifying()
    {
        SessionPoolSettings settings;
        settings.tlsContext = holvex::http::createClientContext(server.trustStorePath());
        return settings;
    }

    std::string endpointText() const { return "https://127.0.0.1:" + std::to_string(server.port()); }

    HttpsTestServer server;
    MultiCdnChannel channel;
    LogCapture capture;
};

TEST_F(SessionPoolTest, ReusableRequestsShareOneConnection)
{
    server.setDefaultResponse({200, "", {}, "payload"});
    HttpSessionPool pool(0, verifying());
    const ServiceEndpoint endpoint(ServiceEndpoint::Scheme::Https, server.host(), server.port());
    for (int round = 0; round < 2; ++round) {
        auto pooled = pool.getSession(requestTo(server, true));
        ASSERT_TRUE(pooled);
        EXPECT_EQ(fetch(*pooled), "payload");
        EXPECT_EQ(pool.inUseSessionCount(), 1u);
        EXPECT_EQ(pool.idleSessionCount(endpoint), 0u);
    }
    EXPECT_EQ(pool.inUseSessionCount(), 0u);
    EXPECT_EQ(pool.idleSessionCount(endpoint), 1u);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].clientAddress, requests[1].clientAddress);
    EXPECT_EQ(eventTypes(capture),
              (std::vector<std::string>{"PolledSessionCreated", "SessionKeptAlive", "SessionReused", "SessionKeptAlive"}));
    const auto lines = events(capture);
    for (const Fields& fields : lines) {
        EXPECT_EQ(fields.at("endpoint"), endpointText());
        EXPECT_EQ(fields.at("sessionId"), lines[0].at("sessionId"));
    }
}

TEST_F(SessionPoolTest, IdleSessionsAreHandedOutLastInFirstOut)
{
    HttpSessionPool pool(0, verifying());
    auto first = pool.getSession(requestTo(server, true));
    auto second = pool.getSession(requestTo(server, true));
    fetch(*first);
    fetch(*second);
    const auto firstSession = first->sessionPointer();
    const auto secondSession = second->sessionPointer();
    first.reset();
    second.reset();
    EXPECT_EQ(pool.getSession(requestTo(server, true))->sessionPointer(), secondSession);
    // Plain and download sessions are kept apart: a download request makes a session of its own.
    const auto download = pool.getSession(requestTo(server, true, 2));
    EXPECT_NE(download->sessionPointer(), firstSession);
    EXPECT_NE(download->sessionPointer(), secondSession);
    EXPECT_EQ(pool.idleSessionCount(ServiceEndpoint(ServiceEndpoint::Scheme::Https, server.host(), server.port())), 2u);
}

TEST_F(SessionPoolTest, AServerThatClosesAfterEachAnswerGetsAConnectionPerRequest)
{
    ScriptedResponse closing{200, "", {}, "once"};
    closing.closeConnection = true;
    server.setDefaultResponse(closing);
    HttpSessionPool pool(0, verifying());
    for (int round = 0; round < 2; ++round) {
        auto pooled = pool.getSession(requestTo(server, true));
        ASSERT_TRUE(pooled);
        EXPECT_EQ(fetch(*pooled), "once");
        const auto session = pooled->sessionPointer();
        ASSERT_TRUE(waitUntil([&] { return HttpSessionPool::sessionStatus(session) != SessionStatus::Reusable; }));
        EXPECT_EQ(HttpSessionPool::sessionStatus(session), SessionStatus::CloseWait);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].clientAddress, requests[1].clientAddress);
    EXPECT_EQ(eventTypes(capture), (std::vector<std::string>{"PolledSessionCreated", "SessionPurged",
                                                             "PolledSessionCreated", "SessionPurged"}));
    const auto lines = events(capture);
    EXPECT_EQ(lines[1].at("context"), "download finished");
    EXPECT_EQ(lines[1].at("sessionStatus"), "CloseWait");
    EXPECT_EQ(pool.idleSessionCount(ServiceEndpoint(ServiceEndpoint::Scheme::Https, server.host(), server.port())), 0u);
}

TEST_F(SessionPoolTest, RequestsThatDoNotReuseGetAFreshSessionEachTime)
{
    HttpSessionPool pool(0, verifying());
    for (int round = 0; round < 2; ++round) {
        auto pooled = pool.getSession(requestTo(server, false));
        ASSERT_TRUE(pooled);
        fetch(*pooled);
        EXPECT_EQ(pool.inUseSessionCount(), 0u);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].clientAddress, requests[1].clientAddress);
    EXPECT_EQ(eventTypes(capture), (std::vector<std::string>{"FreeStandingSessionCreated", "FreeStandingSessionCreated"}));
    EXPECT_EQ(pool.idleSessionCount(ServiceEndpoint(ServiceEndpoint::Scheme::Https, server.host(), server.port())), 0u);
}

TEST_F(SessionPoolTest, KeysSessionsByTheSchemesDefaultPortAndRefusesOtherSchemes)
{
    HttpSessionPool pool(0, verifying());
    const struct {
        ServiceEndpoint::Scheme scheme;
        std::uint16_t port;
        std::int32_t kind;
        const char* endpoint;
    } table[] = {
        {ServiceEndpoint::Scheme::Https, 0, 1, "https://127.0.0.1:443"},
        {ServiceEndpoint::Scheme::Http, 0, 1, "http://127.0.0.1:80"},
        {ServiceEndpoint::Scheme::Http, 8080, 2, "http://127.0.0.1:8080"},
        {ServiceEndpoint::Scheme::Https, 0, 2, "https://127.0.0.1:443"},
    };
    for (const auto& entry : table) {
        SCOPED_TRACE(entry.endpoint);
        capture.clear();
        HttpRequest request = requestTo(server, true, entry.kind);
        request.scheme = entry.scheme;
        request.port = entry.port;
        {
            const auto pooled = pool.getSession(request);
            ASSERT_TRUE(pooled);
            EXPECT_EQ(pooled->session().secure(), entry.scheme == ServiceEndpoint::Scheme::Https);
            EXPECT_EQ(dynamic_cast<holvex::http::HttpDownloadSession*>(&pooled->session()) != nullptr, entry.kind != 1);
        }
        // Never connected: given back, it is dropped.
        const auto lines = events(capture);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].at("eventType"), "PolledSessionCreated");
        EXPECT_EQ(lines[0].at("endpoint"), entry.endpoint);
        EXPECT_EQ(lines[1].at("eventType"), "SessionPurged");
        EXPECT_EQ(lines[1].at("context"), "download finished");
        EXPECT_EQ(lines[1].at("sessionStatus"), "NotConnected");
        const std::string kindLine = entry.kind == 1 ? "D: Request '{}' is not reporting download speed."
                                                     : "D: Request '{}' is reporting download speed.";
        const std::string url = std::string(entry.endpoint) + "/file";
        EXPECT_EQ(testing_support::levelTaggedLines(capture)[0], fmt::format(fmt::runtime(kindLine), url));
    }

    capture.clear();
    HttpRequest websocket = requestTo(server, true);
    websocket.scheme = ServiceEndpoint::Scheme::Ws;
    EXPECT_FALSE(pool.getSession(websocket));
    websocket.reuseSession = false;
    EXPECT_FALSE(pool.getSession(websocket));
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              (std::vector<std::string>{"E: Unknown end-point scheme supplied, 2.", "E: Unknown end-point scheme supplied, 2."}));
    EXPECT_EQ(pool.inUseSessionCount(), 0u);
}

// Every kind of session the pool hands out, plain or download, HTTP or HTTPS, reused or not, gets
// its connection from connect() alone: a request sent without one reaches nobody.
TEST_F(SessionPoolTest, NoSessionMakesAConnectionOfItsOwn)
{
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    HttpSessionPool pool(0, verifying());
    for (const auto scheme : {ServiceEndpoint::Scheme::Http, ServiceEndpoint::Scheme::Https}) {
        for (const std::int32_t kind : {1, 2}) {
            for (const bool reuse : {true, false}) {
                SCOPED_TRACE(fmt::format("scheme {}, kind {}, reuse {}", static_cast<int>(scheme), kind, reuse));
                HttpRequest request = requestTo(server, reuse, kind);
                request.scheme = scheme;
                request.port = listener.address().port();
                const auto pooled = pool.getSession(request);
                ASSERT_TRUE(pooled);
                Poco::Net::HTTPRequest get(Poco::Net::HTTPRequest::HTTP_GET, "/file", Poco::Net::HTTPMessage::HTTP_1_1);
                EXPECT_THROW(pooled->session().sendRequest(get), Poco::IllegalStateException);
                EXPECT_FALSE(listener.poll(Poco::Timespan(0, 50 * 1000), Poco::Net::Socket::SELECT_READ));
            }
        }
    }
}

TEST_F(SessionPoolTest, AHostThatMakesNoUrlStillGetsASessionThatFailsToConnect)
{
    HttpSessionPool pool(0, verifying());
    for (const std::string& host : {std::string(), std::string("\xff\xfe\"")}) {
        capture.clear();
        HttpRequest request = requestTo(server, true);
        request.host = host;
        {
            const auto pooled = pool.getSession(request);
            ASSERT_TRUE(pooled);
            EXPECT_THROW(fetch(*pooled), Poco::Exception);
        }
        EXPECT_EQ(testing_support::levelTaggedLines(capture)[0],
                  "D: Request '" + host + "' is not reporting download speed.");
        EXPECT_EQ(eventTypes(capture), (std::vector<std::string>{"PolledSessionCreated", "SessionPurged"}));
        EXPECT_EQ(pool.inUseSessionCount(), 0u);
    }
}

TEST_F(SessionPoolTest, ASessionGivenBackWithLingerOnIsNotKept)
{
    HttpSessionPool pool(0, verifying());
    {
        auto pooled = pool.getSession(requestTo(server, true));
        fetch(*pooled);
        pooled->session().socket().setLinger(true, 1);
    }
    EXPECT_EQ(eventTypes(capture), (std::vector<std::string>{"PolledSessionCreated", "SessionKeptAlive"}));
    EXPECT_EQ(pool.idleSessionCount(ServiceEndpoint(ServiceEndpoint::Scheme::Https, server.host(), server.port())), 0u);
    {
        auto pooled = pool.getSession(requestTo(server, true));
        fetch(*pooled);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].clientAddress, requests[1].clientAddress);
}

TEST_F(SessionPoolTest, ResetClosesIdleSessionsAndShutsDownTheConnectionsOfSessionsHandedOut)
{
    HttpSessionPool pool(0, verifying());
    const ServiceEndpoint endpoint(ServiceEndpoint::Scheme::Https, server.host(), server.port());
    {
        auto idle = pool.getSession(requestTo(server, true));
        fetch(*idle);
    }
    auto inUse = pool.getSession(requestTo(server, true, 2));
    fetch(*inUse);
    auto freeStanding = pool.getSession(requestTo(server, false));
    fetch(*freeStanding);
    auto notConnectedYet = pool.getSession(requestTo(server, false));
    const int inUseDescriptor = descriptorOf(inUse->session());
    const int freeStandingDescriptor = descriptorOf(freeStanding->session());

    capture.clear();
    pool.resetAllSessions();
    EXPECT_EQ(testing_support::levelTaggedLines(capture), std::vector<std::string>{});
    // The threads using them close them: the descriptors stay theirs, the connections are broken.
    EXPECT_EQ(descriptorOf(inUse->session()), inUseDescriptor);
    EXPECT_EQ(descriptorOf(freeStanding->session()), freeStandingDescriptor);
    EXPECT_EQ(HttpSessionPool::sessionStatus(inUse->sessionPointer()), SessionStatus::CloseWait);
    EXPECT_EQ(HttpSessionPool::sessionStatus(freeStanding->sessionPointer()), SessionStatus::CloseWait);
    EXPECT_EQ(pool.idleSessionCount(endpoint), 1u); // the stores keep their entries
    EXPECT_EQ(pool.inUseSessionCount(), 1u);
    // A session without a connection at the reset never gets one.
    const std::size_t requestsBefore = server.requestCount();
    EXPECT_THROW(fetch(*notConnectedYet), Poco::Net::ConnectionAbortedException);
    EXPECT_EQ(HttpSessionPool::sessionStatus(notConnectedYet->sessionPointer()), SessionStatus::NotConnected);
    EXPECT_EQ(server.requestCount(), requestsBefore);

    capture.clear();
    inUse.reset();
    auto lines = events(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("eventType"), "SessionPurged");
    EXPECT_EQ(lines[0].at("context"), "download finished");
    EXPECT_EQ(lines[0].at("sessionStatus"), "CloseWait");

    capture.clear();
    auto replaced = pool.getSession(requestTo(server, true));
    EXPECT_EQ(fetch(*replaced), "");
    lines = events(capture);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("eventType"), "PolledSessionCreated");
    EXPECT_EQ(lines[1].at("eventType"), "SessionPurged");
    EXPECT_EQ(lines[1].at("context"), "attempted usage");
    EXPECT_EQ(lines[1].at("sessionStatus"), "NotConnected");
    EXPECT_EQ(lines[1].at("sessionId"), lines[0].at("sessionId"));
    EXPECT_EQ(lines[1].at("endpoint"), endpointText());
    EXPECT_EQ(pool.idleSessionCount(endpoint), 0u);
}

TEST_F(SessionPoolTest, AbortBreaksTheConnectionAndOnlyWarnsWhenItCannot)
{
    HttpSessionPool pool(0, verifying());
    auto pooled = pool.getSession(requestTo(server, true));
    fetch(*pooled);
    const int descriptor = descriptorOf(pooled->session());
    auto unconnected = pool.getSession(requestTo(server, false));
    capture.clear();
    pooled->abort();
    EXPECT_EQ(descriptorOf(pooled->session()), descriptor);
    EXPECT_EQ(HttpSessionPool::sessionStatus(pooled->sessionPointer()), SessionStatus::CloseWait);
    unconnected->abort();
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              (std::vector<std::string>{"D: Breaking existing session: shutting down socket.",
                                        "D: Breaking existing session: shutting down socket.",
                                        "W: Abort was unsuccessful due to network problem: Invalid socket"}));
    // The abort still holds: the session never gets a connection.
    EXPECT_THROW(fetch(*unconnected), Poco::Net::ConnectionAbortedException);
    EXPECT_EQ(HttpSessionPool::sessionStatus(unconnected->sessionPointer()), SessionStatus::NotConnected);
}

TEST_F(SessionPoolTest, ResetAndAbortReleaseAReaderBlockedOnASilentPeerAndLeaveItsDescriptorOpen)
{
    // The peer's backlog completes the connection; nothing ever answers.
    Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
    HttpSessionPool pool(0, verifying());
    const struct {
        const char* name;
        bool reuse;
        bool resetAll;
    } table[] = {
        {"in use, reset", true, true},
        {"in use, abort", true, false},
        {"free-standing, reset", false, true},
        {"free-standing, abort", false, false},
    };
    for (const auto& entry : table) {
        SCOPED_TRACE(entry.name);
        HttpRequest request = requestTo(server, entry.reuse);
        request.scheme = ServiceEndpoint::Scheme::Http;
        request.port = silent.address().port();
        auto pooled = pool.getSession(request);
        ASSERT_TRUE(pooled);
        std::promise<int> tracked;
        int received = -1;
        bool descriptorOpen = false;
        std::thread reader([&] {
            auto& session = pooled->session();
            session.setTimeout(Poco::Timespan(30, 0));
            pooled->connect(Poco::Timespan(30, 0));
            Poco::Net::HTTPRequest get(Poco::Net::HTTPRequest::HTTP_GET, "/silent", Poco::Net::HTTPMessage::HTTP_1_1);
            session.sendRequest(get);
            const int descriptor = descriptorOf(session);
            tracked.set_value(descriptor);
            char byte = 0;
            received = session.socket().receiveBytes(&byte, 1);
            descriptorOpen = ::fcntl(descriptor, F_GETFD) != -1 && descriptorOf(session) == descriptor;
        });
        auto descriptor = tracked.get_future();
        ASSERT_EQ(descriptor.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_GE(descriptor.get(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the reader is blocked by now
        const auto started = std::chrono::steady_clock::now();
        if (entry.resetAll) {
            pool.resetAllSessions();
        } else {
            pooled->abort();
        }
        reader.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_EQ(received, 0); // the end of the stream, not the 30-second time-out
        EXPECT_TRUE(descriptorOpen);
        capture.clear();
        pooled.reset();
        if (entry.reuse) {
            const auto lines = events(capture);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].at("eventType"), "SessionPurged");
            EXPECT_EQ(lines[0].at("sessionStatus"), "CloseWait");
        }
    }
    EXPECT_EQ(pool.inUseSessionCount(), 0u);
}

TEST_F(SessionPoolTest, HttpsSessionsVerifyTheServerWithTheConfiguredTrust)
{
    // No context given and no TLS set-up alive: no session rather than an unverified one.
    {
        HttpSessionPool pool(0);
        capture.clear();
        EXPECT_FALSE(pool.getSession(requestTo(server, true)));
        EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_ERROR),
                  (std::vector<std::string>{"No TLS client context is set up; no HTTPS session for '" + endpointText()
                                            + "/file'."}));
    }
    // The live TLS set-up's context is used when none is given.
    {
        const holvex::http::SslManager manager(server.trustStorePath(), "Application");
        HttpSessionPool pool(0);
        auto pooled = pool.getSession(requestTo(server, false));
        ASSERT_TRUE(pooled);
        fetch(*pooled);
        EXPECT_EQ(server.requestCount(), 1u);
    }
    // A server whose certificate does not chain to the trust store is refused.
    const testing_support::TestCertificateAuthority stranger("Stranger Authority");
    HttpsTestServer impostor(server.authority(), stranger.issueServerCertificate());
    SessionPoolSettings settings;
    settings.tlsContext = holvex::http::createClientContext(server.trustStorePath());
    HttpSessionPool pool(0, settings);
    for (const std::int32_t kind : {1, 2}) {
        HttpRequest request = requestTo(impostor, true, kind);
        auto pooled = pool.getSession(request);
        ASSERT_TRUE(pooled);
        EXPECT_THROW(fetch(*pooled), Poco::Net::SSLException);
    }
    EXPECT_EQ(impostor.requestCount(), 0u);
}

TEST_F(SessionPoolTest, AnEndpointIdleForAMinuteIsGoneAfterTheNextPurge)
{
    std::mutex clockMutex;
    auto now = std::chrono::system_clock::time_point(std::chrono::hours(500000));
    SessionPoolSettings settings = verifying();
    settings.now = [&] {
        std::lock_guard<std::mutex> lock(clockMutex);
        return now;
    };
    settings.purgePeriod = std::chrono::milliseconds(20);
    HttpSessionPool pool(0, settings);
    const ServiceEndpoint endpoint(ServiceEndpoint::Scheme::Https, server.host(), server.port());
    {
        auto pooled = pool.getSession(requestTo(server, true));
        fetch(*pooled);
    }
    ASSERT_EQ(pool.idleSessionCount(endpoint), 1u);
    {
        std::lock_guard<std::mutex> lock(clockMutex);
        now += std::chrono::seconds(60) - std::chrono::milliseconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // several purges pass
    EXPECT_EQ(pool.idleSessionCount(endpoint), 1u);
    {
        std::lock_guard<std::mutex> lock(clockMutex);
        now += std::chrono::milliseconds(1);
    }
    EXPECT_TRUE(waitUntil([&] { return pool.idleSessionCount(endpoint) == 0; }));
    // Dropped for its age, not for its state: no event line.
    EXPECT_EQ(eventTypes(capture), (std::vector<std::string>{"PolledSessionCreated", "SessionKeptAlive"}));
}

TEST_F(SessionPoolTest, ThePurgeStartsOnePeriodAfterTheFirstSessionIsKeptIdle)
{
    SessionPoolSettings settings = verifying();
    settings.purgePeriod = std::chrono::milliseconds(300);
    HttpSessionPool pool(0, settings);
    const ServiceEndpoint endpoint(ServiceEndpoint::Scheme::Https, server.host(), server.port());
    // Nothing idle yet, and a session that is not reused is never kept: nothing to purge.
    {
        auto freeStanding = pool.getSession(requestTo(server, false));
        fetch(*freeStanding);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(pool.purgeStarted());
    // Taken before the session goes back, so never after the pool's own look at the clock.
    std::chrono::steady_clock::time_point kept;
    {
        auto pooled = pool.getSession(requestTo(server, true));
        fetch(*pooled);
        kept = std::chrono::steady_clock::now();
    }
    ASSERT_EQ(pool.idleSessionCount(endpoint), 1u);
    EXPECT_FALSE(pool.purgeStarted());
    ASSERT_TRUE(waitUntil([&] { return pool.purgeStarted(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - kept, settings.purgePeriod);
    // From then on it purges every period: the idle session, gone bad, is dropped.
    ASSERT_EQ(pool.idleSessionCount(endpoint), 1u);
    holvex::http::internals::HttpSessionPtr idle;
    {
        auto pooled = pool.getSession(requestTo(server, true));
        fetch(*pooled);
        idle = pooled->sessionPointer();
    }
    ASSERT_EQ(pool.idleSessionCount(endpoint), 1u);
    idle->reset();
    EXPECT_TRUE(waitUntil([&] { return pool.idleSessionCount(endpoint) == 0; }));
}

TEST_F(SessionPoolTest, ThePurgeDropsIdleSessionsThatWentBadButNeverSessionsInUse)
{
    SessionPoolSettings settings = verifying();
    settings.purgePeriod = std::chrono::hours(1);
    HttpSessionPool pool(0, settings);
    const ServiceEndpoint endpoint(ServiceEndpoint::Scheme::Https, server.host(), server.port());
    std::vector<std::shared_ptr<HttpSessionPool::PooledSession>> held;
    for (int index = 0; index < 3; ++index) {
        held.push_back(pool.getSession(requestTo(server, true)));
        fetch(*held.back());
    }
    const auto bad = held[1]->sessionPointer();
    held.pop_back(); // the third goes back first
    held.pop_back();
    ASSERT_EQ(pool.idleSessionCount(endpoint), 2u);
    bad->reset();

    capture.clear();
    pool.purgeTick();
    const auto lines = events(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("eventType"), "SessionPurged");
    EXPECT_EQ(lines[0].at("context"), "periodic purge");
    EXPECT_EQ(lines[0].at("sessionStatus"), "NotConnected");
    EXPECT_EQ(pool.idleSessionCount(endpoint), 1u);
    EXPECT_EQ(pool.inUseSessionCount(), 1u);
    held[0]->sessionPointer()->reset();
    pool.purgeTick();
    EXPECT_EQ(pool.inUseSessionCount(), 1u);
}

TEST_F(SessionPoolTest, EventLinesListTheirFieldsInByteOrder)
{
    HttpSessionPool pool(0, verifying());
    {
        auto pooled = pool.getSession(requestTo(server, true));
        fetch(*pooled);
        pooled->session().reset();
    }
    std::vector<std::vector<std::string>> order;
    const auto lines = events(capture, &order);
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], (std::vector<std::string>{"endpoint", "eventType", "sessionId", "threadId", "timestamp"}));
    EXPECT_EQ(order[1], (std::vector<std::string>{"context", "endpoint", "eventType", "sessionId", "sessionStatus",
                                                  "threadId", "timestamp"}));
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    EXPECT_LE(std::stoll(lines[1].at("timestamp")), sinceEpoch.count());
    EXPECT_GT(std::stoll(lines[1].at("timestamp")), sinceEpoch.count() - 60000);
    EXPECT_TRUE(std::regex_match(lines[1].at("threadId"), std::regex("[1-9][0-9]*")));
    EXPECT_TRUE(std::regex_match(lines[1].at("sessionId"), std::regex("-?[0-9]+")));

    // The whole text of a line, around its fields.
    const std::string line = capture.lines("MultiCdn")[1];
    const std::string start = "MultiCDNEventLog: {\n\t\"context\" : \"download finished\",\n\t\"endpoint\" : \"";
    EXPECT_NE(line.find(start), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 3), "\"}\n");

    using holvex::http::internals::formatMultiCdnEvent;
    EXPECT_EQ(formatMultiCdnEvent({}), "MultiCDNEventLog: {\n}\n");
    EXPECT_EQ(formatMultiCdnEvent({{"b", "2"}, {"a", "1"}}), "MultiCDNEventLog: {\n\t\"a\" : \"1\",\n\t\"b\" : \"2\"}\n");
}

TEST(SessionStatus, NamesItsValuesAndRefusesOthers)
{
    using holvex::http::internals::sessionStatusName;
    const std::vector<std::string> names{"DoesNotExist", "NetworkException", "NotConnected",
                                         "CloseWait",    "Timeout",          "Reusable"};
    for (std::size_t value = 0; value < names.size(); ++value) {
        EXPECT_EQ(sessionStatusName(static_cast<SessionStatus>(value)), names[value]);
    }
    try {
        sessionStatusName(static_cast<SessionStatus>(6));
        ADD_FAILURE() << "no error";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(),
                     "Unrecognised conversion of the strong enumeration type SessionStatus(6) to its weak type mapping.");
    }
    EXPECT_EQ(HttpSessionPool::sessionStatus(nullptr), SessionStatus::DoesNotExist);
}

} // namespace
