#include "launcher/frontend/WebEnginePage.h"

#include "logging/LogTemplate.h"
#include "logging/QtFormatters.h"

#include <QDesktopServices>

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

WebEnginePage::WebEnginePage(QObject* parent) : QWebEnginePage(parent), origins_(QUrl(), {}) {}

QWebEnginePage* WebEnginePage::createWindow(WebWindowType type)
{
    logging::logInformation("Received request to open window of type: {}.", static_cast<int>(type));
    switch (type) {
    case WebBrowserWindow:
    case WebBrowserTab:
    case WebDialog:
    case WebBrowserBackgroundTab:
        logging::logDebug("Opening in external browser.");
        return new ExternalPage(this);
    }
    logging::logWarning("Unknown WebWindowType: {}. Using default handler.", static_cast<int>(type));
    return QWebEnginePage::createWindow(type);
}

bool WebEnginePage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    if (type == NavigationTypeLinkClicked) {
        if (isMainFrame) {
            emit mainFrameNavigationRefused(url);
        }
        openExternally(url);
        return false;
    }
    if (isMainFrame) {
        if (origins_.isFrontend(url)) {
            emit mainFrameNavigationAccepted(url);
            return true;
        }
        // The channel would hand the launcher's contexts to whatever page this is.
        logging::logWarning("Refused to show '{}' in the launcher's window.", FrontendOrigins::logText(url));
        emit mainFrameNavigationRefused(url);
        openExternally(url);
        return false;
    }
    // A frame inside the page keeps its navigations: the engine withholds the channel's transport
    // from frames of another origin, and the bootstrap script runs in the main frame only.
    return true;
}

ExternalPage::ExternalPage(QObject* parent) : QWebEnginePage(parent) {}

bool ExternalPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool)
{
    openExternally(url);
    deleteLater();
    return false;
}

} // namespace orv::launcher_ui::internals
