#include "launcher/frontend/BrowserWindow.h"

#include "launcher/frontend/FrontendOrigins.h"
#include "launcher/frontend/WebChannelBootstrap.h"
#include "launcher/frontend/WebEnginePage.h"
#include "launcher/frontend/WebEngineView.h"
#include "launcher/frontend/WindowDragger.h"
#include "launcher/frontend/WindowGeometry.h"

#include <QMainWindow>
#include <QMouseEvent>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <utility>

namespace orv::launcher_ui {

BrowserWindow::BrowserWindow(QMainWindow* window, const QSize& size, const QUrl& url,
                             QWebEngineUrlRequestInterceptor* interceptor,
                             const frontend_contexts::ContextRegistrations& contexts, const std::string& userAgent,
                             const QString& storagePath, QObject* parent)
    : QObject(parent), webChannel_(new QWebChannel(this)), mainWindow_(window),
      webView_(new internals::WebEngineView(interceptor, userAgent, storagePath, window)),
      geometry_(new internals::WindowGeometry(
          window, [view = webView_] { return view->zoomFactor(); },
          [view = webView_](double zoomFactor) { view->setZoomFactor(zoomFactor); }, this))
{
    connect(webView_, &QWebEngineView::loadStarted, this, &BrowserWindow::onViewLoadStarted);
    connect(webView_, &QWebEngineView::loadFinished, this, &BrowserWindow::onViewLoadFinished);
    connect(webView_->webEnginePage(), &internals::WebEnginePage::mainFrameNavigationAccepted, this,
            &BrowserWindow::onMainFrameNavigationAccepted);
    connect(webView_->webEnginePage(), &internals::WebEnginePage::mainFrameNavigationRefused, this,
            &BrowserWindow::onMainFrameNavigationRefused);
    internals::WindowDragger* dragger = &geometry_->dragger();
    connect(webView_, &internals::WebEngineView::mouseMove, dragger, &internals::WindowDragger::onMouseMove);
    connect(webView_, &internals::WebEngineView::mousePress, dragger, &internals::WindowDragger::onMousePress);
    connect(webView_, &internals::WebEngineView::mouseRelease, dragger, &internals::WindowDragger::onMouseRelease);
    webView_->webEnginePage()->setFrontendOrigins(internals::FrontendOrigins::fromConfiguration(url));

    setUpWebChannel(contexts);

    mainWindow_->setCentralWidget(webView_);
    webView_->resize(size);

    QTimer::singleShot(0, this, [this, url] {
        webView_->show();
        webView_->load(url);
    });
}

BrowserWindow::~BrowserWindow() = default;

const internals::WindowDragger& BrowserWindow::windowDragger() const
{
    return geometry_->dragger();
}

void BrowserWindow::restartResizeTimer()
{
    geometry_->restartResizeTimer();
}

void BrowserWindow::addDraggableRegion(QRect region)
{
    geometry_->addDraggableRegion(region);
}

void BrowserWindow::addNonDraggableRegion(QRect region)
{
    geometry_->addNonDraggableRegion(region);
}

void BrowserWindow::clearAllRegions()
{
    geometry_->clearAllRegions();
}

void BrowserWindow::onWindowScaled(QSize newSize, double newScalingFactor, bool shouldCenter)
{
    geometry_->onWindowScaled(newSize, newScalingFactor, shouldCenter);
}

void BrowserWindow::onMouseMoveWhileDragging(QPoint dragStartPosition, QPoint newGlobalMousePosition)
{
    geometry_->onMouseMoveWhileDragging(dragStartPosition, newGlobalMousePosition);
}

void BrowserWindow::onResizeFinished()
{
    geometry_->onResizeFinished();
}

void BrowserWindow::setUpWebChannel(const frontend_contexts::ContextRegistrations& contexts)
{
    const QString bootstrap = internals::webChannelBootstrap(QString::fromLatin1(internals::webChannelLibraryPath),
                                                             contexts);
    QWebEnginePage* page = webView_->page();
    page->setWebChannel(webChannel_);
    for (const auto& [channelName, registration] : contexts) {
        webChannel_->registerObject(channelName, registration.contextObject);
    }
    QWebEngineScript script;
    script.setSourceCode(bootstrap);
    script.setName(QStringLiteral("qwebchannel.js"));
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);
}

// A refused navigation (a link, a page elsewhere) still makes the view announce a load and end it
// as failed. The owner must not take that for the frontend failing, so only loads the page
// accepted are passed on, and a refused one is dropped whole.
void BrowserWindow::onMainFrameNavigationAccepted()
{
    switch (loadState_) {
    case LoadState::idle:
        verdict_ = Verdict::accepted;
        break;
    case LoadState::starting:
        loadState_ = LoadState::announced;
        emit loadStarted();
        break;
    default:
        // A redirect of the load under way, within the frontend.
        break;
    }
}

void BrowserWindow::onMainFrameNavigationRefused()
{
    switch (loadState_) {
    case LoadState::idle:
        verdict_ = Verdict::refused;
        break;
    case LoadState::starting:
        loadState_ = LoadState::refused;
        break;
    case LoadState::announced:
        loadState_ = LoadState::redirectRefused;
        break;
    default:
        break;
    }
}

void BrowserWindow::onViewLoadStarted()
{
    if (loadState_ != LoadState::idle) {
        return;
    }
    switch (std::exchange(verdict_, Verdict::none)) {
    case Verdict::accepted:
        loadState_ = LoadState::announced;
        emit loadStarted();
        break;
    case Verdict::refused:
        loadState_ = LoadState::refused;
        break;
    case Verdict::none:
        loadState_ = LoadState::starting;
        break;
    }
}

void BrowserWindow::onViewLoadFinished(bool success)
{
    switch (std::exchange(loadState_, LoadState::idle)) {
    case LoadState::refused:
        return;
    case LoadState::redirectRefused:
        // The view still shows the page it showed before, which had loaded: the started load ends,
        // and not as a failure of the frontend.
        emit loadFinished(true);
        return;
    case LoadState::idle:
    case LoadState::starting:
        emit loadStarted();
        break;
    case LoadState::announced:
        break;
    }
    emit loadFinished(success);
}

} // namespace orv::launcher_ui
