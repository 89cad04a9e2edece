#include "launcher/frontend/GamepadContext.h"

#include <utility>

namespace orv::launcher_frontend {

GamepadContext::GamepadContext(QList<int> connectedControllers, QObject* parent)
    : FrontendContext(parent), connectedControllers_(std::move(connectedControllers))
{
}

frontend_contexts::ContextRegistration GamepadContext::registration()
{
    return {QStringLiteral("gamepad"), this, {}};
}

QList<int> GamepadContext::connectedControllers() const
{
    return connectedControllers_;
}

void GamepadContext::handleConnectedControllersChanged(QList<int> newValue)
{
    connectedControllers_ = std::move(newValue);
    emit connectedControllersChanged(connectedControllers_);
}

} // namespace orv::launcher_frontend
