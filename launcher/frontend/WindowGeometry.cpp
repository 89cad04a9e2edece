/*
 * Connects the main window, the web view's zoom factor and the dragger. A scaling announcement
 * sets the zoom and reaches the dragger at once; an ordinary resize only restarts a timer, whose
 * timeout reads the window size and the zoom back and passes both on. In the other direction, each
 * move the dragger reports during a drag moves the window.
 */
#include "launcher/frontend/WindowGeometry.h"

#include "launcher/frontend/GeometryText.h"
#include "logging/LogTemplate.h"

#include <QMainWindow>

#include <utility>

namespace orv::launcher_ui::internals {

namespace logging = holvex::logging;

WindowGeometry::WindowGeometry(QMainWindow* window, ZoomFactorReader zoomFactor, ZoomFactorWriter setZoomFactor,
                               QObject* parent, std::chrono::milliseconds settleDelay)
    : QObject(parent), window_(window), zoomFactor_(std::move(zoomFactor)), setZoomFactor_(std::move(setZoomFactor)),
      settleDelay_(settleDelay), resizeTimer_(new QTimer(this)), dragger_(new WindowDragger(window->size(), this))
{
    resizeTimer_->setSingleShot(true);
    connect(resizeTimer_, &QTimer::timeout, this, &WindowGeometry::onResizeFinished);
    connect(dragger_, &WindowDragger::mouseMoveWhileDragging, this, &WindowGeometry::onMouseMoveWhileDragging);
}

void WindowGeometry::restartResizeTimer()
{
    // Starting a running QTimer again begins its wait anew, so a burst of resizes ends in one
    // timeout.
    resizeTimer_->start(settleDelay_);
}

void WindowGeometry::addDraggableRegion(QRect region)
{
    logging::logDebug("Added draggable region at {} of size {}.", pointText(region.topLeft()), region.size());
    dragger_->addDraggableRegion(region);
}

void WindowGeometry::addNonDraggableRegion(QRect region)
{
    logging::logDebug("Added non-draggable region at {} of size {}.", pointText(region.topLeft()), region.size());
    dragger_->addNonDraggableRegion(region);
}

void WindowGeometry::clearAllRegions()
{
    dragger_->clearAllRegions();
}

void WindowGeometry::onWindowScaled(QSize newSize, double newScalingFactor, bool)
{
    logging::logDebug("Setting zoom factor to {}.", newScalingFactor);
    setZoomFactor_(newScalingFactor);
    // The announced size is used rather than window_->size(), so the result does not depend on
    // whether the window has already been resized.
    dragger_->onWindowSizeChanged(newSize, newScalingFactor);
}

// A press at (30, 10) followed by a move to the global position (530, 310) puts the window at
// (500, 300).
void WindowGeometry::onMouseMoveWhileDragging(QPoint dragStartPosition, QPoint newGlobalMousePosition)
{
    // The view fills the frameless window, so the drag start is a window position too.
    window_->move(newGlobalMousePosition - dragStartPosition);
}

void WindowGeometry::onResizeFinished()
{
    const QSize size = window_->size();
    const double zoomFactor = zoomFactor_();
    logging::logTrace("Resize finished. New size: {}. New zoom factor: {}.", size, zoomFactor);
    dragger_->onWindowSizeChanged(size, zoomFactor);
}

} // namespace orv::launcher_ui::internals
