#include "launcher/frontend/WindowDragger.h"

#include "launcher/frontend/GeometryText.h"
#include "logging/LogTemplate.h"

#include <QMouseEvent>
#include <QStateMachine>
#include <QTimer>
#include <QTransform>

#include <algorithm>
#include <utility>

namespace orv::launcher_ui::internals {

namespace logging = holvex::logging;

MouseEvent::MouseEvent(const QPoint& localPosition, const QPoint& globalPosition, Qt::MouseButton button,
                       QEvent::Type mouseEventType)
    : QEvent(eventType), localPosition_(localPosition), globalPosition_(globalPosition), button_(button),
      mouseEventType_(mouseEventType)
{
}

MouseTransition::MouseTransition(QEvent::Type mouseEventType, Qt::MouseButton button, QState* source)
    : QAbstractTransition(source), mouseEventType_(mouseEventType), button_(button)
{
}

bool MouseTransition::eventTest(QEvent* event)
{
    if (event->type() != MouseEvent::eventType) {
        return false;
    }
    const auto* mouseEvent = static_cast<const MouseEvent*>(event);
    return mouseEvent->mouseEventType() == mouseEventType_ && mouseEvent->button() == button_;
}

void MouseTransition::onTransition(QEvent*) {}

MouseInRegionTransition::MouseInRegionTransition(QEvent::Type mouseEventType, Qt::MouseButton button,
                                                 QList<QRect> draggableRegions, QList<QRect> nonDraggableRegions,
                                                 QState* source)
    : MouseTransition(mouseEventType, button, source), draggableRegions_(std::move(draggableRegions)),
      nonDraggableRegions_(std::move(nonDraggableRegions))
{
}

bool MouseInRegionTransition::eventTest(QEvent* event)
{
    if (!MouseTransition::eventTest(event)) {
        return false;
    }
    const QPoint position = static_cast<const MouseEvent*>(event)->localPosition();
    const auto contains = [&position](const QRect& region) { return region.contains(position); };
    return std::none_of(nonDraggableRegions_.cbegin(), nonDraggableRegions_.cend(), contains)
           && std::any_of(draggableRegions_.cbegin(), draggableRegions_.cend(), contains);
}

DraggingState::DraggingState(QState* parent) : QState(parent), dragStartPosition_(0, 0) {}

void DraggingState::onEntry(QEvent* event)
{
    if (event == nullptr || event->type() != MouseEvent::eventType) {
        logging::logDebug("Unknown event type for DraggingState::onEntry: {}.",
                          event == nullptr ? 0 : static_cast<int>(event->type()));
        return;
    }
    const auto* mouseEvent = static_cast<const MouseEvent*>(event);
    switch (mouseEvent->mouseEventType()) {
    case QEvent::MouseButtonPress:
        dragStartPosition_ = mouseEvent->localPosition();
        logging::logTrace("Drag started: {}.", pointText(dragStartPosition_));
        break;
    case QEvent::MouseMove: emit mouseMoveWhileDragging(dragStartPosition_, mouseEvent->globalPosition()); break;
    default: break;
    }
}

QRect scaledRegion(const QRect& region, double scaleFactor)
{
    // For a pure scale QTransform rounds the left, top, width and height each to the nearest
    // integer, and leaves the rectangle alone at exactly 1.
    return QTransform::fromScale(scaleFactor, scaleFactor).mapRect(region);
}

WindowDragger::WindowDragger(const QSize& windowSize, QObject* parent) : QObject(parent), windowSize_(windowSize)
{
    buildStateMachine();
}

void WindowDragger::addDraggableRegion(QRect region)
{
    addRegion(draggableRegions_, region);
}

void WindowDragger::addNonDraggableRegion(QRect region)
{
    addRegion(nonDraggableRegions_, region);
}

void WindowDragger::addRegion(QList<QRect>& regions, const QRect& region)
{
    if (regions.size() >= maximumRegions) {
        if (!refusedRegionLogged_) {
            refusedRegionLogged_ = true;
            logging::logWarning("The page has marked {} regions of one kind; further ones are not added.",
                                maximumRegions);
        }
        return;
    }
    regions.append(region);
    scheduleRebuild();
}

void WindowDragger::clearAllRegions()
{
    draggableRegions_.clear();
    nonDraggableRegions_.clear();
    refusedRegionLogged_ = false;
    scheduleRebuild();
}

void WindowDragger::onMouseMove(QMouseEvent* event)
{
    post(event->pos(), event->globalPos(), Qt::NoButton, QEvent::MouseMove);
}

void WindowDragger::onMousePress(QMouseEvent* event)
{
    post(event->pos(), event->globalPos(), event->button(), QEvent::MouseButtonPress);
}

void WindowDragger::onMouseRelease(QMouseEvent* event)
{
    post(event->pos(), event->globalPos(), event->button(), QEvent::MouseButtonRelease);
}

void WindowDragger::onWindowSizeChanged(QSize newSize, double scaleFactor)
{
    windowSize_ = newSize;
    scaleFactor_ = scaleFactor;
    scheduleRebuild();
}

void WindowDragger::post(const QPoint& localPosition, const QPoint& globalPosition, Qt::MouseButton button,
                         QEvent::Type mouseEventType)
{
    // Posted, not sent: the machine handles it on a later pass of the event loop, after the page
    // has had the Qt event.
    auto event = std::make_unique<MouseEvent>(localPosition, globalPosition, button, mouseEventType);
    // The regions a page marked before this event apply to it.
    buildPendingStateMachine();
    if (stateMachine_->isRunning()) {
        stateMachine_->postEvent(event.release());
    } else {
        // A machine starts on the event loop's next pass and discards what was posted before.
        pendingEvents_.push_back(std::move(event));
    }
}

void WindowDragger::postPendingEvents()
{
    std::vector<std::unique_ptr<MouseEvent>> events = std::move(pendingEvents_);
    pendingEvents_.clear();
    for (std::unique_ptr<MouseEvent>& event : events) {
        stateMachine_->postEvent(event.release());
    }
}

void WindowDragger::rebuildStateMachine()
{
    // A fresh machine starts idle, which ends any drag in progress. The old one may be inside its
    // own event processing (a slot connected to its signal), so it goes later.
    stateMachine_->stop();
    // A machine that has not started yet still starts before it goes: it must not flush the
    // events meant for its successor.
    disconnect(stateMachine_, nullptr, this, nullptr);
    stateMachine_->deleteLater();
    pendingEvents_.clear();
    buildStateMachine();
}

void WindowDragger::scheduleRebuild()
{
    // A page marks its regions in bursts: one machine is built for the whole burst, on the event
    // loop's next pass or before the next mouse event, whichever comes first.
    if (rebuildPending_) {
        return;
    }
    rebuildPending_ = true;
    // The running machine would go on using the old regions; it stops now, so a drag ends here.
    stateMachine_->stop();
    QTimer::singleShot(0, this, &WindowDragger::buildPendingStateMachine);
}

void WindowDragger::buildPendingStateMachine()
{
    if (!rebuildPending_) {
        return;
    }
    rebuildPending_ = false;
    rebuildStateMachine();
}

void WindowDragger::buildStateMachine()
{
    stateMachine_ = new QStateMachine(this);

    auto* idle = new QState();
    auto* dragging = new DraggingState();

    QList<QRect> nonDraggable;
    for (const QRect& region : std::as_const(nonDraggableRegions_)) {
        nonDraggable.append(scaledRegion(region, scaleFactor_));
    }
    QList<QRect> draggable;
    for (const QRect& region : std::as_const(draggableRegions_)) {
        draggable.append(scaledRegion(region, scaleFactor_));
    }

    auto* press = new MouseInRegionTransition(QEvent::MouseButtonPress, Qt::LeftButton, std::move(draggable),
                                              std::move(nonDraggable), idle);
    press->setTargetState(dragging);
    auto* release = new MouseTransition(QEvent::MouseButtonRelease, Qt::LeftButton, dragging);
    release->setTargetState(idle);
    auto* move = new MouseTransition(QEvent::MouseMove, Qt::NoButton, dragging);
    move->setTargetState(dragging);

    connect(dragging, &DraggingState::mouseMoveWhileDragging, this, &WindowDragger::mouseMoveWhileDragging);

    stateMachine_->addState(idle);
    stateMachine_->addState(dragging);
    stateMachine_->setInitialState(idle);
    connect(stateMachine_, &QStateMachine::started, this, &WindowDragger::postPendingEvents);
    stateMachine_->start();
}

} // namespace orv::launcher_ui::internals
