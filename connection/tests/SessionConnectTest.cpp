// connection/SessionConnect.h: connectWithin's limit, lookups, address race, handshake and cut.

#include "connection/SessionConnect.h"

#include "connection/BoundedSession.h"
#include "connection/TlsClientContext.h"
#include "testing/BlackHole.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"
#include "testing/RefusingPort.h"
#include "testing/ScriptedPeer.h"
#include "testing/ScriptedResolver.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TricklingProxy.h"
#include "testing/UnansweredConnects.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using holvex::http::applyTimeout;
using holvex::http::BoundedSession;
using holvex::http::ConnectionCut;
using holvex::http::connectWithin;
using testing_support::BlackHole;
using testing_support::LogCapture;
using testing_support::ScriptedResolver;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// What the session's connection itself waits for, both ways.
void expectSocketWaits(Poco::Net::HTTPClientSession& session, Poco::Timespan expected)
{
    EXPECT_EQ(session.socket().getReceiveTimeout(), expected);
    EXPECT_EQ(session.socket().getSendTimeout(), expected);
}

/// Milliseconds, for a failure's message.
long long ms(Clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

Poco::Timespan span(std::chrono::milliseconds duration)
{
    return Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
}

// The socket's time-out is only set when it changes: the connect must give it the session's own,
// and every later change must still reach it, also back to an earlier value.
TEST(SessionConnect, TheConnectionWaitsAsTheSessionsLatestTimeOutSays)
{
    Poco::Net::ServerSocket server(Poco::Net::SocketAddress("127.0.0.1", 0));
    BoundedSession session("127.0.0.1", server.address().port());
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

/// What an address does with a connection: takes it, drops it (never answers), refuses it, or
/// fails it at once on the client (an address the system cannot connect to as given).
enum class Role { Working, BlackHoled, Refusing, FailsAtOnce };

struct Endpoint {
    std::string address;
    Role role;
};

/// Every address of a row on one port: listeners for the working and the black-holed ones, the port
/// held without a listener on the refusing ones (another program's server there would take what
/// must be refused). Empty when the host cannot give the row (no IPv6, a port taken).
struct RowPeers {
    std::uint16_t port = 0;
    std::vector<std::unique_ptr<Poco::Net::ServerSocket>> working;
    std::vector<std::unique_ptr<BlackHole>> blackHoles;
    std::vector<std::unique_ptr<testing_support::RefusingPort>> refusing;
};

std::optional<RowPeers> listenFor(const std::vector<Endpoint>& endpoints)
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        RowPeers peers;
        try {
            for (const Endpoint& endpoint : endpoints) {
                const Poco::Net::SocketAddress at(endpoint.address, peers.port);
                if (endpoint.role == Role::Working) {
                    peers.working.push_back(std::make_unique<Poco::Net::ServerSocket>(at));
                    peers.port = peers.working.back()->address().port();
                } else if (endpoint.role == Role::BlackHoled) {
                    peers.blackHoles.push_back(std::make_unique<BlackHole>(at));
                    peers.port = peers.blackHoles.back()->address().port();
                } else if (endpoint.role == Role::Refusing) {
                    peers.refusing.push_back(std::make_unique<testing_support::RefusingPort>(endpoint.address, peers.port));
                    peers.port = peers.refusing.back()->port();
                }
            }
            return peers;
        } catch (const Poco::Exception&) {
            // A port taken on one of the addresses, or no IPv6: try another port.
        } catch (const std::system_error&) {
            // The same, on a refusing address.
        }
    }
    return std::nullopt;
}

