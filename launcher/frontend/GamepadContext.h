#pragma once
// Game-controller input for the page: the main window connects the gamepad manager's signals to
// the like-named signals here, so every change reaches the page with the controller's device id.
// It lives on the main thread, as every context does (launcher/frontend/FrontendContext.h).

#include "launcher/frontend/FrontendContext.h"

#include <QList>

namespace orv::launcher_frontend {

class GamepadContext : public frontend_contexts::FrontendContext {
    Q_OBJECT
    Q_PROPERTY(QList<int> connectedControllers READ connectedControllers NOTIFY connectedControllersChanged)

public:
    GamepadContext(QList<int> connectedControllers, QObject* parent);

    frontend_contexts::ContextRegistration registration() override;

    /// The device ids of the connected controllers.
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
    void buttonGuideChanged(bool newValue, int controllerId);
    void buttonCenterChanged(bool newValue, int controllerId);
    void buttonXChanged(bool newValue, int controllerId);
    void buttonYChanged(bool newValue, int controllerId);
    void dpadDownChanged(bool newValue, int controllerId);
    void dpadLeftChanged(bool newValue, int controllerId);
    void dpadRightChanged(bool newValue, int controllerId);
    void dpadUpChanged(bool newValue, int controllerId);
    void connectedControllersChanged(QList<int> newValue);

public slots:
    /// Stores the list and emits on every call, also when it did not change.
    void handleConnectedControllersChanged(QList<int> newValue);

private:
    QList<int> connectedControllers_;
};

} // namespace orv::launcher_frontend
