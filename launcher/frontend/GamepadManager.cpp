/*
 * Turns Qt's gamepad events into signals that also carry the device id. Construction fetches Qt's
 * manager, gives the backend time to report, subscribes to connection changes, then builds a
 * QGamepad for each connected id and wires its signals. A later connection change repeats the
 * building and wiring from scratch and then announces the new ids. The shared state is gamepads_:
 * createGamepads replaces its contents, and connectGamepadSignals has to follow it because new
 * objects have no connections yet.
 */
#include "launcher/frontend/GamepadManager.h"

#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"

#include <QCoreApplication>
#include <QGamepad>
#include <QGamepadManager>

#include <string_view>
#include <thread>
#include <utility>

namespace holvex::gamepad {

namespace {

constexpr std::chrono::milliseconds backendSettleTime{500};
// Only a capacity hint for gamepads_: a fifth controller makes the vector grow and is handled like
// the others.
constexpr std::size_t expectedControllers = 4;

/// Relays one QGamepad signal as the manager's signal, with the controller's device id.
template <typename Value>
void relay(GamepadManager* manager, QGamepad* gamepad, int deviceId, void (QGamepad::*source)(Value),
           std::string_view logText, void (GamepadManager::*target)(Value, int))
{
    // The manager is the context object, so the connection ends when either the pad or the manager
    // is destroyed. The lambda keeps logText as a view, so its characters must outlive the
    // connection; the string literals passed below do. Value is deduced from source and target
    // together, so pairing a double signal with a bool one does not compile.
    QObject::connect(gamepad, source, manager, [manager, deviceId, logText, target](Value newValue) {
        logging::logTrace(logText, deviceId, newValue);
        (manager->*target)(newValue, deviceId);
    });
}

} // namespace

GamepadBackend GamepadBackend::qt()
{
    return GamepadBackend{
        [] { return QGamepadManager::instance(); },
        [](const QGamepadManager& manager) { return manager.connectedGamepads(); },
        [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); },
    };
}

GamepadManager::GamepadManager() : GamepadManager(GamepadBackend::qt()) {}

// The initialisers rely on backend_ being declared before gamepadManager_, since
// initialiseGamepadManager already calls through backend_.
GamepadManager::GamepadManager(GamepadBackend backend)
    : backend_(std::move(backend)), gamepadManager_(initialiseGamepadManager())
{
    // Subscribed only after the settling wait, so changes reported during it do not reach the
    // handler; createGamepads below reads the resulting list instead.
    connect(gamepadManager_, &QGamepadManager::connectedGamepadsChanged, this,
            &GamepadManager::handleConnecterControllersChanged);
    gamepads_.reserve(expectedControllers);
    createGamepads();
    connectGamepadSignals();
}

// Defaulted here rather than in the header, where QGamepad is only forward-declared: destroying
// the unique_ptr elements needs the complete type.
GamepadManager::~GamepadManager() = default;

QList<int> GamepadManager::connectedControllers() const
{
    QList<int> ids;
    for (const auto& gamepad : gamepads_) {
        ids.append(gamepad->deviceId());
    }
    return ids;
}

void GamepadManager::handleConnecterControllersChanged()
{
    logging::logDebug("Connected controllers changed.");
    // The pads are rebuilt and wired before the signal goes out, so a directly connected slot that
    // calls connectedControllers() finds the same ids it was handed.
    const QList<int> ids = createGamepads();
    connectGamepadSignals();
    emit connectedControllersChanged(ids);
}

QGamepadManager* GamepadManager::initialiseGamepadManager()
{
    QGamepadManager* manager = backend_.instance();
    if (manager == nullptr) {
        throw error_handling::TracedError("GamepadManager initialization failed.");
    }
    // The backend reports the controllers already plugged in through events of its own.
    backend_.sleep(backendSettleTime);
    // A sleeping thread runs no event loop, so whatever was queued for it in the meantime is
    // delivered here, before the constructor reads the list. Other pending events of the thread
    // are handled too.
    QCoreApplication::processEvents();
    return manager;
}

