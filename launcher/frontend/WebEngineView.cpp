#include "launcher/frontend/WebEngineView.h"

#include "launcher/frontend/WebEnginePage.h"

#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

namespace orv::launcher_ui::internals {

WebEngineView::WebEngineView(QWebEngineUrlRequestInterceptor* interceptor, const std::string& userAgent,
                             const QString& storagePath, QWidget* parent)
    : QWebEngineView(parent), interceptor_(interceptor), page_(new WebEnginePage(this))
{
    setPage(page_);
    setContextMenuPolicy(Qt::NoContextMenu);
    // The page is rendered into a child widget of the view: its events reach the view only here.
    QApplication::instance()->installEventFilter(this);

    QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    profile->setUrlRequestInterceptor(interceptor_);
    profile->setHttpUserAgent(QString::fromStdString(userAgent));
    profile->setCachePath(QDir::cleanPath(storagePath + QDir::separator() + QStringLiteral("cache")));
    profile->setPersistentStoragePath(QDir::cleanPath(storagePath + QDir::separator() + QStringLiteral("persistent")));

    QWebEngineSettings* webSettings = settings();
    webSettings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    webSettings->setAttribute(QWebEngineSettings::Accelerated2dCanvasEnabled, true);
    webSettings->setAttribute(QWebEngineSettings::WebGLEnabled, true);
    // The engine would hand an address of a scheme it does not know to the desktop's opener.
    webSettings->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
}

bool WebEngineView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched->parent() != this) {
        return false;
    }
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        mousePressEvent(static_cast<QMouseEvent*>(event));
        return false;
    case QEvent::MouseButtonRelease:
        mouseReleaseEvent(static_cast<QMouseEvent*>(event));
        return false;
    case QEvent::MouseMove:
        mouseMoveEvent(static_cast<QMouseEvent*>(event));
        return false;
    case QEvent::Wheel:
        // Ctrl and the wheel would zoom the page away from the scale the window scaler chose.
        return QGuiApplication::keyboardModifiers().testFlag(Qt::ControlModifier);
    default:
        return false;
    }
}

void WebEngineView::mousePressEvent(QMouseEvent* event)
{
    emit mousePress(event);
}

void WebEngineView::mouseReleaseEvent(QMouseEvent* event)
{
    emit mouseRelease(event);
}

void WebEngineView::mouseMoveEvent(QMouseEvent* event)
{
    emit mouseMove(event);
}

} // namespace orv::launcher_ui::internals
