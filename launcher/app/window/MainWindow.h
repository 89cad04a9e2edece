#pragma once
// The launcher's only window: a frameless main window whose whole face is the web page. It owns the
// objects the page sees through the web channel, the browser window that hosts the page, the
// window scaler and the screen the window is on. It relays the page's requests to the application
// and the application's results to the page, and launches the game through frontEndLoadFailed when
// the page never reports itself loaded.
// It lives on the main thread, the Qt application's, as every widget does; so do the contexts it owns.

#include "foundation/time/Clock.h"
#include "foundation/windows/Language.h"
#include "foundation/Optional.h"
#include "foundation/SupportedPlatform.h"
#include "launcher/app/window/FrontendPage.h"
#include "launcher/app/window/RequestInterceptor.h"
#include "launcher/frontend/FrontendMetaTypes.h"
#include "launcher/frontend/ScreenProxyInterface.h"
#include "launcher/games/GameData.h"
#include "launcher/games/GameIdentifiers.h"
#include "online/AuthenticationResults.h"

#include <QMainWindow>
#include <QSize>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

class QMoveEvent;
class QResizeEvent;
class QTimer;

namespace holvex::gamepad {
class GamepadManager;
}

namespace orv::steam_sdk {
class SteamApiUtils;
}

namespace orv::launcher_ui {
class BrowserWindow;
class WindowScaler;
} // namespace orv::launcher_ui

namespace orv::launcher_frontend {
class ApplicationContext;
class ApplicationWindowContext;
class AuthenticationContext;
class ConfigurationContext;
class GameContext;
class GamepadContext;
class LogContext;
class MetricsContext;
class StoreContext;
class SystemContext;
class UserContext;
} // namespace orv::launcher_frontend

namespace orv::launcher {

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    /// The size the page is designed for.
    static constexpr QSize frontendBaseSize{1000, 800};
    /// How long a started page load may take to report itself loaded before the game is launched.
    static constexpr std::chrono::milliseconds defaultFrontendLoadTimeout{15000};

    /// Builds the window and queues the page's load; the caller shows it. `frontendLoadTimeout`,
    /// `page` and `clock` stay at their defaults in the launcher: the first is shortened where time
    /// is scaled, the second names another page for tests and tools, the third (the fallback's time,
    /// which must outlive the window) is one of the tests' own.
    MainWindow(holvex::fundamentals::language::QuvLanguage language, bool isModsModeLaunch,
               environment::OrvGameId initialGameId, holvex::fundamentals::SupportedPlatform initialPlatform,
               const QString& webStoragePath, holvex::fundamentals::Optional<std::string> gameVersion,
               holvex::fundamentals::Optional<game_handling::GameData> newestSaveGenders,
               holvex::gamepad::GamepadManager* gamepadManager, std::set<configuration::EditionName> editions,
               bool steamApiSessionExists, std::chrono::milliseconds frontendLoadTimeout = defaultFrontendLoadTimeout,
               const QUrl& page = frontendPageUrl(),
               const holvex::fundamentals::SimpleClock& clock = holvex::fundamentals::steadyClock());
    ~MainWindow() override;

    launcher_ui::BrowserWindow& browserWindow() const { return *browserWindow_; }
    /// The screen the window is on, as far as the window has noticed.
    const launcher_ui::ScreenProxyInterface& currentScreen() const { return *currentScreen_; }

signals:
    void launchInitialGame(orv::configuration::EditionName edition);
    void frontendMetricsDataReceived(QString type, QString date, QVariant data);
    void languageChangeRequested(holvex::fundamentals::language::QuvLanguage language);
    void movedToAnotherScreen(const orv::launcher_ui::ScreenProxyInterface& oldScreen,
                              const orv::launcher_ui::ScreenProxyInterface& newScreen);
    void signInWithAuthorizationCodeRequested(QString code);
    void signOutRequested();
    void onlineStatusChanged(orv::environment::OnlineStatus status);
    void launchNonInitialGame(holvex::fundamentals::SupportedPlatform platform, orv::environment::OrvGameId game);
    void launchFailed(holvex::fundamentals::SupportedPlatform platform, orv::environment::OrvGameId game);
    void gamesDetected(orv::launcher_frontend::DetectedGamesByPlatform detected);
    void gameRewardStatusFetched(orv::environment::OrvGameId game, holvex::fundamentals::Optional<QString> reply);
    void goodiesDetected(orv::launcher_frontend::GameIdSet gamesWithGoodies);
    void openGoodiesDirectoryRequested(orv::environment::OrvGameId game);
    void openStoreRequested();
    void openStoreFinished(bool wasSuccessful);
    void lastPlayedEditionsChanged(orv::launcher_frontend::LastPlayedEditionsByGame editions);
    void frontEndLoadSucceeded();
    void frontEndLoadFailed();
    void modsEnabledChanged(holvex::fundamentals::Optional<bool> isEnabled);
    void modsEnabledChangeRequested(bool isEnabled);
    void modsDeployStarted();
    void modsDeployProgress(int completed);
    void modsDeploySucceeded();
    void modsDeployFailed(int exitCode);
    void modsDeployAbortRequested();
    void openModsErrorLog();

public slots:
    void onAccessTokenRefreshed(holvex::http::RefreshAccessTokenResult result);
    void onSignInFinished(holvex::authentication::AuthenticationMethod method, holvex::http::SignInResult result);
    void onSignInStarted();
    void onSignOutFinished();
    /// Resizes the window, within 1 pixel and its screen's size; with centring it is placed in
    /// the middle of its screen, never above its top edge.
    void onWindowScaled(QSize size, double factor, bool shouldCenter);
    /// A page load started: starts the fallback (again, from now) unless the page has already
    /// reported itself loaded.
    void onStartFrontendTimer();
    /// Once the fallback's time has passed on the window's clock (not before), launches the game
    /// through frontEndLoadFailed and ends the fallback, so it fires once; without a running
    /// fallback it does nothing. The window's own timer calls it; a test that moved the clock may
    /// call it to look now.
    void checkFrontendLoadFallback();
    void onOnlineStatusChanged(orv::environment::OnlineStatus status);
    void onWebChannelSetupFinished();
    /// The page reported itself loaded.
    void onFrontendLoadFinished();
    /// After a move: follows the window to the screen that now holds it.
    void detectScreenChange();
    /// The browser's page load ended; a failure is reported at once and ends the fallback. A load
    /// that fails once the page has reported itself loaded (a navigation of the page to a document
    /// that cannot be shown) goes back to the frontend page instead, once: should that fail too,
    /// the failure is reported.
    void onLoadFinished(bool success);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

