#include "launcher/frontend/BrowserWindow.h"

#include "launcher/frontend/AuthenticationContext.h"
#include "launcher/frontend/SignInBridge.h"
#include "launcher/frontend/WebChannelBootstrap.h"
#include "launcher/frontend/WebEnginePage.h"
#include "launcher/frontend/WebEngineView.h"
#include "launcher/frontend/WindowDragger.h"
#include "launcher/frontend/WindowGeometry.h"
#include "launcher/origins/FrontendOrigins.h"
#include "logging/LogTemplate.h"
#include "logging/QtFormatters.h"

#include <QMainWindow>
#include <QMouseEvent>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <utility>

namespace orv::launcher_ui {

namespace {

constexpr const char* bootstrapScriptName = "qwebchannel.js";

// The window whose bootstrap the profile holds: the engine's profile is the process's one.
const BrowserWindow* bootstrapOwner = nullptr;

void removeBootstrap(QWebEngineProfile& profile)
{
    QWebEngineScriptCollection* scripts = profile.scripts();
    for (const QWebEngineScript& script : scripts->findScripts(QString::fromLatin1(bootstrapScriptName))) {
        scripts->remove(script);
    }
}

} // namespace

BrowserWindow::BrowserWindow(QMainWindow* window, const QSize& size, const QUrl& url,
                             QWebEngineUrlRequestInterceptor* interceptor,
                             const frontend_contexts::ContextRegistrations& contexts, const std::string& userAgent,
                             const QString& storagePath, QObject* parent)
    : QObject(parent), webChannel_(new QWebChannel(this)), signInChannel_(new QWebChannel(this)),
      closedChannel_(new QWebChannel(this)), mainWindow_(window), frontendPage_(url),
      webView_(new internals::WebEngineView(interceptor, userAgent, storagePath, window)),
      geometry_(new internals::WindowGeometry(
          window, [view = webView_] { return view->zoomFactor(); },
          [view = webView_](double zoomFactor) { view->setZoomFactor(zoomFactor); }, this))
{
    connect(webView_, &QWebEngineView::loadStarted, this, &BrowserWindow::onViewLoadStarted);
    connect(webView_, &QWebEngineView::loadFinished, this, &BrowserWindow::onViewLoadFinished);
    connectPage();
    internals::WindowDragger* dragger = &geometry_->dragger();
    connect(webView_, &internals::WebEngineView::mouseMove, dragger, &internals::WindowDragger::onMouseMove);
    connect(webView_, &internals::WebEngineView::mousePress, dragger, &internals::WindowDragger::onMousePress);
    connect(webView_, &internals::WebEngineView::mouseRelease, dragger, &internals::WindowDragger::onMouseRelease);
    webView_->webEnginePage()->setFrontendOrigins(internals::FrontendOrigins::fromConfiguration(url));

    setUpWebChannel(contexts);
    // Nothing is shown yet: the first document gets what its address may reach.
    access_ = webView_->webEnginePage()->frontendOrigins().accessOf(url);
    webView_->page()->setWebChannel(channelFor(access_));

    mainWindow_->setCentralWidget(webView_);
    webView_->resize(size);

    QTimer::singleShot(0, this, [this, url] {
        webView_->show();
        webView_->webEnginePage()->loadForTheLauncher(url);
    });
}

BrowserWindow::~BrowserWindow()
{
    // The pages of the profile that outlive the window run no bootstrap of its.
    if (bootstrapOwner != this) {
        return;
    }
    bootstrapOwner = nullptr;
    if (profile_ != nullptr) {
        removeBootstrap(*profile_);
    }
}

void BrowserWindow::connectPage()
{
    internals::WebEnginePage* page = webView_->webEnginePage();
    connect(page, &internals::WebEnginePage::mainFrameNavigationAccepted, this,
            &BrowserWindow::onMainFrameNavigationAccepted);
    connect(page, &internals::WebEnginePage::mainFrameNavigationRefused, this,
            &BrowserWindow::onMainFrameNavigationRefused);
    connect(page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int) {
                onRenderProcessEnded(status != QWebEnginePage::NormalTerminationStatus);
            });
}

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

void BrowserWindow::setUpWebChannel(const frontend_contexts::ContextRegistrations& contexts)
{
    const QString bootstrap =
        internals::webChannelBootstrap(QString::fromLatin1(internals::webChannelLibraryPath), contexts);
    QWebEnginePage* page = webView_->page();
    for (const auto& [channelName, registration] : contexts) {
        webChannel_->registerObject(channelName, registration.contextObject);
        if (auto* authentication =
                qobject_cast<launcher_frontend::AuthenticationContext*>(registration.contextObject)) {
            signInChannel_->registerObject(channelName, new launcher_frontend::SignInBridge(*authentication, this));
        }
    }
    QWebEngineScript script;
    script.setSourceCode(bootstrap + internals::frameNavigationGuardScript());
    script.setName(QString::fromLatin1(bootstrapScriptName));
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setRunsOnSubFrames(false);
    // On the profile, not the page: the engine copies a page's scripts to every frame the page
    // makes, on the main thread, a remote page's hundred frames too (whose loads then delay the
    // channel's answers); a profile's it copies to each renderer once. Either way the script runs
    // in main frames only. The profile holds one bootstrap: this window's, while it lives.
    removeBootstrap(*page->profile());
    page->profile()->scripts()->insert(script);
    profile_ = page->profile();
    bootstrapOwner = this;
}

