#include "launcher/frontend/ApplicationWindowContext.h"

#include "launcher/frontend/GeometryText.h"
#include "logging/LogTemplate.h"
#include "logging/QtFormatters.h"

#include <QtGlobal>

namespace orv::launcher_frontend {

namespace {

/// The page's numbers held to what a window can be, so that no edge sum overflows.
int pageCoordinate(int value, int smallest)
{
    return qBound(smallest, value, ApplicationWindowContext::largestPageExtent);
}

/// The region held inside the largest page; a change is logged.
QRect pageRegion(int x, int y, int width, int height)
{
    const QRect region(pageCoordinate(x, 0), pageCoordinate(y, 0), pageCoordinate(width, 0),
                       pageCoordinate(height, 0));
    if (region.x() != x || region.y() != y || region.width() != width || region.height() != height) {
        holvex::logging::logWarning("The page's region at ({}, {}) of size ({} x {}) was held to {} of size {}.", x, y,
                                    width, height, launcher_ui::pointText(region.topLeft()),
                                    region.size());
    }
    return region;
}

} // namespace

ApplicationWindowContext::ApplicationWindowContext(QObject* parent) : FrontendContext(parent) {}

frontend_contexts::ContextRegistration ApplicationWindowContext::registration()
{
    return {QStringLiteral("applicationWindow"), this, {}};
}

void ApplicationWindowContext::addDraggableRegion(int x, int y, int width, int height)
{
    emit addingDraggableRegionRequested(pageRegion(x, y, width, height));
}

void ApplicationWindowContext::addNonDraggableRegion(int x, int y, int width, int height)
{
    emit addingNonDraggableRegionRequested(pageRegion(x, y, width, height));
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
    const QSize size(pageCoordinate(width, 1), pageCoordinate(height, 1));
    if (size.width() != width || size.height() != height) {
        holvex::logging::logWarning("The page's window size ({} x {}) was held to {}.", width, height,
                                    size);
    }
    emit resizeWindow(size);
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