    /// A proxy over the screen that holds the window now; over the screen the window last knew
    /// when it is on none. The constructor always uses this class's own; tests of the screen
    /// tracking stand in other screens.
    virtual std::unique_ptr<launcher_ui::ScreenProxyInterface> locateScreen() const;

private:
    // The construction's steps, in the order the constructor runs them.
    /// The browser window over the page (or a blank one), with the contexts published to it.
    void createBrowserWindow(const QUrl& page, const QString& webStoragePath);
    /// The Steam utilities when a Steam API session exists; a failure is logged and leaves none.
    void createSteamUtils(bool sessionExists);
    /// The page-load fallback timer and the screen-change timer, both single-shot.
    void connectTimers();
    /// The application, window and authentication contexts to the window, the browser window, the
    /// Steam utilities and the scaler.
    void connectWindowContexts();
    /// The metrics, online state and store contexts, and the scaler with the window and the browser.
    void connectStatusStoreAndScaling();
    void connectGameContext();
    void connectGamepadContext(holvex::gamepad::GamepadManager& gamepadManager);
    /// Runs the timer until the fallback's time, or for a while less: the clock may be another than
    /// the timer's.
    void waitForFrontendLoadFallback();
    void stopFrontendLoadFallback();
    /// The page, or a blank one (marking the page unusable) when its local file is a folder, pipe,
    /// device or oversized.
    QUrl loadablePage(const QUrl& page);
    /// The size held to at least one pixel and at most the current screen's size.
    QSize boundedToScreen(const QSize& size) const;
    /// The window's position for a size, centred on the current screen's available area.
    QPoint centredPosition(const QSize& size) const;

    launcher_frontend::ApplicationContext* applicationContext_;
    launcher_frontend::ApplicationWindowContext* applicationWindowContext_;
    launcher_frontend::AuthenticationContext* authenticationContext_;
    launcher_frontend::LogContext* logContext_;
    launcher_frontend::MetricsContext* metricsContext_;
    launcher_frontend::UserContext* userContext_;
    launcher_application::RequestInterceptor* requestInterceptor_;
    launcher_frontend::GameContext* gameContext_;
    launcher_frontend::SystemContext* systemContext_;
    launcher_frontend::GamepadContext* gamepadContext_;
    launcher_frontend::ConfigurationContext* configurationContext_;
    launcher_frontend::StoreContext* storeContext_;
    launcher_ui::BrowserWindow* browserWindow_ = nullptr;
    std::unique_ptr<launcher_ui::ScreenProxyInterface> currentScreen_;
    std::unique_ptr<launcher_ui::WindowScaler> windowScaler_;
    const holvex::fundamentals::SimpleClock& clock_;
    const std::chrono::milliseconds frontendLoadTimeout_;
    // When the running fallback launches the game; empty while none runs.
    std::optional<holvex::fundamentals::SimpleClock::time_point> frontendLoadDeadline_;
    std::unique_ptr<QTimer> frontendLoadTimer_;
    std::unique_ptr<QTimer> screenChangeTimer_;
    bool frontendLoaded_ = false;
    // Set while the window goes back to the frontend page after a failed load.
    bool returningToFrontend_ = false;
    // The page file is no regular file: a blank page stands in and the load counts as failed.
    bool pageUnusable_ = false;
    steam_sdk::SteamApiUtils* steamUtils_ = nullptr;
};

} // namespace orv::launcher
