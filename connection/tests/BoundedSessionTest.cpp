// The one session kind of the programs: its connections come from connectWithin alone, a cut one
// is never used or made again, and a kept one is renewed by the steady clock.

#include "connection/BoundedSession.h"

#include "connection/SessionConnect.h"
#include "connection/TlsClientContext.h"
#include "testing/ManualClock.h"
#include "testing/Polling.h"
#include "testing/ScriptedPeer.h"
#include "testing/ScriptedResolver.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TestCertificates.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using holvex::http::BoundedSession;
using holvex::http::ConnectionCut;
using holvex::http::connectWithin;
using testing_support::PeerOptions;
using testing_support::ScriptedPeer;
using namespace std::chrono_literals;

const std::string okAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string headEnd = "\r\n\r\n";
const Poco::Timespan limit(5, 0);

/// One request over the session's connection, a POST with a small body or a GET; the answer's
/// body. Poco's exception when the request or its answer fails.
std::string exchange(BoundedSession& session, const std::string& method = Poco::Net::HTTPRequest::HTTP_GET)
{
    Poco::Net::HTTPRequest request(method, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    const std::string body = method == Poco::Net::HTTPRequest::HTTP_POST ? "form" : "";
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& stream = session.receiveResponse(response);
    std::string text;
    Poco::StreamCopier::copyToString(stream, text);
    return text;
}

/// The trust store of a test authority, and the sessions that trust it.
struct Trust {
    Trust() { authority.writeTrustStore(store()); }

    std::string store() const { return directory.file("trust.pem"); }

    std::unique_ptr<BoundedSession> session(const std::string& host, Poco::UInt16 port, bool tls) const
    {
        auto made = tls ? std::make_unique<BoundedSession>(host, port, holvex::http::createClientContext(store()))
                        : std::make_unique<BoundedSession>(host, port);
        made->setTimeout(Poco::Timespan(2, 0));
        return made;
    }

    testing_support::TestCertificateAuthority authority;
    testing_support::TemporaryDirectory directory;
};

// A kept connection that an abort or a deadline cut, before connectWithin gives it to the request
// or between that and the request's first write, carries nothing more and is not made again: the
// request fails, nothing reaches the server, the name is not looked up again. Over TLS the server
// presents, from its second connection on, a certificate that names the address only as a DNS
// name: a connection to the address that anything but connectWithin made would take it.
TEST(BoundedSession, ACutConnectionIsNeitherUsedNorMadeAgain)
{
    const Trust trust;
    const struct {
        const char* name;
        const char* host;
        bool tls;
        bool cutBeforeConnect;
    } rows[] = {
        {"plain, cut before the connect", "kept.test", false, true},
        {"plain, cut before the write", "kept.test", false, false},
        {"TLS, cut before the connect", "kept.test", true, true},
        {"TLS, cut before the write", "kept.test", true, false},
        {"TLS to an address, cut before the connect", "127.0.0.1", true, true},
        {"TLS to an address, cut before the write", "127.0.0.1", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing_support::ScriptedResolver resolver;
        resolver.resolve("kept.test", {"127.0.0.1"});
        PeerOptions options;
        if (row.tls) {
            options.tls = trust.authority.issueServerCertificate({"kept.test", "127.0.0.1"});
            options.laterTls = trust.authority.issueNamedCertificate({"kept.test", {"kept.test", "127.0.0.1"}, {}});
        }
        ScriptedPeer peer(options);
        peer.receiveUntil(headEnd).send(okAnswer).acceptNext().receiveUntil(headEnd).send(okAnswer);
        const auto session = trust.session(row.host, peer.address().port(), row.tls);
        {
            ConnectionCut first;
            connectWithin(*session, limit, first);
            ASSERT_EQ(exchange(*session), "ok");
        }

        ConnectionCut cut;
        if (row.cutBeforeConnect) {
            cut.cut();
        } else {
            connectWithin(*session, limit, cut);
            cut.cut();
            EXPECT_THROW(exchange(*session, Poco::Net::HTTPRequest::HTTP_POST), Poco::Exception);
        }
        // The request engine asks for a connection (again) with the request's cut.
        EXPECT_THROW(connectWithin(*session, limit, cut), Poco::Net::ConnectionAbortedException);
        EXPECT_FALSE(session->connected());
        EXPECT_EQ(resolver.lookups("kept.test"), row.host == std::string("kept.test") ? 1 : 0);

        // The next request connects through connectWithin, which holds an address to an address entry.
        ConnectionCut next;
        if (row.tls && row.host == std::string("127.0.0.1")) {
            EXPECT_THROW(connectWithin(*session, limit, next), Poco::Net::CertificateValidationException);
        } else {
            connectWithin(*session, limit, next);
            EXPECT_EQ(exchange(*session), "ok");
        }
        ASSERT_TRUE(peer.waitUntilDone(10s));
        EXPECT_EQ(peer.received().find("POST"), std::string::npos) << peer.received();
    }
}

// A session makes no connection by itself: neither one it never had nor one its server dropped.
TEST(BoundedSession, MakesNoConnectionOfItsOwn)
{
    const Trust trust;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        // Nor a lookup: a request without a connection fails before its host's name is resolved.
        for (const std::string host : {"127.0.0.1", "bounded.test"}) {
            testing_support::ScriptedResolver resolver;
            resolver.resolve("bounded.test", {"127.0.0.1"});
            Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
            const auto session = trust.session(host, listener.address().port(), tls);
            EXPECT_THROW(exchange(*session), Poco::IllegalStateException) << host;
            EXPECT_FALSE(listener.poll(Poco::Timespan(0, 100 * 1000), Poco::Net::Socket::SELECT_READ)) << host;
            EXPECT_EQ(resolver.lookups("bounded.test"), 0) << host;
        }
        PeerOptions options;
        if (tls) {
            options.tls = trust.authority.issueServerCertificate();
        }
        ScriptedPeer peer(options);
        peer.receiveUntil(headEnd).send(okAnswer).reset();
        const auto session = trust.session("127.0.0.1", peer.address().port(), tls);
        ConnectionCut cut;
        connectWithin(*session, limit, cut);
        ASSERT_EQ(exchange(*session), "ok");
        ASSERT_TRUE(peer.waitUntilDone(10s));
        // The reset has reached the client once a read sees it.
        ASSERT_TRUE(testing_support::waitUntil(
            [&] { return holvex::http::socketReady(session->socket(), Poco::Net::Socket::SELECT_READ, 0ms); }, 10s));
        EXPECT_THROW(exchange(*session, Poco::Net::HTTPRequest::HTTP_POST), Poco::Exception);
        EXPECT_FALSE(peer.connectionWaiting());
    }
}

// A kept connection is renewed once no request went over it for the kept connection's lifetime by
// the steady clock, whatever the wall clock did meanwhile (here it stood still, as if set back),
// and at once after an answer that asked to close it.
TEST(BoundedSession, AKeptConnectionIsRenewedByTheSteadyClock)
{
    testing_support::ManualClock clock;
    ScriptedPeer peer;
    const std::string closingAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    peer.receiveUntil(headEnd).send(okAnswer).receiveUntil(headEnd).send(okAnswer);
    peer.acceptNext().receiveUntil(headEnd).send(closingAnswer);
    peer.acceptNext().receiveUntil(headEnd).send(okAnswer);
    BoundedSession session("127.0.0.1", peer.address().port(), clock);
    session.setTimeout(Poco::Timespan(2, 0));
    const auto requestAfter = [&](std::chrono::seconds idle) {
        clock.advance(idle);
        ConnectionCut cut;
        connectWithin(session, limit, cut);
        const Poco::UInt16 port = session.socket().address().port();
        EXPECT_EQ(exchange(session), "ok");
        return port;
    };
    const Poco::UInt16 first = requestAfter(0s);
    EXPECT_EQ(requestAfter(holvex::http::keptConnectionLifetime - 1s), first);
    const Poco::UInt16 renewed = requestAfter(holvex::http::keptConnectionLifetime + 1s);
    EXPECT_NE(renewed, first);
    EXPECT_NE(requestAfter(0s), renewed); // the answer before asked to close
    ASSERT_TRUE(peer.waitUntilDone(10s));
    EXPECT_EQ(peer.failure(), "");
}

// An answer asks to close its connection by a "close" option anywhere in its Connection fields
// (their names and options compared without case), or by being HTTP/1.0 without "keep-alive": the
// next request goes over a new connection even while the server leaves the old one open.
TEST(BoundedSession, AnAnswerThatAsksToCloseRenewsItsConnection)
{
    struct Case {
        const char* name;
        std::string head;
        bool closes;
    };
    const std::vector<Case> cases{
        {"close", "HTTP/1.1 200 OK\r\nConnection: close\r\n", true},
        {"close among other options", "HTTP/1.1 200 OK\r\nUpgrade: h2\r\nConnection: Upgrade, close\r\n", true},
        {"close in a second field", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nconnection: Close\r\n", true},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\n", true},
        {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n", false},
        {"options without close", "HTTP/1.1 200 OK\r\nUpgrade: h2\r\nConnection: Upgrade, keep-alive\r\n", false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ScriptedPeer peer;
        peer.receiveUntil(headEnd).send(testCase.head + "Content-Length: 2\r\n\r\nok");
        BoundedSession session("127.0.0.1", peer.address().port());
        session.setTimeout(Poco::Timespan(2, 0));
        ConnectionCut cut;
        connectWithin(session, limit, cut);
        EXPECT_EQ(exchange(session), "ok");
        EXPECT_EQ(session.renewalDue(), testCase.closes);
    }
}

} // namespace
