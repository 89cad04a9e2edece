#pragma once
// Moving the frameless main window by the regions of the page that the page marks as draggable.
//
// The web view's mouse events are copied into events of our own and posted to a small state
// machine: a left press inside a draggable region and outside every non-draggable region starts a
// drag, each move while dragging reports where the window must go, a left release ends the drag.
// The Qt mouse events themselves are never consumed, so the page still sees every click.

#include <QAbstractTransition>
#include <QEvent>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QState>

#include <memory>
#include <vector>

class QMouseEvent;
class QStateMachine;

namespace orv::launcher_ui::internals {

/// A copy of a Qt mouse event, posted to the dragger's state machine (which owns it).
class MouseEvent : public QEvent {
public:
    static constexpr QEvent::Type eventType = static_cast<QEvent::Type>(QEvent::User + 1);

    MouseEvent(const QPoint& localPosition, const QPoint& globalPosition, Qt::MouseButton button,
               QEvent::Type mouseEventType);

    /// In pixels of the widget that received the Qt event.
    QPoint localPosition() const { return localPosition_; }
    QPoint globalPosition() const { return globalPosition_; }
    /// Qt::NoButton for moves.
    Qt::MouseButton button() const { return button_; }
    /// QEvent::MouseButtonPress, QEvent::MouseButtonRelease or QEvent::MouseMove.
    QEvent::Type mouseEventType() const { return mouseEventType_; }

private:
    QPoint localPosition_;
    QPoint globalPosition_;
    Qt::MouseButton button_;
    QEvent::Type mouseEventType_;
};

/// Fires on a MouseEvent of one mouse event type and one button.
class MouseTransition : public QAbstractTransition {
public:
    MouseTransition(QEvent::Type mouseEventType, Qt::MouseButton button, QState* source = nullptr);

protected:
    bool eventTest(QEvent* event) override;
    void onTransition(QEvent* event) override;

private:
    QEvent::Type mouseEventType_;
    Qt::MouseButton button_;
};

/// A MouseTransition that fires only inside a draggable region and outside every non-draggable
/// one (edges included). The regions are in widget pixels.
class MouseInRegionTransition : public MouseTransition {
public:
    MouseInRegionTransition(QEvent::Type mouseEventType, Qt::MouseButton button, QList<QRect> draggableRegions,
                            QList<QRect> nonDraggableRegions, QState* source = nullptr);

protected:
    bool eventTest(QEvent* event) override;

private:
    QList<QRect> draggableRegions_;
    QList<QRect> nonDraggableRegions_;
};

/// The state while the left button holds the window. Entered by the press that starts the drag
/// and re-entered by every move.
class DraggingState : public QState {
    Q_OBJECT

public:
    explicit DraggingState(QState* parent = nullptr);

signals:
    void mouseMoveWhileDragging(const QPoint& dragStartPosition, const QPoint& newGlobalMousePosition);

protected:
    void onEntry(QEvent* event) override;

private:
    QPoint dragStartPosition_;
};

class WindowDragger : public QObject {
    Q_OBJECT

public:
    /// How many regions of each kind a page may mark; further ones are dropped (logged once until
    /// the regions are cleared).
    static constexpr int maximumRegions = 512;

    /// Until the first size update the page is taken to be unscaled (factor 1).
    WindowDragger(const QSize& windowSize, QObject* parent);

    /// The regions in page coordinates, unscaled, in the order they were added.
    const QList<QRect>& draggableRegions() const { return draggableRegions_; }
    const QList<QRect>& nonDraggableRegions() const { return nonDraggableRegions_; }
    QSize windowSize() const { return windowSize_; }
    double scaleFactor() const { return scaleFactor_; }

signals:
    /// The window's top-left corner belongs at newGlobalMousePosition - dragStartPosition.
    void mouseMoveWhileDragging(QPoint dragStartPosition, QPoint newGlobalMousePosition);

public slots:
    // Every change of the regions or the size ends a drag in progress: the machine is rebuilt
    // once per burst of changes.
    void addDraggableRegion(QRect region);
    void addNonDraggableRegion(QRect region);
    void clearAllRegions();
    void onMouseMove(QMouseEvent* event);
    void onMousePress(QMouseEvent* event);
    void onMouseRelease(QMouseEvent* event);
    void onWindowSizeChanged(QSize newSize, double scaleFactor);

private:
    void addRegion(QList<QRect>& regions, const QRect& region);
    void scheduleRebuild();
    void buildPendingStateMachine();
    void rebuildStateMachine();
    void buildStateMachine();
    void post(const QPoint& localPosition, const QPoint& globalPosition, Qt::MouseButton button,
              QEvent::Type mouseEventType);
    void postPendingEvents();

    QStateMachine* stateMachine_ = nullptr;
    // Events for a machine that has not started yet: it would drop them.
    std::vector<std::unique_ptr<MouseEvent>> pendingEvents_;
    QSize windowSize_;
    double scaleFactor_ = 1.0;
    QList<QRect> draggableRegions_;
    QList<QRect> nonDraggableRegions_;
    bool rebuildPending_ = false;
    bool refusedRegionLogged_ = false;
};

/// The region in widget pixels for a page zoomed by the factor: left, top, width and height each
/// multiplied and rounded to the nearest integer.
QRect scaledRegion(const QRect& region, double scaleFactor);

} // namespace orv::launcher_ui::internals
