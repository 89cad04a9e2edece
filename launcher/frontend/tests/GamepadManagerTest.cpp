// The gamepad manager over Qt's own gamepad manager, with the list of connected controllers handed
// in by the test. Controller events are Qt's: the manager's QGamepad objects hear them from Qt's
// gamepad manager exactly as they would from a backend.

#include "foundation/TracedError.h"
#include "launcher/frontend/GamepadManager.h"
#include "testing/LogCapture.h"

#include <QGamepadManager>
#include <QMetaMethod>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using holvex::gamepad::GamepadBackend;
using holvex::gamepad::GamepadManager;
using testing_support::LogCapture;
using Lines = std::vector<std::string>;

// The tests steer the manager through the two shared pointers: they write the controller list it
// will read and look at the waits it asked for.
class GamepadManagerTest : public ::testing::Test {
protected:
    // The lambdas hold copies of the shared pointers, not of the list. A later write to
    // *controllers therefore shows up in a manager that already exists, and the backend stays
    // valid after it is moved into one. The sleep function only records the duration, so no test
    // really waits.
    GamepadBackend backend()
    {
        return GamepadBackend{
            [] { return QGamepadManager::instance(); },
            [ids = controllers](const QGamepadManager&) { return *ids; },
            [sleeps = sleeps](std::chrono::milliseconds duration) { sleeps->push_back(duration); },
        };
    }

    // Static, so the event factories in the tests can use it without capturing the fixture.
    static QGamepadManager& qt() { return *QGamepadManager::instance(); }

    std::shared_ptr<QList<int>> controllers = std::make_shared<QList<int>>();
    std::shared_ptr<std::vector<std::chrono::milliseconds>> sleeps =
        std::make_shared<std::vector<std::chrono::milliseconds>>();
};

/// Spies on every value signal of the manager, so a test sees each emission, wanted or not.
class AllRelays {
public:
    // Finds the signals through the meta-object, starting after the inherited ones. A value signal
    // is recognised by its two parameters, value and device id, so the announcement of a changed
    // list is left out. A new signal of that shape is picked up by itself, but the expected count
    // in the relay test then has to follow.
    explicit AllRelays(const GamepadManager& manager)
    {
        const QMetaObject& meta = GamepadManager::staticMetaObject;
        for (int index = meta.methodOffset(); index < meta.methodCount(); ++index) {
            const QMetaMethod method = meta.method(index);
            if (method.methodType() == QMetaMethod::Signal && method.parameterCount() == 2) {
                // A QSignalSpy can be neither copied nor moved, so it lives behind a pointer and
                // the vector is free to grow.
                spies_.push_back({method.name().toStdString(), std::make_unique<QSignalSpy>(&manager, method)});
            }
        }
    }

    std::size_t signalCount() const { return spies_.size(); }

    /// Every emission since the last call, as "signal(value, id)", in signal order.
    Lines take()
    {
        Lines emitted;
        for (auto& [name, spy] : spies_) {
            for (const QList<QVariant>& arguments : *spy) {
                // Both arguments go through QVariant's text form: 0.25 stays "0.25", 1.0 becomes
                // "1" and a boolean becomes "true" or "false".
                emitted.push_back(name + "(" + arguments.at(0).toString().toStdString() + ", "
                                  + arguments.at(1).toString().toStdString() + ")");
            }
            // Without this the next call would report the same emissions again.
            spy->clear();
        }
        return emitted;
    }

private:
    std::vector<std::pair<std::string, std::unique_ptr<QSignalSpy>>> spies_;
};

// The missing instance must be noticed before the manager waits for a backend, so the exception is
// expected and no sleep may have been recorded.
TEST_F(GamepadManagerTest, WithoutQtsGamepadManagerConstructionFailsAtOnce)
{
    GamepadBackend missing = backend();
    missing.instance = [] { return static_cast<QGamepadManager*>(nullptr); };
    try {
        GamepadManager manager(std::move(missing));
        FAIL() << "constructed without a gamepad manager";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "GamepadManager initialization failed.");
    }
    EXPECT_TRUE(sleeps->empty());
}

