#include "launcher/frontend/WebEnginePage.h"

#include "logging/LogTemplate.h"
#include "logging/QtFormatters.h"

#include <QDesktopServices>
#include <QTimer>
#include <QWebEngineSettings>

#include <algorithm>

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

void LocalFileGuard::setFrontendOrigins(const FrontendOrigins& origins)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    origins_ = origins;
}

void LocalFileGuard::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    const QUrl url = info.requestUrl();
    if (url.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) == 0) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!origins_.isFrontendFile(url)) {
            logging::logWarning("Refused to read '{}': the page reads local files of the frontend folder only.",
                                FrontendOrigins::logText(url));
            info.block(true);
            return;
        }
    }
    if (next_ != nullptr) {
        next_->interceptRequest(info);
    }
}

WebEnginePage::WebEnginePage(QObject* parent, QWebEngineUrlRequestInterceptor* next)
    : QWebEnginePage(parent), origins_(QUrl(), {}), fileGuard_(new LocalFileGuard(next, this)),
      scriptWindowHold_(new QTimer(this)), windowOpens_(windowOpenLimit, windowOpenSpan, steadyClock()),
      windowRefusals_(windowOpenSpan, steadyClock()), schemeRefusals_(refusalQuiet, steadyClock())
{
    // Unknown schemes come to acceptNavigationRequest, which refuses each one and logs it: with the
    // engine's own refusal they would be dropped without a word.
    settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::AllowAllUnknownUrlSchemes);
    scriptWindowHold_->setSingleShot(true);
    connect(scriptWindowHold_, &QTimer::timeout, this, &WebEnginePage::checkScriptWindowHold);
}

void WebEnginePage::setFrontendOrigins(FrontendOrigins origins)
{
    fileGuard_->setFrontendOrigins(origins);
    origins_ = std::move(origins);
}

void WebEnginePage::setClock(SteadyClock clock)
{
    windowOpens_ = RateLimit(windowOpenLimit, windowOpenSpan, clock);
    windowRefusals_ = RefusalBursts(windowOpenSpan, clock);
    schemeRefusals_ = RefusalBursts(refusalQuiet, std::move(clock));
}

QWebEnginePage* WebEnginePage::createWindow(WebWindowType type)
{
    switch (type) {
    case WebBrowserWindow:
    case WebBrowserTab:
    case WebDialog:
    case WebBrowserBackgroundTab:
        // Each window is a page of its own until it goes, and a script can ask without end: a
        // refused one costs a count before anything is logged or made.
        if (!windowOpens_.allow()) {
            if (windowRefusals_.refuse()) {
                logging::logWarning("Refused to open more than {} windows within {} seconds.", windowOpenLimit,
                                    std::chrono::duration_cast<std::chrono::seconds>(windowOpenSpan).count());
            }
            holdScriptWindows();
            return nullptr;
        }
        windowRefusals_.end();
        logging::logInformation("Received request to open window of type: {}.", static_cast<int>(type));
        logging::logDebug("Opening in external browser.");
        return new ExternalPage(throwAwayPageLifetime_, this);
    }
    logging::logInformation("Received request to open window of type: {}.", static_cast<int>(type));
    logging::logWarning("Unknown WebWindowType: {}. Using default handler.", static_cast<int>(type));
    return QWebEnginePage::createWindow(type);
}

void WebEnginePage::holdScriptWindows()
{
    // The engine makes a whole page for each window a script asks for before it asks here, and a
    // script can ask thousands of times a second. Held, the engine refuses a script's window at
    // once by itself; a window that a click of the user's opens still comes here.
    settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    if (!scriptWindowHold_->isActive()) {
        checkScriptWindowHold();
    }
}

void WebEnginePage::checkScriptWindowHold()
{
    const auto wait = windowOpens_.untilAllowed();
    if (wait > std::chrono::steady_clock::duration{}) {
        // Looked at again before the wait is over too: the limit's clock may be another than the
        // timer's.
        scriptWindowHold_->start(std::min(std::chrono::ceil<std::chrono::milliseconds>(wait), windowHoldCheck));
        return;
    }
    settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
}

bool WebEnginePage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    if (!FrontendOrigins::isLoadedByTheEngine(url)) {
        // Another program of the desktop would get it. A page can ask without end: one line a burst.
        if (schemeRefusals_.refuse()) {
            logging::logWarning("Refused to open '{}': the launcher's window opens no address of that kind.",
                                FrontendOrigins::logText(url));
        }
        if (isMainFrame) {
            emit mainFrameNavigationRefused(url);
        }
        return false;
    }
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
