#pragma once
// Game controllers as the page sees them: one QGamepad per connected controller, whose axis and
// button changes are relayed as signals that carry the controller's device id.

#include <QList>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QGamepad;
class QGamepadManager;

namespace holvex::gamepad {

/// Where the manager finds Qt's gamepad manager and the connected controllers, and how it waits
/// for the backend at start. qt() is the real thing; tests hand in their own list of controllers.
struct GamepadBackend {
    std::function<QGamepadManager*()> instance;
    std::function<QList<int>(const QGamepadManager&)> connectedGamepads;
    std::function<void(std::chrono::milliseconds)> sleep;

    static GamepadBackend qt();
};

class GamepadManager : public QObject {
    Q_OBJECT

public:
    /// Waits 500 ms for the backend to report the controllers already plugged in. Throws
    /// TracedError "GamepadManager initialization failed." when Qt has no gamepad manager.
    GamepadManager();
    explicit GamepadManager(GamepadBackend backend);
    ~GamepadManager() override;

    /// Device ids of the current controllers, in Qt's order.
    QList<int> connectedControllers() const;

signals:
    void axisLSXChanged(double newValue, int controllerId);
    void axisLSYChanged(double newValue, int controllerId);
    void axisLTChanged(double newValue, int controllerId);
    void axisRSXChanged(double newValue, int controllerId);
    void axisRSYChanged(double newValue, int controllerId);
    void axisRTChanged(double newValue, int controllerId);
    void buttonAChanged(bool newValue, int controllerId);
    void buttonBChanged(bool newValue, int controllerId);
    void buttonLBChanged(bool newValue, int controllerId);
    void buttonLSChanged(bool newValue, int controllerId);
    void buttonRBChanged(bool newValue, int controllerId);
    void buttonRSChanged(bool newValue, int controllerId);
    void buttonSelectChanged(bool newValue, int controllerId);
    void buttonStartChanged(bool newValue, int controllerId);
    void buttonXChanged(bool newValue, int controllerId);
    void buttonYChanged(bool newValue, int controllerId);
    void buttonGuideChanged(bool newValue, int controllerId);
    void buttonCenterChanged(bool newValue, int controllerId);
    void dpadDownChanged(bool newValue, int controllerId);
    void dpadLeftChanged(bool newValue, int controllerId);
    void dpadRightChanged(bool newValue, int controllerId);
    void dpadUpChanged(bool newValue, int controllerId);
    void connectedControllersChanged(QList<int> newValue);

public slots:
    void handleConnecterControllersChanged();

private:
    QGamepadManager* initialiseGamepadManager();
    QList<int> createGamepads();
    void connectGamepadSignals();

    GamepadBackend backend_;
    QGamepadManager* gamepadManager_;
    std::vector<std::unique_ptr<QGamepad>> gamepads_;
};

} // namespace holvex::gamepad
