#include "diagnostics/SessionConnect.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

namespace {

using holvex::http::applyTimeout;
using holvex::http::ConnectionCut;
using holvex::http::connectWithin;

/// What the session's connection itself waits for, both ways.
void expectSocketWaits(Poco::Net::HTTPClientSession& session, Poco::Timespan expected)
{
    EXPECT_EQ(session.socket().getReceiveTimeout(), expected);
    EXPECT_EQ(session.socket().getSendTimeout(), expected);
}

// The socket's time-out is only set when it changes: the connect must give it the session's own,
// and every later change must still reach it, also back to an earlier value.
TEST(SessionConnect, TheConnectionWaitsAsTheSessionsLatestTimeOutSays)
{
    Poco::Net::ServerSocket server(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::HTTPClientSession session("127.0.0.1", server.address().port());
    const Poco::Timespan stored(3, 0);
    session.setTimeout(stored);
    ConnectionCut cut;
    connectWithin(session, Poco::Timespan(5, 0), cut);
    Poco::Net::StreamSocket accepted = server.acceptConnection();
    ASSERT_TRUE(session.connected());
    expectSocketWaits(session, stored);

    for (const Poco::Timespan& timeout : {Poco::Timespan(3, 0), Poco::Timespan(7, 0), Poco::Timespan(7, 0),
                                         Poco::Timespan(1, 0), Poco::Timespan(3, 0)}) {
        applyTimeout(session, timeout);
        EXPECT_EQ(session.getTimeout(), timeout);
        expectSocketWaits(session, timeout);
    }
}

} // namespace