// A name's addresses are tried in the resolver's order, each next one 250 ms after the one before
// (at once after an attempt failed, whatever failed it), so an address that drops connections or
// fails in any way never keeps the session from a working one; with none working, the connect ends
// at its limit.
TEST(SessionConnect, EveryAddressOfANameIsTriedWithinTheLimit)
{
    struct Row {
        const char* name;
        std::vector<Endpoint> endpoints;
        /// Lines telling that the next address was tried beside a silent one.
        std::size_t staggered;
        /// How soon a working address is connected to.
        std::chrono::milliseconds within = 1500ms;
    };
    const std::vector<Row> rows{
        {"black hole, working", {{"127.0.0.2", Role::BlackHoled}, {"127.0.0.1", Role::Working}}, 1},
        {"working, black hole", {{"127.0.0.1", Role::Working}, {"127.0.0.2", Role::BlackHoled}}, 0},
        {"IPv4 black hole, IPv6 working", {{"127.0.0.2", Role::BlackHoled}, {"::1", Role::Working}}, 1},
        {"IPv6 working, IPv4 black hole", {{"::1", Role::Working}, {"127.0.0.2", Role::BlackHoled}}, 0},
        {"refused, working", {{"127.0.0.3", Role::Refusing}, {"127.0.0.1", Role::Working}}, 0},
        {"all black holes", {{"127.0.0.2", Role::BlackHoled}, {"127.0.0.3", Role::BlackHoled}}, 1},
        // A link-local address without its scope: the system refuses the connect as an invalid argument.
        {"scope-less link-local, working", {{"fe80::1", Role::FailsAtOnce}, {"127.0.0.1", Role::Working}}, 0},
        // A multicast address, which no route takes: the working address need not wait for its turn.
        {"black hole, multicast, working",
         {{"127.0.0.2", Role::BlackHoled}, {"224.0.0.1", Role::FailsAtOnce}, {"127.0.0.1", Role::Working}},
         2,
         holvex::http::attemptStagger + 150ms},
    };
    constexpr auto limit = 2000ms;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<RowPeers> peers = listenFor(row.endpoints);
        if (!peers) {
            ADD_FAILURE() << "the host cannot listen on the row's addresses (IPv6 and 127.0.0.2 are needed)";
            continue;
        }
        bool black = true;
        for (const auto& hole : peers->blackHoles) {
            black = black && hole->swallows(200ms);
        }
        if (!black) {
            GTEST_SKIP() << "this host answers a connection to a full backlog";
        }
        std::vector<std::string> addresses;
        std::optional<Poco::Net::SocketAddress> working;
        for (const Endpoint& endpoint : row.endpoints) {
            addresses.push_back(endpoint.address);
            if (endpoint.role == Role::Working) {
                working = Poco::Net::SocketAddress(endpoint.address, peers->port);
            }
        }
        ScriptedResolver resolver;
        resolver.resolve("table.test", addresses);
        BoundedSession session("table.test", peers->port);
        ConnectionCut cut;
        LogCapture capture;
        const auto start = Clock::now();
        if (working) {
            EXPECT_NO_THROW(connectWithin(session, span(limit), cut)) << capture.dump();
            EXPECT_LT(ms(Clock::now() - start), row.within.count());
            ASSERT_TRUE(session.connected());
            EXPECT_EQ(session.socket().peerAddress(), *working);
        } else {
            EXPECT_THROW(connectWithin(session, span(limit), cut), Poco::TimeoutException);
            const auto took = ms(Clock::now() - start);
            EXPECT_GE(took, limit.count());
            EXPECT_LT(took, limit.count() * 11 / 10);
            EXPECT_FALSE(session.connected());
        }
        EXPECT_EQ(capture.count("connecting to "), row.staggered) << capture.dump();
        for (const Endpoint& endpoint : row.endpoints) {
            const std::string failed =
                fmt::format("Connecting to {} failed", Poco::Net::SocketAddress(endpoint.address, peers->port).toString());
            const bool fails = endpoint.role == Role::Refusing || endpoint.role == Role::FailsAtOnce;
            EXPECT_EQ(capture.count(failed), fails ? 1u : 0u) << capture.dump();
        }
        EXPECT_EQ(resolver.lookups("table.test"), 1);
    }
}

// An attempt that the system gives up on (no answer to its SYNs: ETIMEDOUT, which Poco raises as a
// time-out) is that address's failure alone: the addresses after it are still tried, and the
// connect fails by time-out only at its limit, with every address failed before it as a network
// error.
TEST(SessionConnect, AnAttemptTheSystemGivesUpOnIsThatAddresssFailureAlone)
{
    struct Row {
        const char* name;
        std::size_t givenUp;
        bool working;
    };
    const Row rows[] = {{"twenty given up, then a working one", 20, true}, {"one given up", 1, false}};
    constexpr auto limit = 10s;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Endpoint> endpoints;
        for (std::size_t index = 0; index < row.givenUp; ++index) {
            endpoints.push_back({fmt::format("127.0.0.{}", index + 2), Role::BlackHoled});
        }
        if (row.working) {
            endpoints.push_back({"127.0.0.1", Role::Working});
        }
        std::optional<RowPeers> peers = listenFor(endpoints);
        ASSERT_TRUE(peers);
        if (!peers->blackHoles.front()->swallows(200ms)) {
            GTEST_SKIP() << "this host answers a connection to a full backlog";
        }
        testing_support::UnansweredConnects connects;
        ScriptedResolver resolver;
        std::vector<std::string> addresses;
        for (const Endpoint& endpoint : endpoints) {
            addresses.push_back(endpoint.address);
            if (endpoint.role == Role::BlackHoled) {
                connects.giveUpOn(endpoint.address);
            }
        }
        resolver.resolve("given.up.test", addresses);
        BoundedSession session("given.up.test", peers->port);
        ConnectionCut cut;
        LogCapture capture;
        const auto start = Clock::now();
        if (row.working) {
            EXPECT_NO_THROW(connectWithin(session, span(limit), cut)) << capture.dump();
            ASSERT_TRUE(session.connected());
            EXPECT_EQ(session.socket().peerAddress(), Poco::Net::SocketAddress("127.0.0.1", peers->port));
            // The system gave up on the first attempts before the working address's turn came.
            EXPECT_GE(capture.count("failed (Timeout)"), 1u) << capture.dump();
        } else {
            EXPECT_THROW(connectWithin(session, span(limit), cut), Poco::Net::NetException);
            EXPECT_EQ(capture.count("failed (Timeout)"), 1u) << capture.dump();
        }
        EXPECT_LT(Clock::now() - start, limit);
        EXPECT_EQ(connects.connects(), static_cast<int>(row.givenUp));
    }
}