// The 500 ms wait happens exactly once whether or not a controller is connected; an empty list
// does not make the manager wait again. The list 5, 2 must also keep its order.
TEST_F(GamepadManagerTest, WaitsForTheBackendOnceAndStartsWithTheControllersPluggedIn)
{
    for (const QList<int>& plugged : {QList<int>{}, QList<int>{5, 2}}) {
        *controllers = plugged;
        // The recorder is shared by both rounds, so the first round's wait has to be dropped
        // before the second is counted.
        sleeps->clear();
        // Must exist before the manager, whose constructor writes the line checked below.
        const LogCapture capture;
        const GamepadManager manager(backend());
        EXPECT_EQ(*sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});
        EXPECT_EQ(manager.connectedControllers(), plugged);
        EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_DEBUG),
                  Lines{"Detected " + std::to_string(plugged.size()) + " gamepad controller(s)."});
    }
}

// Each row fires one Qt event for device 7 and names the single signal and the single trace line
// it must cause. The trigger buttons L2 and R2 are the special case: Qt reports them as button
// presses with a value, and the manager turns them into axis signals that keep it, such as 0.625.
TEST_F(GamepadManagerTest, RelaysEveryControllerEventAsTheManagersSignalWithTheDeviceId)
{
    struct Row {
        std::function<void()> event;
        std::string emitted;
        std::string logged;
    };
    using M = QGamepadManager;
    // The factories return a closure instead of emitting, since the table is built before the
    // manager exists. Axis and value are captured by copy because the factory's parameters are
    // gone when the closure runs.
    const auto axis = [](M::GamepadAxis which, double value) {
        return [which, value] { emit qt().gamepadAxisEvent(7, which, value); };
    };
    const auto press = [](M::GamepadButton which, double value) {
        return [which, value] { emit qt().gamepadButtonPressEvent(7, which, value); };
    };
    // A release row has to come after the press of the same button: QGamepad reports only changes,
    // and a button that is already up would give nothing.
    const auto release = [](M::GamepadButton which) {
        return [which] { emit qt().gamepadButtonReleaseEvent(7, which); };
    };
    const std::vector<Row> rows{
        {axis(M::AxisLeftX, 0.25), "axisLSXChanged(0.25, 7)", "[Gamepad 7] Left Stick X: 0.25"},
        {axis(M::AxisLeftY, -0.5), "axisLSYChanged(-0.5, 7)", "[Gamepad 7] Left Stick Y: -0.5"},
        {axis(M::AxisRightX, 1.0), "axisRSXChanged(1, 7)", "[Gamepad 7] Right Stick X: 1"},
        {axis(M::AxisRightY, -1.0), "axisRSYChanged(-1, 7)", "[Gamepad 7] Right Stick Y: -1"},
        {press(M::ButtonA, 1.0), "buttonAChanged(true, 7)", "[Gamepad 7] Button A: true"},
        {release(M::ButtonA), "buttonAChanged(false, 7)", "[Gamepad 7] Button A: false"},
        {press(M::ButtonB, 1.0), "buttonBChanged(true, 7)", "[Gamepad 7] Button B: true"},
        {press(M::ButtonX, 1.0), "buttonXChanged(true, 7)", "[Gamepad 7] Button X: true"},
        {press(M::ButtonY, 1.0), "buttonYChanged(true, 7)", "[Gamepad 7] Button Y: true"},
        {press(M::ButtonL1, 1.0), "buttonLBChanged(true, 7)", "[Gamepad 7] Button LB: true"},
        {release(M::ButtonL1), "buttonLBChanged(false, 7)", "[Gamepad 7] Button LB: false"},
        {press(M::ButtonR1, 1.0), "buttonRBChanged(true, 7)", "[Gamepad 7] Button RB: true"},
        {press(M::ButtonL2, 0.625), "axisLTChanged(0.625, 7)", "[Gamepad 7] Left Trigger: 0.625"},
        {press(M::ButtonR2, 0.375), "axisRTChanged(0.375, 7)", "[Gamepad 7] Right Trigger: 0.375"},
        {press(M::ButtonL3, 1.0), "buttonLSChanged(true, 7)", "[Gamepad 7] Button LS: true"},
        {press(M::ButtonR3, 1.0), "buttonRSChanged(true, 7)", "[Gamepad 7] Button RS: true"},
        {press(M::ButtonSelect, 1.0), "buttonSelectChanged(true, 7)", "[Gamepad 7] Button Select: true"},
        {press(M::ButtonStart, 1.0), "buttonStartChanged(true, 7)", "[Gamepad 7] Button Start: true"},
        {press(M::ButtonGuide, 1.0), "buttonGuideChanged(true, 7)", "[Gamepad 7] Button Guide: true"},
        {press(M::ButtonCenter, 1.0), "buttonCenterChanged(true, 7)", "[Gamepad 7] Button Center: true"},
        {press(M::ButtonUp, 1.0), "dpadUpChanged(true, 7)", "[Gamepad 7] D-Pad Up: true"},
        {press(M::ButtonDown, 1.0), "dpadDownChanged(true, 7)", "[Gamepad 7] D-Pad Down: true"},
        {press(M::ButtonLeft, 1.0), "dpadLeftChanged(true, 7)", "[Gamepad 7] D-Pad Left: true"},
        {press(M::ButtonRight, 1.0), "dpadRightChanged(true, 7)", "[Gamepad 7] D-Pad Right: true"},
    };
    *controllers = {3, 7};
    // Device 3 is connected as well, so an event for 7 that was also relayed for another
    // controller would show up as an extra emission.
    GamepadManager manager(backend());
    AllRelays relays(manager);
    // The 24 rows include two releases of buttons that are also pressed, which leaves 22 different
    // signals. The table therefore reaches every value signal, and a newly added one fails here
    // until it gets a row.
    ASSERT_EQ(relays.signalCount(), 22U);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.emitted);
        const LogCapture capture;
        row.event();
        // The complete list is compared, so a second emission or one from a wrong signal fails
        // just like a missing one.
        EXPECT_EQ(relays.take(), Lines{row.emitted});
        EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_TRACE), Lines{row.logged});
    }
    // A controller the manager does not know is not relayed.
    emit qt().gamepadButtonPressEvent(4, M::ButtonA, 1.0);
    // Device 4 is not in the list of 3 and 7.
    EXPECT_TRUE(relays.take().empty());
}

