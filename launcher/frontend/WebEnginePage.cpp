#include "launcher/frontend/WebEnginePage.h"

#include "logging/LogTemplate.h"
#include "logging/QtFormatters.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QTimer>
#include <QWebEngineSettings>

#include <algorithm>
#include <utility>

namespace orv::launcher_ui::internals {

namespace logging = holvex::logging;

void openExternally(const QUrl& url)
{
    const QUrl address = FrontendOrigins::externalAddress(url);
    if (address.isEmpty()) {
        logging::logWarning("Refused to open '{}' in the system browser: only http, https and mail addresses are "
                            "opened.",
                            FrontendOrigins::logText(url));
        return;
    }
    QDesktopServices::openUrl(address);
}

QString frameNavigationGuardScript()
{
    // A listener that the engine calls from a task of its own has nothing below it on the stack; a
    // navigation of the document's own script has that script's frames there.
    return QStringLiteral(R"(
(function () {
	if (location.protocol !== "file:") {
		return;
	}
	function focusInAnotherOrigin() {
		var element = document.activeElement;
		while (element && element.contentWindow) {
			var inner = null;
			try {
				inner = element.contentDocument;
			} catch (error) {
			}
			if (!inner) {
				return true;
			}
			element = inner.activeElement;
		}
		return false;
	}
	window.addEventListener("beforeunload", function (event) {
		if (new Error().stack.split("\n").length > 2 || !focusInAnotherOrigin()) {
			return;
		}
		event.preventDefault();
		event.returnValue = "";
	});
})();
)");
}

RequestGuard::RequestGuard(QWebEngineUrlRequestInterceptor* next, QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent), next_(next),
      frameRefusals_(WebEnginePage::refusalQuiet, steadyClock())
{
}

void RequestGuard::setFrontendOrigins(const FrontendOrigins& origins)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    origins_ = origins;
}

void RequestGuard::setIsolatedOrigins(const QList<QUrl>& origins)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    isolatedOrigins_ = origins;
}

void RequestGuard::setClock(SteadyClock clock)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    frameRefusals_ = RefusalBursts(WebEnginePage::refusalQuiet, std::move(clock));
}

bool RequestGuard::mayFrame(const QWebEngineUrlRequestInfo& info) const
{
    const QUrl url = info.requestUrl();
    if (!FrontendOrigins::isWebAddress(url) || FrontendOrigins::isWithinAnyOf(url, isolatedOrigins_)) {
        return true;
    }
    // A web page asking for a frame of its own runs apart from the frontend already. A frame's
    // history is what it showed before.
    const QUrl initiator = info.initiator();
    if (FrontendOrigins::isWebAddress(initiator)) {
        return true;
    }
    const auto type = info.navigationType();
    return initiator.isEmpty()
           && (type == QWebEngineUrlRequestInfo::NavigationTypeBackForward
               || type == QWebEngineUrlRequestInfo::NavigationTypeReload);
}

void RequestGuard::interceptRequest(QWebEngineUrlRequestInfo& info)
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
    } else if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeSubFrame) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!mayFrame(info)) {
            if (frameRefusals_.refuse()) {
                logging::logWarning("Refused to show '{}' in a frame of the frontend: its frames show the frontend's "
                                    "own hosts only.",
                                    FrontendOrigins::logText(url));
            }
            info.block(true);
            return;
        }
    }
    if (next_ != nullptr) {
        next_->interceptRequest(info);
    }
}

WebEnginePage::WebEnginePage(QObject* parent, QWebEngineUrlRequestInterceptor* next)
    : QWebEnginePage(parent), origins_(QUrl(), {}), requestGuard_(new RequestGuard(next, this)),
      scriptWindowHold_(new QTimer(this)), windowOpens_("windows", windowOpenLimit, windowOpenSpan, steadyClock()),
      linkOpens_("links", linkOpenLimit, linkOpenSpan, steadyClock()),
      dialogs_("dialogs", dialogLimit, dialogSpan, steadyClock()),
      schemeRefusals_(refusalQuiet, steadyClock())
{
    // Unknown schemes come to acceptNavigationRequest, which refuses each one and logs it: with the
    // engine's own refusal they would be dropped without a word.
    settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::AllowAllUnknownUrlSchemes);
    scriptWindowHold_->setSingleShot(true);
    connect(scriptWindowHold_, &QTimer::timeout, this, &WebEnginePage::checkScriptWindowHold);
    connect(this, &QWebEnginePage::urlChanged, this, &WebEnginePage::onDocumentShown);
    connect(this, &QWebEnginePage::loadFinished, this, &WebEnginePage::onDocumentShown);
    // The engine keeps each request until it is answered, and a script can ask without end.
    connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl& origin, Feature feature) {
        setFeaturePermission(origin, feature, PermissionDeniedByUser);
    });
}

void WebEnginePage::setFrontendOrigins(FrontendOrigins origins)
{
    requestGuard_->setFrontendOrigins(origins);
    origins_ = std::move(origins);
}

