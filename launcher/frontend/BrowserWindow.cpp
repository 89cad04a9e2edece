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
// as failed. The owner must not take that for the frontend failing, so a load is announced only
// once the page has accepted it, and the failure of a refused one is dropped.
void BrowserWindow::onViewLoadStarted()
{
    if (loadState_ == LoadState::idle) {
        loadState_ = LoadState::starting;
    }
}

void BrowserWindow::onMainFrameNavigationAccepted()
{
    if (loadState_ == LoadState::starting) {
        loadState_ = LoadState::announced;
        emit loadStarted();
    }
}

void BrowserWindow::onMainFrameNavigationRefused()
{
    ++refusedLoads_;
    if (loadState_ == LoadState::starting) {
        loadState_ = LoadState::idle;
    }
}

void BrowserWindow::onViewLoadFinished(bool success)
{
    if (!success && refusedLoads_ > 0) {
        --refusedLoads_;
        if (loadState_ == LoadState::starting) {
            loadState_ = LoadState::idle;
        }
        return;
    }
    // A load the page was never asked about (within the same document) is still a load.
    if (loadState_ != LoadState::announced) {
        emit loadStarted();
    }
    loadState_ = LoadState::idle;
    emit loadFinished(success);
}

} // namespace orv::launcher_ui
