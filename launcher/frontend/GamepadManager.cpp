#include "launcher/frontend/GamepadManager.h"

#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"

#include <QCoreApplication>
#include <QGamepad>
#include <QGamepadManager>

#include <string_view>
#include <thread>

namespace holvex::gamepad {

namespace {

constexpr std::chrono::milliseconds backendSettleTime{500};
constexpr std::size_t expectedControllers = 4;

/// Relays one QGamepad signal as the manager's signal, with the controller's device id.
template <typename Value>
void relay(GamepadManager* manager, QGamepad* gamepad, int deviceId, void (QGamepad::*source)(Value),
           std::string_view logText, void (GamepadManager::*target)(Value, int))
{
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

GamepadManager::GamepadManager(GamepadBackend backend)
    : backend_(std::move(backend)), gamepadManager_(initialiseGamepadManager())
{
    connect(gamepadManager_, &QGamepadManager::connectedGamepadsChanged, this,
            &GamepadManager::handleConnecterControllersChanged);
    gamepads_.reserve(expectedControllers);
    createGamepads();
    connectGamepadSignals();
}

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
    QCoreApplication::processEvents();
    return manager;
}

QList<int> GamepadManager::createGamepads()
{
    const QList<int> ids = backend_.connectedGamepads(*gamepadManager_);
    gamepads_.clear();
    for (const int id : ids) {
        gamepads_.push_back(std::make_unique<QGamepad>(id));
    }
    logging::logDebug("Detected {} gamepad controller(s).", ids.size());
    return ids;
}

void GamepadManager::connectGamepadSignals()
{
    for (const auto& gamepad : gamepads_) {
        QGamepad* pad = gamepad.get();
        const int id = pad->deviceId();
        relay(this, pad, id, &QGamepad::axisLeftXChanged, "[Gamepad {}] Left Stick X: {}", &GamepadManager::axisLSXChanged);
        relay(this, pad, id, &QGamepad::axisLeftYChanged, "[Gamepad {}] Left Stick Y: {}", &GamepadManager::axisLSYChanged);
        relay(this, pad, id, &QGamepad::axisRightXChanged, "[Gamepad {}] Right Stick X: {}", &GamepadManager::axisRSXChanged);
        relay(this, pad, id, &QGamepad::axisRightYChanged, "[Gamepad {}] Right Stick Y: {}", &GamepadManager::axisRSYChanged);
        relay(this, pad, id, &QGamepad::buttonAChanged, "[Gamepad {}] Button A: {}", &GamepadManager::buttonAChanged);
        relay(this, pad, id, &QGamepad::buttonBChanged, "[Gamepad {}] Button B: {}", &GamepadManager::buttonBChanged);
        relay(this, pad, id, &QGamepad::buttonXChanged, "[Gamepad {}] Button X: {}", &GamepadManager::buttonXChanged);
        relay(this, pad, id, &QGamepad::buttonYChanged, "[Gamepad {}] Button Y: {}", &GamepadManager::buttonYChanged);
        relay(this, pad, id, &QGamepad::buttonL1Changed, "[Gamepad {}] Button LB: {}", &GamepadManager::buttonLBChanged);
        relay(this, pad, id, &QGamepad::buttonR1Changed, "[Gamepad {}] Button RB: {}", &GamepadManager::buttonRBChanged);
        relay(this, pad, id, &QGamepad::buttonL2Changed, "[Gamepad {}] Left Trigger: {}", &GamepadManager::axisLTChanged);
        relay(this, pad, id, &QGamepad::buttonR2Changed, "[Gamepad {}] Right Trigger: {}", &GamepadManager::axisRTChanged);
        relay(this, pad, id, &QGamepad::buttonL3Changed, "[Gamepad {}] Button LS: {}", &GamepadManager::buttonLSChanged);
        relay(this, pad, id, &QGamepad::buttonR3Changed, "[Gamepad {}] Button RS: {}", &GamepadManager::buttonRSChanged);
        relay(this, pad, id, &QGamepad::buttonSelectChanged, "[Gamepad {}] Button Select: {}", &GamepadManager::buttonSelectChanged);
        relay(this, pad, id, &QGamepad::buttonStartChanged, "[Gamepad {}] Button Start: {}", &GamepadManager::buttonStartChanged);
        relay(this, pad, id, &QGamepad::buttonGuideChanged, "[Gamepad {}] Button Guide: {}", &GamepadManager::buttonGuideChanged);
        relay(this, pad, id, &QGamepad::buttonCenterChanged, "[Gamepad {}] Button Center: {}", &GamepadManager::buttonCenterChanged);
        relay(this, pad, id, &QGamepad::buttonUpChanged, "[Gamepad {}] D-Pad Up: {}", &GamepadManager::dpadUpChanged);
        relay(this, pad, id, &QGamepad::buttonDownChanged, "[Gamepad {}] D-Pad Down: {}", &GamepadManager::dpadDownChanged);
        relay(this, pad, id, &QGamepad::buttonLeftChanged, "[Gamepad {}] D-Pad Left: {}", &GamepadManager::dpadLeftChanged);
        relay(this, pad, id, &QGamepad::buttonRightChanged, "[Gamepad {}] D-Pad Right: {}", &GamepadManager::dpadRightChanged);
    }
}

} // namespace holvex::gamepad