QList<int> GamepadManager::createGamepads()
{
    const QList<int> ids = backend_.connectedGamepads(*gamepadManager_);
    // Destroying the old pads also drops their connections, so a controller that stays plugged in
    // is not relayed twice. If controller 1 joins controller 0, both get new objects.
    gamepads_.clear();
    for (const int id : ids) {
        gamepads_.push_back(std::make_unique<QGamepad>(id));
    }
    logging::logDebug("Detected {} gamepad controller(s).", ids.size());
    return ids;
}

void GamepadManager::connectGamepadSignals()
{
    // Run this once per set of pads: Qt does not merge duplicate connections, so a second pass
    // over the same objects would emit each change twice.
    for (const auto& gamepad : gamepads_) {
        QGamepad* pad = gamepad.get();
        const int id = pad->deviceId();
        using G = QGamepad;
        using M = GamepadManager;
        relay(this, pad, id, &G::axisLeftXChanged, "[Gamepad {}] Left Stick X: {}", &M::axisLSXChanged);
        relay(this, pad, id, &G::axisLeftYChanged, "[Gamepad {}] Left Stick Y: {}", &M::axisLSYChanged);
        relay(this, pad, id, &G::axisRightXChanged, "[Gamepad {}] Right Stick X: {}", &M::axisRSXChanged);
        relay(this, pad, id, &G::axisRightYChanged, "[Gamepad {}] Right Stick Y: {}", &M::axisRSYChanged);
        relay(this, pad, id, &G::buttonAChanged, "[Gamepad {}] Button A: {}", &M::buttonAChanged);
        relay(this, pad, id, &G::buttonBChanged, "[Gamepad {}] Button B: {}", &M::buttonBChanged);
        relay(this, pad, id, &G::buttonXChanged, "[Gamepad {}] Button X: {}", &M::buttonXChanged);
        relay(this, pad, id, &G::buttonYChanged, "[Gamepad {}] Button Y: {}", &M::buttonYChanged);
        relay(this, pad, id, &G::buttonL1Changed, "[Gamepad {}] Button LB: {}", &M::buttonLBChanged);
        relay(this, pad, id, &G::buttonR1Changed, "[Gamepad {}] Button RB: {}", &M::buttonRBChanged);
        // Qt reports L2 and R2 as double values, unlike the other buttons, so they go out through
        // the axis signals.
        relay(this, pad, id, &G::buttonL2Changed, "[Gamepad {}] Left Trigger: {}", &M::axisLTChanged);
        relay(this, pad, id, &G::buttonR2Changed, "[Gamepad {}] Right Trigger: {}", &M::axisRTChanged);
        relay(this, pad, id, &G::buttonL3Changed, "[Gamepad {}] Button LS: {}", &M::buttonLSChanged);
        relay(this, pad, id, &G::buttonR3Changed, "[Gamepad {}] Button RS: {}", &M::buttonRSChanged);
        relay(this, pad, id, &G::buttonSelectChanged, "[Gamepad {}] Button Select: {}", &M::buttonSelectChanged);
        relay(this, pad, id, &G::buttonStartChanged, "[Gamepad {}] Button Start: {}", &M::buttonStartChanged);
        relay(this, pad, id, &G::buttonGuideChanged, "[Gamepad {}] Button Guide: {}", &M::buttonGuideChanged);
        relay(this, pad, id, &G::buttonCenterChanged, "[Gamepad {}] Button Center: {}", &M::buttonCenterChanged);
        relay(this, pad, id, &G::buttonUpChanged, "[Gamepad {}] D-Pad Up: {}", &M::dpadUpChanged);
        relay(this, pad, id, &G::buttonDownChanged, "[Gamepad {}] D-Pad Down: {}", &M::dpadDownChanged);
        relay(this, pad, id, &G::buttonLeftChanged, "[Gamepad {}] D-Pad Left: {}", &M::dpadLeftChanged);
        relay(this, pad, id, &G::buttonRightChanged, "[Gamepad {}] D-Pad Right: {}", &M::dpadRightChanged);
    }
}

} // namespace holvex::gamepad