QWebChannel* BrowserWindow::currentChannel() const
{
    return webView_->page()->webChannel();
}

QWebChannel* BrowserWindow::channelFor(internals::PageAccess access) const
{
    switch (access) {
    case internals::PageAccess::frontend: return webChannel_;
    case internals::PageAccess::signIn: return signInChannel_;
    case internals::PageAccess::none: break;
    }
    return closedChannel_;
}

void BrowserWindow::grantAccess(internals::PageAccess access, bool reconnect)
{
    if (access == access_) {
        return;
    }
    const bool more = access > access_;
    access_ = access;
    webView_->page()->setWebChannel(channelFor(access));
    if (reconnect && more) {
        // The document connected at its creation, to a channel that offered it less.
        webView_->page()->runJavaScript(QStringLiteral("window.%1 && window.%1();")
                                            .arg(QString::fromLatin1(internals::webChannelReconnectFunction)),
                                        QWebEngineScript::MainWorld);
    }
}

bool BrowserWindow::refuseShownPage()
{
    // The engine does not ask about every main-frame document (about:blank among them).
    const QUrl shown = webView_->page()->url();
    const auto withoutQuery = [](const QUrl& url) { return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment); };
    if (shown.isEmpty() || webView_->webEnginePage()->mayShow(shown)
        || withoutQuery(shown) == withoutQuery(frontendPage_)) {
        return false;
    }
    holvex::logging::logWarning("Refused to show '{}' in the launcher's window.",
                                internals::FrontendOrigins::logText(shown));
    showFrontend();
    return true;
}

void BrowserWindow::showFrontend()
{
    grantAccess(internals::PageAccess::none, false);
    webView_->webEnginePage()->loadForTheLauncher(frontendPage_);
}

// A refused navigation (a link, a page elsewhere) still makes the view announce a load and end it
// as failed. The owner must not take that for the frontend failing, so only loads the page
// accepted are passed on, and a refused one is dropped whole.
void BrowserWindow::onMainFrameNavigationAccepted(const QUrl& url)
{
    // The document still shown must not reach what the next one may, nor the next one what this
    // one might, until it has loaded: until then the page reaches nothing.
    if (webView_->webEnginePage()->frontendOrigins().accessOf(url) != access_) {
        grantAccess(internals::PageAccess::none, false);
    }
    switch (loadState_) {
    case LoadState::idle: verdict_ = Verdict::accepted; break;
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
    case LoadState::idle: verdict_ = Verdict::refused; break;
    case LoadState::starting: loadState_ = LoadState::refused; break;
    case LoadState::announced: loadState_ = LoadState::redirectRefused; break;
    default: break;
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
    case Verdict::refused: loadState_ = LoadState::refused; break;
    case Verdict::none: loadState_ = LoadState::starting; break;
    }
}

void BrowserWindow::onViewLoadFinished(bool success)
{
    if (refuseShownPage()) {
        if (std::exchange(loadState_, LoadState::idle) == LoadState::announced) {
            emit loadFinished(true);
        }
        return;
    }
    grantAccess(webView_->webEnginePage()->frontendOrigins().accessOf(webView_->page()->url()), true);
    switch (std::exchange(loadState_, LoadState::idle)) {
    case LoadState::refused: return;
    case LoadState::redirectRefused:
        // The view still shows the page it showed before, which had loaded: the started load ends,
        // and not as a failure of the frontend.
        emit loadFinished(true);
        return;
    case LoadState::idle:
    case LoadState::starting: emit loadStarted(); break;
    case LoadState::announced: break;
    }
    emit loadFinished(success);
}

void BrowserWindow::onRenderProcessEnded(bool abnormally)
{
    // The engine leaves the view empty, and the frameless window has no way back of its own.
    if (!abnormally) {
        return;
    }
    if (!rendererRestarts_.allow()) {
        holvex::logging::logError("The page's renderer process ended again: the frontend is not loaded again.");
        return;
    }
    holvex::logging::logWarning("The page's renderer process ended: loading the frontend again.");
    // Not while the page that ended is still announcing it.
    QTimer::singleShot(0, this, [this] {
        // The renderer the engine would start for the same page would run no channel bootstrap.
        webView_->replacePage();
        connectPage();
        // A load the ended page had under way is not heard of again: the frontend's load stands in.
        verdict_ = Verdict::none;
        loadState_ = LoadState::idle;
        // Until the frontend has loaded, the new page reaches nothing.
        access_ = internals::PageAccess::none;
        webView_->page()->setWebChannel(closedChannel_);
        showFrontend();
    });
}

} // namespace orv::launcher_ui
