// updater/protocol/RequestCoordinator.h: pending requests and their time-outs.

#include "updater/protocol/RequestCoordinator.h"

#include "testing/ManualClock.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace holvex::service_message_interchange;
using holvex::service_message_interchange::internals::RequestCoordinator;
using std::chrono::milliseconds;

namespace {

class RequestCoordinatorTest : public ::testing::Test {
protected:
    RequestCoordinatorTest()
    {
        QObject::connect(&coordinator, &RequestCoordinator::requestTimedOut,
                         [this](SequenceNumberType oseq) { timedOut.push_back(oseq); });
    }

    testing_support::ManualClock clock;
    RequestCoordinator coordinator{clock};
    std::vector<SequenceNumberType> timedOut;
};

TEST_F(RequestCoordinatorTest, AnOseqIsPendingOnceAndItsHandlerIsHandedOutOnce)
{
    int answered = 0;
    coordinator.addRequest(7, [&](const quv::protocols::pb::Header&, const std::vector<std::uint8_t>&) { ++answered; },
                           clock.now(), milliseconds(100));
    EXPECT_TRUE(coordinator.isPending(7));
    EXPECT_FALSE(coordinator.isPending(8));
    try {
        coordinator.addRequest(7, {}, clock.now(), milliseconds(5));
        FAIL() << "a second request with oseq 7 was taken";
    } catch (const DuplicateRequestError& error) {
        EXPECT_EQ(error.message(), "Request with oseq 7 has already been added!");
    }
    // The first registration stays: its handler and its time-out.
    AnswerHandler handler;
    ASSERT_TRUE(coordinator.takeRequest(7, handler));
    ASSERT_TRUE(static_cast<bool>(handler));
    handler(quv::protocols::pb::Header(), {});
    EXPECT_EQ(answered, 1);
    EXPECT_FALSE(coordinator.takeRequest(7, handler));
    EXPECT_FALSE(coordinator.isPending(7));
}

TEST_F(RequestCoordinatorTest, RequestsWhoseTimeRanOutAreAnnouncedOnceInAscendingOseq)
{
    const auto sent = clock.now();
    coordinator.addRequest(30, {}, sent, milliseconds(100));
    coordinator.addRequest(10, {}, sent, milliseconds(100));
    coordinator.addRequest(20, {}, sent, milliseconds(101));
    clock.advance(milliseconds(99));
    coordinator.checkTimeouts();
    EXPECT_TRUE(timedOut.empty());
    clock.advance(milliseconds(1));
    coordinator.checkTimeouts();
    EXPECT_EQ(timedOut, (std::vector<SequenceNumberType>{10, 30}));
    EXPECT_TRUE(coordinator.isPending(20));
    EXPECT_FALSE(coordinator.isPending(10));
    clock.advance(milliseconds(1));
    coordinator.checkTimeouts();
    coordinator.checkTimeouts();
    EXPECT_EQ(timedOut, (std::vector<SequenceNumberType>{10, 30, 20}));
}

TEST_F(RequestCoordinatorTest, ATimeOutNearTheClocksLimitDoesNotWrap)
{
    coordinator.addRequest(1, {}, clock.now(), milliseconds::max());
    coordinator.addRequest(2, {}, clock.now(), milliseconds(0));
    coordinator.checkTimeouts();
    EXPECT_EQ(timedOut, std::vector<SequenceNumberType>{2});
    EXPECT_TRUE(coordinator.isPending(1));
}

TEST_F(RequestCoordinatorTest, ClearingForgetsWithoutAnnouncing)
{
    coordinator.addRequest(1, {}, clock.now(), milliseconds(1));
    coordinator.clear();
    clock.advance(milliseconds(10));
    coordinator.checkTimeouts();
    EXPECT_TRUE(timedOut.empty());
    EXPECT_FALSE(coordinator.isPending(1));
    // An oseq dropped can be added again.
    coordinator.addRequest(1, {}, clock.now(), milliseconds(1));
    EXPECT_TRUE(coordinator.isPending(1));
}

} // namespace