// A cut ends the connect as a cut wherever it lands, in the TLS handshake too: in the middle of a
// step of the handshake (whose write on the connection shut down under it reports a broken pipe)
// as much as between its waits, and after its last step.
TEST(SessionConnect, EveryCutDuringTheConnectEndsAsACut)
{
    testing_support::HttpsTestServer server;
    const auto connect = [&](ConnectionCut& cut) {
        BoundedSession session(server.host(), server.port(), server.clientContext());
        connectWithin(session, Poco::Timespan(5, 0), cut);
    };
    // Cuts fall over the time a whole connect takes here (the median of a few).
    std::vector<Clock::duration> durations;
    for (int round = 0; round < 11; ++round) {
        ConnectionCut cut;
        const auto start = Clock::now();
        connect(cut);
        durations.push_back(Clock::now() - start);
    }
    std::nth_element(durations.begin(), durations.begin() + 5, durations.end());
    std::mt19937 random(20240611);
    std::uniform_int_distribution<Clock::rep> delay(0, durations[5].count());
    std::size_t made = 0;
    std::size_t cutShort = 0;
    std::vector<std::string> otherwise;
    for (int round = 0; round < 400; ++round) {
        ConnectionCut cut;
        const auto cutAt = Clock::now() + Clock::duration(delay(random));
        std::thread cutter([&] {
            std::this_thread::sleep_until(cutAt);
            cut.cut();
        });
        try {
            connect(cut);
            ++made;
        } catch (const Poco::Net::ConnectionAbortedException&) {
            ++cutShort;
        } catch (const Poco::Exception& error) {
            otherwise.push_back(error.displayText());
        }
        cutter.join();
    }
    EXPECT_EQ(otherwise, std::vector<std::string>{});
    EXPECT_GT(cutShort, 100u) << made << " connects were made before their cut";
}

// A cut ends every attempt under way, not only the latest.
TEST(SessionConnect, ACutEndsTheConnectWhileSeveralAddressesAreTried)
{
    std::optional<RowPeers> peers =
        listenFor({{"127.0.0.2", Role::BlackHoled}, {"127.0.0.3", Role::BlackHoled}});
    ASSERT_TRUE(peers);
    for (const auto& hole : peers->blackHoles) {
        if (!hole->swallows(200ms)) {
            GTEST_SKIP() << "this host answers a connection to a full backlog";
        }
    }
    ScriptedResolver resolver;
    resolver.resolve("holes.test", {"127.0.0.2", "127.0.0.3"});
    BoundedSession session("holes.test", peers->port);
    ConnectionCut cut;
    LogCapture capture;
    auto connecting = std::async(std::launch::async, [&] { connectWithin(session, Poco::Timespan(30, 0), cut); });
    // Both attempts run once the second has started.
    ASSERT_TRUE(testing_support::waitUntil([&] { return capture.count("meanwhile") == 1; }, 10s));
    EXPECT_TRUE(cut.cut());
    ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(connecting.get(), Poco::Net::ConnectionAbortedException);
}

std::size_t threadCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

