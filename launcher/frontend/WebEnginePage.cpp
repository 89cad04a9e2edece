#include "launcher/frontend/WebEnginePage.h"

#include "logging/LogTemplate.h"
#include "logging/QtFormatters.h"

#include <QDesktopServices>
#include <QTimer>

namespace orv::launcher_ui::internals {

namespace logging = holvex::logging;

void openExternally(const QUrl& url)
{
    if (!FrontendOrigins::isExternallyOpenable(url)) {
        logging::logWarning("Refused to open '{}' in the system browser: only http and https addresses are opened.",
                            FrontendOrigins::logText(url));
        return;
    }
    QDesktopServices::openUrl(url);
}

WindowOpenLimit::WindowOpenLimit(std::size_t limit, std::chrono::milliseconds span, Clock clock)
    : limit_(limit), span_(span), clock_(std::move(clock))
{
}

bool WindowOpenLimit::allow()
{
    const auto now = clock_();
    while (!opened_.empty() && now - opened_.front() >= span_) {
        opened_.pop_front();
    }
    if (opened_.size() >= limit_) {
        return false;
    }
    opened_.push_back(now);
    return true;
}

void LocalFileGuard::setFrontendOrigins(const FrontendOrigins& origins)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    origins_ = origins;
}

void LocalFileGuard::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    const QUrl url = info.requestUrl();
    if (url.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) != 0) {
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!origins_.isFrontendFile(url)) {
        logging::logWarning("Refused to read '{}': the page reads local files of the frontend folder only.",
                            FrontendOrigins::logText(url));
        info.block(true);
    }
}

WebEnginePage::WebEnginePage(QObject* parent)
    : QWebEnginePage(parent), origins_(QUrl(), {}), fileGuard_(new LocalFileGuard(this)),
      windowOpens_(windowOpenLimit, windowOpenSpan, [] { return std::chrono::steady_clock::now(); })
{
    setUrlRequestInterceptor(fileGuard_);
}

void WebEnginePage::setFrontendOrigins(FrontendOrigins origins)
{
    fileGuard_->setFrontendOrigins(origins);
    origins_ = std::move(origins);
}

void WebEnginePage::setWindowOpenClock(WindowOpenLimit::Clock clock)
{
    windowOpens_ = WindowOpenLimit(windowOpenLimit, windowOpenSpan, std::move(clock));
}

QWebEnginePage* WebEnginePage::createWindow(WebWindowType type)
{
    logging::logInformation("Received request to open window of type: {}.", static_cast<int>(type));
    switch (type) {
    case WebBrowserWindow:
    case WebBrowserTab:
    case WebDialog:
    case WebBrowserBackgroundTab:
        // Each window is a page of its own until it goes: a script could open them without end.
        if (!windowOpens_.allow()) {
            if (!std::exchange(windowRefusalLogged_, true)) {
                logging::logWarning("Refused to open more than {} windows within {} seconds.", windowOpenLimit,
                                    std::chrono::duration_cast<std::chrono::seconds>(windowOpenSpan).count());
            }
            return nullptr;
        }
        windowRefusalLogged_ = false;
        logging::logDebug("Opening in external browser.");
        return new ExternalPage(throwAwayPageLifetime_, this);
    }
    logging::logWarning("Unknown WebWindowType: {}. Using default handler.", static_cast<int>(type));
    return QWebEnginePage::createWindow(type);
}

bool WebEnginePage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    if (!isMainFrame) {
        if (type == NavigationTypeLinkClicked) {
            openExternally(url);
            return false;
        }
        if (origins_.isAllowedInFrame(url)) {
            return true;
        }
        // A frame of any origin could show a local file, or hand an address to another program.
        logging::logWarning("Refused to show '{}' in a frame of the launcher's window.", FrontendOrigins::logText(url));
        return false;
    }
    if (type == NavigationTypeLinkClicked) {
        emit mainFrameNavigationRefused(url);
        openExternally(url);
        return false;
    }
    if (origins_.isFrontend(url)) {
        emit mainFrameNavigationAccepted(url);
        return true;
    }
    // The channel would hand the launcher's contexts to whatever page this is. Only the user's own
    // click takes an address to the system browser: a script or a form does not.
    logging::logWarning("Refused to show '{}' in the launcher's window.", FrontendOrigins::logText(url));
    emit mainFrameNavigationRefused(url);
    return false;
}

ExternalPage::ExternalPage(std::chrono::milliseconds lifetime, QObject* parent) : QWebEnginePage(parent)
{
    QTimer::singleShot(lifetime, this, [this] { deleteLater(); });
}

bool ExternalPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool)
{
    openExternally(url);
    deleteLater();
    return false;
}

} // namespace orv::launcher_ui::internals