void WebEnginePage::setClock(SteadyClock clock)
{
    requestGuard_->setClock(clock);
    windowOpens_ = OpenBudget("windows", windowOpenLimit, windowOpenSpan, clock);
    linkOpens_ = OpenBudget("links", linkOpenLimit, linkOpenSpan, clock);
    dialogs_ = OpenBudget("dialogs", dialogLimit, dialogSpan, clock);
    schemeRefusals_ = RefusalBursts(refusalQuiet, std::move(clock));
}

void WebEnginePage::loadForTheLauncher(const QUrl& url)
{
    launcherLoads_ = true;
    load(url);
}

bool WebEnginePage::mayShow(const QUrl& url) const
{
    return origins_.isFrontend(url) || (followsSignIn_ && origins_.mayFollowSignIn(url));
}

QWebEnginePage* WebEnginePage::createWindow(WebWindowType type)
{
    switch (type) {
    case WebBrowserWindow:
    case WebBrowserTab:
    case WebDialog:
    case WebBrowserBackgroundTab:
        // Each window is a page of its own until it goes.
        if (!windowOpens_.allow()) {
            holdScriptWindows();
            return nullptr;
        }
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
    const auto wait = windowOpens_.opens().untilAllowed();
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
    if (type == NavigationTypeLinkClicked
        && (FrontendOrigins::isLoadedByTheEngine(url) || FrontendOrigins::isMailAddress(url))) {
        // A link never changes what the window shows: its address goes to the system. A script
        // clicks links as fast as it likes: they have a limit of their own, so that windows a page
        // opened leave the user's links working.
        if (linkOpens_.allow()) {
            openExternally(url);
        }
        if (isMainFrame) {
            emit mainFrameNavigationRefused(url);
        }
        return false;
    }
    if (!FrontendOrigins::isLoadedByTheEngine(url)) {
        // Another program of the desktop would get it. A page can ask without end: one line a burst.
        if (schemeRefusals_.refuse()) {
            logging::logWarning("Refused to open '{}': the launcher's window opens no address of that kind.",
                                FrontendOrigins::logText(url));
        }
        if (isMainFrame) {
            emit mainFrameNavigationRefused(url);
        }
        emit addressOfOtherKindRefused(url);
        return false;
    }
    if (isMainFrame) {
        launcherLoads_ = false;
        return acceptMainFrameNavigation(url);
    }
    if (!origins_.isAllowedInFrame(url)) {
        // A frame of any origin could show a local file, or hand an address to another program.
        logging::logWarning("Refused to show '{}' in a frame of the launcher's window.", FrontendOrigins::logText(url));
        return false;
    }
    return true;
}

bool WebEnginePage::acceptMainFrameNavigation(const QUrl& url)
{
    if (origins_.isFrontend(url)) {
        followsSignIn_ = origins_.isSignInPage(url);
        emit mainFrameNavigationAccepted(url);
        return true;
    }
    // A sign-in page may send the window on to another host (an identity provider, a second sign-in
    // host) by a redirect, a script, a form or its history, and that page on again, until the window
    // is back on the sign-in pages or the frontend. Such a page gets no channel.
    if (followsSignIn_ && origins_.mayFollowSignIn(url)) {
        emit mainFrameNavigationAccepted(url);
        return true;
    }
    // The channel would hand the launcher's contexts to whatever page this is. Only the user's own
    // click takes an address to the system browser: a script or a form does not.
    logging::logWarning("Refused to show '{}' in the launcher's window.", FrontendOrigins::logText(url));
    emit mainFrameNavigationRefused(url);
    return false;
}

bool WebEnginePage::javaScriptConfirm(const QUrl& securityOrigin, const QString& message)
{
    // The engine's question, in the words it asks with (in the language of the moment).
    const QString leaveQuestion = QCoreApplication::translate(
        "QWebEnginePage", "Are you sure you want to leave this page? Changes that you made may not be saved.");
    if (message != leaveQuestion || !origins_.isFrontendFile(url())) {
        return dialogs_.allow() && QWebEnginePage::javaScriptConfirm(securityOrigin, message);
    }
    if (std::exchange(launcherLoads_, false)) {
        return true;
    }
    logging::logWarning("Refused a navigation away from the frontend that its document held back: a frame of another "
                        "origin asked for it, or the frontend objected.");
    return false;
}

void WebEnginePage::javaScriptAlert(const QUrl& securityOrigin, const QString& message)
{
    if (dialogs_.allow()) {
        QWebEnginePage::javaScriptAlert(securityOrigin, message);
    }
}

bool WebEnginePage::javaScriptPrompt(const QUrl& securityOrigin, const QString& message, const QString& defaultValue,
                                     QString* result)
{
    return dialogs_.allow() && QWebEnginePage::javaScriptPrompt(securityOrigin, message, defaultValue, result);
}

void WebEnginePage::onDocumentShown()
{
    // A load that ended without a new document leaves the main frame where it was, and what that
    // document may lead on to with it.
    const QUrl shown = url();
    if (origins_.isFrontendFile(shown)) {
        followsSignIn_ = false;
    } else if (origins_.isSignInPage(shown)) {
        followsSignIn_ = true;
    }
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
