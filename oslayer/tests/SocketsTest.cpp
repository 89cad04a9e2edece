// oslayer/network/Sockets.h: duplicated sockets, shutdown, polls and address lookups.

#include "oslayer/network/Sockets.h"

#include "testing/Polling.h"
#include "testing/ScriptedResolver.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace oslayer;

class Sockets : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0); }
    void TearDown() override
    {
        ::close(pair_[0]);
        ::close(pair_[1]);
    }
    int pair_[2] = {-1, -1};
};

TEST_F(Sockets, ShuttingDownADuplicateWakesAReceiveBlockedOnTheOriginal)
{
    const Socket duplicate = duplicateSocket(pair_[0]);
    ASSERT_NE(duplicate, INVALID_SOCKET);
    auto blocked = std::async(std::launch::async, [this] {
        char byte = 0;
        return ::recv(pair_[0], &byte, 1, 0);
    });
    ASSERT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ASSERT_TRUE(shutdownSocket(duplicate, SD_BOTH));
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), 0);
    EXPECT_TRUE(closeSocket(duplicate));
}

TEST_F(Sockets, ClosingADuplicateLeavesTheOriginalWorking)
{
    const Socket duplicate = duplicateSocket(pair_[0]);
    ASSERT_NE(duplicate, INVALID_SOCKET);
    ASSERT_TRUE(closeSocket(duplicate));
    ASSERT_EQ(::send(pair_[1], "x", 1, 0), 1);
    char byte = 0;
    EXPECT_EQ(::recv(pair_[0], &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'x');
}

TEST_F(Sockets, AnInvalidOrClosedSocketIsAnErrorNotACrash)
{
    EXPECT_EQ(duplicateSocket(INVALID_SOCKET), INVALID_SOCKET);
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(shutdownSocket(INVALID_SOCKET, SD_BOTH));
    const Socket duplicate = duplicateSocket(pair_[0]);
    ASSERT_TRUE(closeSocket(duplicate));
    EXPECT_FALSE(closeSocket(duplicate));
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Sockets, PollTellsWhatASocketHoldsWithoutWaiting)
{
    PollEntry entry{pair_[0], POLL_READ_NORMAL, -1};
    EXPECT_EQ(wsaPoll(&entry, 1, 0), 0) << "nothing to read yet";
    EXPECT_EQ(entry.returnedEvents, 0);

    ASSERT_EQ(::send(pair_[1], "x", 1, 0), 1);
    EXPECT_EQ(wsaPoll(&entry, 1, 0), 1);
    EXPECT_EQ(entry.returnedEvents, POLL_READ_NORMAL);

    entry.events = POLL_WRITE_NORMAL;
    EXPECT_EQ(wsaPoll(&entry, 1, 0), 1);
    EXPECT_EQ(entry.returnedEvents, POLL_WRITE_NORMAL) << "a byte waiting is not reported unasked";

    // The peer's end: reported whatever was asked for.
    ::shutdown(pair_[1], SHUT_RDWR);
    entry.events = POLL_READ_NORMAL;
    EXPECT_EQ(wsaPoll(&entry, 1, 0), 1);
    EXPECT_NE(entry.returnedEvents & POLL_HANG_UP, 0);

    PollEntry invalid{INVALID_SOCKET, POLL_READ_NORMAL, 0};
    EXPECT_EQ(wsaPoll(&invalid, 1, 0), -1);
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(wsaPoll(nullptr, 0, 0), -1);
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
}

// A signal that lands on the polling thread (an abort sent from outside is handed on from whichever
// thread it reaches) interrupts the host's poll; the wait still ends when its time is up, not a
// whole timeout after the last signal.
TEST_F(Sockets, PollKeepsItsTimeoutWhileSignalsInterruptIt)
{
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR2, &quiet, &previous), 0);

    const pthread_t poller = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        while (!done && std::chrono::steady_clock::now() < giveUp) {
            ::pthread_kill(poller, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    PollEntry entry{pair_[0], POLL_READ_NORMAL, -1};
    const auto start = std::chrono::steady_clock::now();
    const int ready = wsaPoll(&entry, 1, 200);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    done = true;
    signaller.join();
    ::sigaction(SIGUSR2, &previous, nullptr);

    EXPECT_EQ(ready, 0) << "nothing was sent: the time ran out";
    EXPECT_EQ(entry.returnedEvents, 0);
    EXPECT_GE(waited, 200);
    EXPECT_LT(waited, 2000) << "the signals kept the poll waiting past its timeout";
}

// A client tries a name's addresses in the order the resolver prefers them; the lookup keeps that
// order (IPv6 before IPv4 included), gives each address once and tells a name that does not exist
// from a resolver that failed for now.
TEST(AddressLookup, AddressesComeInTheResolversOrderEachOnce)
{
    std::optional<testing_support::ScriptedResolver> resolver(std::in_place);
    resolver->resolve("order.test", {"::1", "127.0.0.2", "::1", "127.0.0.1"});
    resolver->resolve("nowhere.test", {});
    resolver->stall("stalled.test");
    std::vector<std::string> addresses{"left from before"};
    EXPECT_EQ(getAddressInfo("order.test", addresses), 0);
    EXPECT_EQ(addresses, (std::vector<std::string>{"::1", "127.0.0.2", "127.0.0.1"}));

    EXPECT_EQ(getAddressInfo("nowhere.test", addresses), WSAHOST_NOT_FOUND);
    EXPECT_TRUE(addresses.empty());
    EXPECT_EQ(getAddressInfo("", addresses), WSAHOST_NOT_FOUND);

    auto stalled = std::async(std::launch::async, [] {
        std::vector<std::string> none;
        return getAddressInfo("stalled.test", none);
    });
    ASSERT_TRUE(testing_support::waitUntil([&] { return resolver->lookups("stalled.test") == 1; }))
        << "the lookup never reached the resolver";
    resolver.reset(); // the resolver gives up
    ASSERT_EQ(stalled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(stalled.get(), WSATRY_AGAIN);
}

} // namespace
