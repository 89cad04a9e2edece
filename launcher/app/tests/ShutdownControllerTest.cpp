// launcher/app/ShutdownController.h: delayed and immediate shutdown requests.

#include "launcher/app/ShutdownController.h"
#include "testing/LogCapture.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orv::launcher_application::ShutdownController;

std::vector<QTimer*> armedTimers(const ShutdownController& controller)
{
    std::vector<QTimer*> timers;
    for (QTimer* timer : controller.findChildren<QTimer*>()) {
        if (timer->isActive()) {
            timers.push_back(timer);
        }
    }
    return timers;
}

/// Lets every armed timer of the controller expire now, as if its delay had passed.
void expireTimers(const ShutdownController& controller)
{
    for (QTimer* timer : armedTimers(controller)) {
        timer->start(0);
    }
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(ShutdownController, WithoutADelayTheQuitDelayIsUsedAndZeroFiresOnTheNextTurn)
{
    testing_support::LogCapture capture;
    ShutdownController controller(0, true);
    QSignalSpy spy(&controller, &ShutdownController::shutdownInitiated);

    controller.shutdown();
    EXPECT_EQ(spy.count(), 0) << "the call returns before the signal";
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_DEBUG),
              std::vector<std::string>{"Received shutdown request, will initiate shutdown in 0 seconds."});
    const auto timers = armedTimers(controller);
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0]->interval(), 0);
    EXPECT_TRUE(timers[0]->isSingleShot());
    EXPECT_EQ(timers[0]->timerType(), Qt::PreciseTimer);

    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), 1);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_TRUE(controller.findChildren<QTimer*>().isEmpty()) << "a fired timer goes away";
}

TEST(ShutdownController, EveryRequestArmsItsOwnTimerWithTheGivenOrTheQuitDelay)
{
    testing_support::LogCapture capture;
    ShutdownController controller(5, false);
    QSignalSpy spy(&controller, &ShutdownController::shutdownInitiated);

    controller.shutdown(std::int64_t{30});
    controller.shutdown();
    controller.shutdown(std::int64_t{1});
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_DEBUG),
              (std::vector<std::string>{"Received shutdown request, will initiate shutdown in 30 seconds.",
                                        "Received shutdown request, will initiate shutdown in 5 seconds.",
                                        "Received shutdown request, will initiate shutdown in 1 seconds."}));
    std::vector<std::pair<int, Qt::TimerType>> armed;
    for (QTimer* timer : armedTimers(controller)) {
        armed.emplace_back(timer->interval(), timer->timerType());
    }
    std::sort(armed.begin(), armed.end());
    EXPECT_EQ(armed, (std::vector<std::pair<int, Qt::TimerType>>{
                         {1000, Qt::PreciseTimer}, {5000, Qt::CoarseTimer}, {30000, Qt::CoarseTimer}}));

    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), 0) << "nothing fires before its delay";
    expireTimers(controller);
    EXPECT_EQ(spy.count(), 3) << "one emission per request";
    EXPECT_TRUE(controller.findChildren<QTimer*>().isEmpty());
}

TEST(ShutdownController, DelaysOutsideWhatATimerTakesAreClamped)
{
    ShutdownController controller(-4, false);
    controller.shutdown();
    controller.shutdown(std::int64_t{1} << 40);
    std::vector<int> intervals;
    for (QTimer* timer : armedTimers(controller)) {
        intervals.push_back(timer->interval());
    }
    std::sort(intervals.begin(), intervals.end());
    EXPECT_EQ(intervals, (std::vector<int>{0, 2147483000}));
}

TEST(ShutdownController, ImmediateShutdownEmitsAtOnceAndTimersDieWithTheController)
{
    testing_support::LogCapture capture;
    auto controller = std::make_unique<ShutdownController>(0, false);
    QSignalSpy spy(controller.get(), &ShutdownController::shutdownInitiated);
    controller->shutdownImmediately();
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_DEBUG),
              std::vector<std::string>{"Immediate shutdown requested."});

    int emitted = 0;
    QObject::connect(controller.get(), &ShutdownController::shutdownInitiated, [&emitted] { ++emitted; });
    controller->shutdown();
    controller.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(emitted, 0);
}

} // namespace