// When Qt reports a change, the manager reads the list again and renews its connections.
// Controller 7 stays plugged in throughout and shows whether old connections pile up, 9 arrives
// and 3 leaves.
TEST_F(GamepadManagerTest, AChangedListIsAnnouncedAndEventsStillArriveOncePerController)
{
    *controllers = {3, 7};
    GamepadManager manager(backend());
    AllRelays relays(manager);
    QSignalSpy announced(&manager, &GamepadManager::connectedControllersChanged);

    // Sets the trigger to a known position before the list changes; the check after the loop
    // builds on it.
    emit qt().gamepadButtonPressEvent(7, QGamepadManager::ButtonL2, 0.5);
    EXPECT_EQ(relays.take(), Lines{"axisLTChanged(0.5, 7)"});

    // Two changes in a row: neither may leave the connections of an earlier list behind.
    for (const QList<int>& plugged : {QList<int>{3, 7, 9}, QList<int>{7, 9}}) {
        *controllers = plugged;
        const LogCapture capture;
        // The new list has to be in place before this signal, because the manager asks the backend
        // for it while handling the signal.
        emit qt().connectedGamepadsChanged();
        ASSERT_EQ(announced.count(), 1);
        // Taking the entry out empties the spy, so the count is 1 again in the next round.
        EXPECT_EQ(announced.takeFirst().at(0).value<QList<int>>(), plugged);
        EXPECT_EQ(manager.connectedControllers(), plugged);
        EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_DEBUG),
                  (Lines{"Connected controllers changed.",
                         "Detected " + std::to_string(plugged.size()) + " gamepad controller(s)."}));
    }

    // The value differs from the earlier 0.5 on purpose. A gamepad object left over from an old
    // list would still hold 0.5 and stay silent if that were repeated; at 0.75 it would emit too
    // and the list would have a second entry.
    emit qt().gamepadButtonPressEvent(7, QGamepadManager::ButtonL2, 0.75);
    EXPECT_EQ(relays.take(), Lines{"axisLTChanged(0.75, 7)"});
    // Controller 9 was not there at construction, so its event arrives only if the change
    // connected it.
    emit qt().gamepadButtonPressEvent(9, QGamepadManager::ButtonR1, 1.0);
    EXPECT_EQ(relays.take(), Lines{"buttonRBChanged(true, 9)"});
    // Controller 3 was unplugged: its events go nowhere.
    emit qt().gamepadAxisEvent(3, QGamepadManager::AxisLeftX, 0.5);
    EXPECT_TRUE(relays.take().empty());
}

} // namespace
