#pragma once
// Helpers of the frontend tests: letting the event loop run posted work, and Qt mouse events.

#include <QCoreApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <ostream>

// Readable values in failure messages.
inline void PrintTo(const QPoint& point, std::ostream* out)
{
    *out << '(' << point.x() << ", " << point.y() << ')';
}
inline void PrintTo(const QSize& size, std::ostream* out)
{
    *out << '(' << size.width() << " x " << size.height() << ')';
}
inline void PrintTo(const QRect& rect, std::ostream* out)
{
    *out << '(' << rect.x() << ", " << rect.y() << ", " << rect.width() << " x " << rect.height() << ')';
}

namespace frontend_test_support {

/// Runs posted events (the state machines' queued work and deferred deletions) until none is left.
inline void settle()
{
    for (int pass = 0; pass < 5; ++pass) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

inline QMouseEvent mouseEvent(QEvent::Type type, QPoint local, QPoint global, Qt::MouseButton button)
{
    const Qt::MouseButtons held = type == QEvent::MouseButtonPress ? Qt::MouseButtons(button) : Qt::NoButton;
    return QMouseEvent(type, local, local, global, button, held, Qt::NoModifier);
}

} // namespace frontend_test_support