/// Connects a session to the host within the limit; the exception it ended with, if any.
std::exception_ptr connectOnce(const std::string& host, std::chrono::milliseconds limit)
{
    BoundedSession session(host, 80);
    ConnectionCut cut;
    try {
        connectWithin(session, span(limit), cut);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

template <typename Exception>
bool isA(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Exception&) {
        return true;
    } catch (...) {
        return false;
    }
}

// A lookup cannot be interrupted, so one left behind runs until its resolver answers: sessions that
// need a name whose lookup runs wait for that lookup, and beyond the most lookups at once a new name
// fails at once instead of leaving one more thread behind.
TEST(SessionConnect, LookupsOfAStalledResolverAreSharedAndBounded)
{
    ScriptedResolver resolver;
    const std::size_t threadsBefore = threadCount();
    resolver.stall("stalled.test");
    for (int request = 0; request < 200; ++request) {
        EXPECT_TRUE(isA<Poco::TimeoutException>(connectOnce("stalled.test", 2ms)));
    }
    EXPECT_EQ(resolver.lookups("stalled.test"), 1);

    std::size_t timedOut = 0;
    std::size_t refused = 0;
    std::vector<std::string> names;
    for (int request = 0; request < 200; ++request) {
        const std::string& name = names.emplace_back(fmt::format("stalled{}.test", request));
        resolver.stall(name);
        const auto start = Clock::now();
        const std::exception_ptr failure = connectOnce(name, 2ms);
        if (isA<Poco::TimeoutException>(failure)) {
            ++timedOut;
        } else if (isA<Poco::Net::DNSException>(failure)) {
            ++refused;
            EXPECT_LT(ms(Clock::now() - start), 1000) << "a refused lookup does not wait";
        } else {
            ADD_FAILURE() << "request " << request << " ended otherwise";
        }
    }
    EXPECT_EQ(timedOut, holvex::http::maximumPendingLookups - 1);
    EXPECT_EQ(refused, 200 - timedOut);
    const auto lookups = [&] {
        std::size_t made = 0;
        for (const std::string& name : names) {
            made += static_cast<std::size_t>(resolver.lookups(name));
        }
        return made;
    };
    // A lookup's thread may reach the resolver after its session gave up.
    EXPECT_TRUE(testing_support::waitUntil([&] { return lookups() >= timedOut; }, 10s));
    EXPECT_EQ(lookups(), timedOut);
    EXPECT_LE(threadCount() - threadsBefore, holvex::http::maximumPendingLookups);
}

// Every session waiting for a shared lookup gets its addresses; cutting one ends only that wait.
TEST(SessionConnect, ACutEndsOnlyItsOwnWaitForASharedLookup)
{
    Poco::Net::ServerSocket server(Poco::Net::SocketAddress("127.0.0.1", 0));
    ScriptedResolver resolver;
    resolver.resolveAfter("slow.test", 2s, {"127.0.0.1"});
    BoundedSession first("slow.test", server.address().port());
    BoundedSession second("slow.test", server.address().port());
    ConnectionCut firstCut;
    ConnectionCut secondCut;
    auto firstConnect = std::async(std::launch::async, [&] { connectWithin(first, Poco::Timespan(20, 0), firstCut); });
    auto secondConnect = std::async(std::launch::async, [&] { connectWithin(second, Poco::Timespan(20, 0), secondCut); });
    ASSERT_TRUE(testing_support::waitUntil([&] { return resolver.lookups("slow.test") == 1; }, 10s));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(firstCut.cut());
    ASSERT_EQ(firstConnect.wait_for(1s), std::future_status::ready) << "the cut did not end the wait";
    EXPECT_THROW(firstConnect.get(), Poco::Net::ConnectionAbortedException);
    ASSERT_EQ(secondConnect.wait_for(20s), std::future_status::ready);
    EXPECT_NO_THROW(secondConnect.get());
    EXPECT_TRUE(second.connected());
    EXPECT_EQ(resolver.lookups("slow.test"), 1);
}

// The handshake gets what the lookup and the connection left of the limit, not a limit of its own:
// a lookup that takes most of the limit and a handshake that then trickles end at the limit.
TEST(SessionConnect, TheHandshakeHasOnlyWhatIsLeftOfTheLimit)
{
    testing_support::HttpsTestServer server;
    testing_support::TricklingProxy proxy(Poco::Net::SocketAddress(server.host(), server.port()), 20ms);
    ScriptedResolver resolver;
    resolver.resolveAfter("slow.lookup.test", 1000ms, {"127.0.0.1"});
    BoundedSession session("slow.lookup.test", proxy.port(), server.clientContext());
    session.setTimeout(Poco::Timespan(1, 0));
    ConnectionCut cut;
    constexpr auto limit = 1500ms;
    const auto start = Clock::now();
    EXPECT_THROW(connectWithin(session, span(limit), cut), Poco::TimeoutException);
    const auto took = ms(Clock::now() - start);
    EXPECT_GE(took, limit.count());
    // A handshake given its own second after the lookup's would end at 2 s; up to 400 ms past the
    // limit is a loaded machine's stall.
    EXPECT_LT(took, limit.count() + 400);
    EXPECT_EQ(proxy.connections(), 1);
    EXPECT_EQ(server.requestCount(), 0u);
}

} // namespace
