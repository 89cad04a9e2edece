#include "launcher/frontend/ApplicationWindowContext.h"

namespace orv::launcher_frontend {

ApplicationWindowContext::ApplicationWindowContext(QObject* parent) : FrontendContext(parent) {}

frontend_contexts::ContextRegistration ApplicationWindowContext::registration()
{
    return {QStringLiteral("applicationWindow"), this, {}};
}

void ApplicationWindowContext::addDraggableRegion(int x, int y, int width, int height)
{
    emit addingDraggableRegionRequested(QRect(x, y, width, height));
}

void ApplicationWindowContext::addNonDraggableRegion(int x, int y, int width, int height)
{
    emit addingNonDraggableRegionRequested(QRect(x, y, width, height));
}

void ApplicationWindowContext::clearAllRegions()
{
    emit clearingAllRegionsRequested();
}

void ApplicationWindowContext::hide()
{
    emit hideWindow();
}

void ApplicationWindowContext::minimize()
{
    emit minimizeWindow();
}

void ApplicationWindowContext::resize(int width, int height)
{
    emit resizeWindow(QSize(width, height));
}

void ApplicationWindowContext::show()
{
    emit showWindow();
}

void ApplicationWindowContext::showVirtualKeyboard(QString fieldName, int maxLength, bool isPassword)
{
    const std::uint32_t length
        = maxLength > 0 ? static_cast<std::uint32_t>(maxLength) : defaultVirtualKeyboardMaxLength;
    emit virtualKeyboardRequested(fieldName, length, isPassword);
}

void ApplicationWindowContext::onVirtualKeyboardInputFinished(holvex::fundamentals::Optional<std::string> value)
{
    emit virtualKeyboardInputFinished(value ? QVariant(QString::fromStdString(*value)) : QVariant());
}

} // namespace orv::launcher_frontend
