// foundation/windows/SleepController.h: the sleep and wake signals.

#include "foundation/windows/SleepController.h"

#include <QMetaMethod>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using holvex::scheduling::SleepController;

// Checks the signals that SleepController exposes through Qt's meta-object system: first their
// number, order and normalised signatures, then their delivery, by emitting them by hand and
// reading what two spies and two connected lambdas recorded.
TEST(SleepController, DeclaresTwoSignalsUnderItsQualifiedName)
{
    const QMetaObject& meta = SleepController::staticMetaObject;
    EXPECT_STREQ(meta.className(), "holvex::scheduling::SleepController");
    // methodOffset() skips the methods inherited from QObject, so the difference counts what this
    // class itself declares. The fatal check stops the test before the indexed reads below could
    // ask for methods that do not exist.
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(), 2);
    EXPECT_EQ(meta.method(meta.methodOffset()).methodSignature(), "sleep()");
    EXPECT_EQ(meta.method(meta.methodOffset() + 1).methodSignature(), "wake(std::chrono::seconds)");
    EXPECT_EQ(meta.method(meta.methodOffset() + 1).methodType(), QMetaMethod::Signal);
    EXPECT_EQ(meta.propertyCount(), meta.propertyOffset());
}

TEST(SleepController, DeliversSleepAndTheWakeTimeToEveryReceiver)
{
    SleepController controller;
    QSignalSpy sleeps(&controller, &SleepController::sleep);
    QSignalSpy wakes(&controller, &SleepController::wake);
    ASSERT_TRUE(wakes.isValid());
    std::vector<std::chrono::seconds> first;
    std::vector<std::chrono::seconds> second;
    QObject::connect(&controller, &SleepController::wake, [&first](std::chrono::seconds slept) { first.push_back(slept); });
    QObject::connect(&controller, &SleepController::wake, [&second](std::chrono::seconds slept) { second.push_back(slept); });

    emit controller.sleep();
    emit controller.wake(120s);

    EXPECT_EQ(sleeps.count(), 1);
    ASSERT_EQ(wakes.count(), 1);
    // The first at(0) picks the emission and the second its first argument, which the spy holds as
    // a QVariant.
    EXPECT_EQ(wakes.at(0).at(0).value<std::chrono::seconds>(), 120s);
    EXPECT_EQ(first, (std::vector<std::chrono::seconds>{120s}));
    EXPECT_EQ(second, (std::vector<std::chrono::seconds>{120s}));
}
