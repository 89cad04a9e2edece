#include "launcher/frontend/WebEngineView.h"

#include "launcher/frontend/WebEnginePage.h"

#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <QPointer>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include <iterator>

namespace orv::launcher_ui::internals {

QByteArray launcherEngineFlags(const QByteArray& flags, const QList<QUrl>& isolatedOrigins)
{
    QList<QByteArray> words = flags.split(' ');
    words.removeAll(QByteArray());
    words.removeAll(QByteArrayLiteral("--site-per-process"));
    // The engine takes the last of a repeated switch: what it holds joins the launcher's list.
    const auto joinLast = [&words](const QByteArray& prefix, const QList<QByteArray>& items, char separator) {
        QByteArray joined;
        for (auto word = words.rbegin(); word != words.rend(); ++word) {
            if (word->startsWith(prefix)) {
                joined = word->mid(prefix.size());
                words.erase(std::next(word).base());
                break;
            }
        }
        QList<QByteArray> present = joined.split(separator);
        present.removeAll(QByteArray());
        for (const QByteArray& item : items) {
            if (!present.contains(item)) {
                present.append(item);
            }
        }
        if (!present.isEmpty()) {
            words.append(prefix + present.join(separator));
        }
    };
    joinLast(QByteArrayLiteral("--disable-blink-features="), {QByteArrayLiteral("SharedWorker")}, ',');
    QList<QByteArray> origins;
    for (const QUrl& origin : isolatedOrigins) {
        origins.append(origin.toString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toUtf8());
    }
    joinLast(QByteArrayLiteral("--isolate-origins="), origins, ',');
    return words.join(' ');
}

namespace {

// Said before the first page starts the engine, which reads its switches then.
WebEnginePage* pageOfTheLaunchersEngine(QWebEngineUrlRequestInterceptor* interceptor, QWidget* view)
{
    static const QList<QUrl> isolatedOrigins = [] {
        QList<QUrl> origins = FrontendOrigins::makerOrigins();
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", launcherEngineFlags(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"), origins));
        return origins;
    }();
    auto* page = new WebEnginePage(view, interceptor);
    page->requestGuard()->setIsolatedOrigins(isolatedOrigins);
    return page;
}

} // namespace

WebEngineView::WebEngineView(QWebEngineUrlRequestInterceptor* interceptor, const std::string& userAgent,
                             const QString& storagePath, QWidget* parent)
    : QWebEngineView(parent), interceptor_(interceptor), page_(pageOfTheLaunchersEngine(interceptor, this))
{
    usePage(page_);
    setContextMenuPolicy(Qt::NoContextMenu);
    // The page is rendered into a child widget of the view: its events reach the view only here.
    QApplication::instance()->installEventFilter(this);

    QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    profile->setHttpUserAgent(QString::fromStdString(userAgent));
    profile->setCachePath(QDir::cleanPath(storagePath + QDir::separator() + QStringLiteral("cache")));
    profile->setPersistentStoragePath(QDir::cleanPath(storagePath + QDir::separator() + QStringLiteral("persistent")));
}

WebEnginePage* WebEngineView::replacePage()
{
    QPointer<WebEnginePage> old = page_;
    page_ = pageOfTheLaunchersEngine(interceptor_, this);
    page_->setFrontendOrigins(old->frontendOrigins());
    page_->setZoomFactor(old->zoomFactor());
    page_->setBackgroundColor(old->backgroundColor());
    usePage(page_);
    if (old != nullptr) {
        old->deleteLater();
    }
    return page_;
}

void WebEngineView::usePage(WebEnginePage* page)
{
    setPage(page);
    // On the profile, not the page: the windows a script opens have no page of ours, and their
    // requests, like those of every worker, must meet the same guard. It runs on the main thread,
    // briefly; the engine's older interceptor, run on its IO thread, would have the main thread wait
    // for that thread at every request instead.
    QWebEngineProfile::defaultProfile()->setUrlRequestInterceptor(page->requestGuard());

    QWebEngineSettings* webSettings = page->settings();
    webSettings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    webSettings->setAttribute(QWebEngineSettings::Accelerated2dCanvasEnabled, true);
    webSettings->setAttribute(QWebEngineSettings::WebGLEnabled, true);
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
