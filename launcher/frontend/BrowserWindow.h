#pragma once
// The native half of the launcher's user interface: the embedded Chromium view in the frameless
// main window, the web channel that publishes the frontend contexts to the page, the window
// dragger fed by the view's mouse input, and the zoom that the window scaler chooses.
// Keeps Qt WebEngine out of its includers: the view and the page are only forward-declared.

#include "launcher/frontend/FrontendContext.h"
#include "launcher/frontend/RateLimit.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QUrl>

#include <string>

class QMainWindow;
class QWebChannel;
class QWebEngineProfile;
class QWebEngineUrlRequestInterceptor;

namespace orv::launcher_ui {

namespace internals {
enum class PageAccess;
class WebEngineView;
class WindowDragger;
class WindowGeometry;
} // namespace internals

class BrowserWindow : public QObject {
    Q_OBJECT

public:
    /// Makes the view the window's central widget and queues the load of url for the event loop's
    /// next pass. TracedError "Couldn't load Qt's QWebChannel API!" when the channel's client
    /// library is missing from the resources; nothing is loaded then.
    /// The channel's bootstrap goes on the engine's profile until the window goes: it runs once at
    /// the creation of each main-frame document of the profile's pages (in no frame), and connects
    /// only where the page has a channel, which only this window's page has. The profile holds one
    /// bootstrap: a window made while another lives takes over from it, and the first one's going
    /// then leaves the later one's in place.
    BrowserWindow(QMainWindow* window, const QSize& size, const QUrl& url,
                  QWebEngineUrlRequestInterceptor* interceptor,
                  const frontend_contexts::ContextRegistrations& contexts, const std::string& userAgent,
                  const QString& storagePath, QObject* parent);
    ~BrowserWindow() override;

    /// The main window calls this at each of its resize events; the dragger learns the size once
    /// the resizes have settled for 200 ms.
    void restartResizeTimer();

    /// Loads the frontend page again (the page reaching nothing until it has loaded): the way
    /// back from any other document, as the frameless window has no navigation of its own.
    void showFrontend();

    /// How many times within rendererRestartSpan the frontend is loaded again, in a fresh page,
    /// after the page's renderer process ended abnormally (crashed, killed, out of memory); past
    /// that the view stays as the engine leaves it, and that is logged.
    static constexpr std::size_t rendererRestartLimit = 3;
    static constexpr std::chrono::milliseconds rendererRestartSpan{60000};

    internals::WebEngineView* webView() const { return webView_; }
    /// The channel the page's current main-frame document is connected to.
    QWebChannel* currentChannel() const;
    const internals::WindowDragger& windowDragger() const;

signals:
    /// Every load of the frontend; a main-frame navigation that the view refused is not one.
    void loadStarted();
    void loadFinished(bool success);

public slots:
    void addDraggableRegion(QRect region);
    void addNonDraggableRegion(QRect region);
    void clearAllRegions();
    void onWindowScaled(QSize newSize, double newScalingFactor, bool shouldCenter);

private:
    /// Hears the view's page (each one it is given).
    void connectPage();
    void setUpWebChannel(const frontend_contexts::ContextRegistrations& contexts);
    QWebChannel* channelFor(internals::PageAccess access) const;
    /// Connects the page to the channel of the access; with `reconnect`, asks the document to
    /// connect again when that gives it more.
    void grantAccess(internals::PageAccess access, bool reconnect);
    /// A main-frame document on a page the window must not show: the frontend is loaded again.
    bool refuseShownPage();
    void onViewLoadStarted();
    void onMainFrameNavigationAccepted(const QUrl& url);
    void onMainFrameNavigationRefused();
    void onViewLoadFinished(bool success);
    void onRenderProcessEnded(bool abnormally);

    // Where the view's current main-frame load stands. The page decides on a navigation before
    // the view announces its load; a redirect is decided while the load is under way.
    enum class LoadState {
        idle,
        // Announced by the view, not decided by the page (a load the page is not asked about).
        starting,
        // Accepted and announced to the owner.
        announced,
        // Refused: the view still announces it and ends it as failed; the owner hears nothing.
        refused,
        // Accepted and announced, then its redirect was refused: the view stays on what it shows.
        redirectRefused,
    };
    enum class Verdict { none, accepted, refused };

    // One channel per access: all contexts, the sign-in call alone, nothing. The page is always
    // connected to one of them, so that every main-frame document has the same transport.
    QWebChannel* webChannel_;
    QWebChannel* signInChannel_;
    QWebChannel* closedChannel_;
    // Where the channel's bootstrap is until the window goes.
    QPointer<QWebEngineProfile> profile_;
    QMainWindow* mainWindow_;
    QUrl frontendPage_;
    internals::WebEngineView* webView_;
    // The drag regions, window moves, zoom and the resize timer with the window dragger.
    internals::WindowGeometry* geometry_;
    LoadState loadState_ = LoadState::idle;
    internals::PageAccess access_{};
    // The page's decision on the navigation whose load the view has not announced yet.
    Verdict verdict_ = Verdict::none;
    // A page that ends its renderer at every load would otherwise have it started without end.
    internals::RateLimit rendererRestarts_{rendererRestartLimit, rendererRestartSpan, internals::steadyClock()};
};

} // namespace orv::launcher_ui
