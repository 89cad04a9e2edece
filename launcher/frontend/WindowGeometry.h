#pragma once
// The browser window's hold on the frameless main window, kept free of the web engine: the drag
// regions the page asks for, window moves while dragging, the zoom that scaling sets and the timer
// that notices when a burst of resizes has settled. The browser window owns one and reaches the
// web view's zoom factor through the two functions it passes in.

#include "launcher/frontend/WindowDragger.h"

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QTimer>

#include <chrono>
#include <functional>

class QMainWindow;

namespace orv::launcher_ui::internals {

class WindowGeometry : public QObject {
    Q_OBJECT

public:
    using ZoomFactorReader = std::function<double()>;
    using ZoomFactorWriter = std::function<void(double)>;

    /// How long the main window's size must stay still before the dragger hears of it.
    static constexpr std::chrono::milliseconds resizeSettleDelay{200};

    /// The main window is not owned. The dragger starts with the main window's current size.
    WindowGeometry(QMainWindow* window, ZoomFactorReader zoomFactor, ZoomFactorWriter setZoomFactor,
                   QObject* parent, std::chrono::milliseconds settleDelay = resizeSettleDelay);

    WindowDragger& dragger() { return *dragger_; }
    /// Single-shot, with no interval of its own; its timeout runs onResizeFinished.
    QTimer& resizeTimer() { return *resizeTimer_; }
    /// What the main window does at each of its resize events.
    void restartResizeTimer();

public slots:
    void addDraggableRegion(QRect region);
    void addNonDraggableRegion(QRect region);
    void clearAllRegions();
    /// shouldCenter is for the main window, which hears the same announcement.
    void onWindowScaled(QSize newSize, double newScalingFactor, bool shouldCenter);
    /// Keeps the grabbed point of the window under the cursor.
    void onMouseMoveWhileDragging(QPoint dragStartPosition, QPoint newGlobalMousePosition);
    void onResizeFinished();

private:
    QMainWindow* window_;
    ZoomFactorReader zoomFactor_;
    ZoomFactorWriter setZoomFactor_;
    std::chrono::milliseconds settleDelay_;
    QTimer* resizeTimer_;
    WindowDragger* dragger_;
};

} // namespace orv::launcher_ui::internals
