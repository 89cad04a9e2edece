/*
 * Joins the launcher's window to the web page it shows: it builds the context objects the page
 * talks to, the browser, the scaler and the timers, and wires their signals together. Requests of
 * the page leave as signals of the window, and outcomes come back through its slots and signals
 * into the contexts. Whether the page came up is settled by its own announcement, a failed load or
 * a deadline, and goes out as a success or failure signal. Moves, scaling and centring share the
 * current screen, which is replaced once a move has settled. The order of construction matters,
 * since the connections need the objects they name.
 */
#include "launcher/app/window/MainWindow.h"

#include "foundation/files/FileReading.h"
#include "logging/OutsideText.h"

#include "foundation/windows/SystemEnvironment.h"
#include "foundation/TracedError.h"
#include "installation/UserAgent.h"
#include "launcher/frontend/ApplicationContext.h"
#include "launcher/frontend/ApplicationWindowContext.h"
#include "launcher/frontend/AuthenticationContext.h"
#include "launcher/frontend/BrowserWindow.h"
#include "launcher/frontend/ConfigurationContext.h"
#include "launcher/frontend/GameContext.h"
#include "launcher/frontend/GamepadContext.h"
#include "launcher/frontend/GamepadManager.h"
#include "launcher/frontend/QScreenProxy.h"
#include "launcher/frontend/RelayContexts.h"
#include "launcher/frontend/SteamApiUtils.h"
#include "launcher/frontend/SystemContext.h"
#include "launcher/frontend/UserContext.h"
#include "launcher/frontend/WebEngineView.h"
#include "launcher/frontend/WindowScaler.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"

#include <QColor>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QWebEnginePage>

#include <algorithm>
#include <filesystem>
#include <utility>

namespace orv::launcher {

namespace logging = holvex::logging;
using launcher_frontend::ApplicationContext;
using launcher_frontend::ApplicationWindowContext;
using launcher_frontend::AuthenticationContext;
using launcher_frontend::GameContext;
using launcher_frontend::GamepadContext;
using launcher_ui::BrowserWindow;
using launcher_ui::ScreenProxyInterface;
using launcher_ui::WindowScaler;

namespace {

/// A move that changes the screen is looked at once the window has come to rest.
constexpr int screenChangeDelayMilliseconds = 100;
/// The longest the running fallback goes without a look at its clock.
constexpr std::chrono::milliseconds frontendLoadCheckInterval{250};
const QColor pageBackground(33, 33, 33);

/// The screen showing the largest part of the rectangle; null when it is on none.
QScreen* screenHolding(const QRect& rectangle)
{
    // Only a strictly larger area replaces the holder, so of two screens sharing the window
    // equally the first in Qt's list wins. A 1000 x 600 window with 700 columns on one screen and
    // 300 on the next compares 420000 with 180000. The product is taken in 64 bits so that it
    // cannot overflow an int.
    QScreen* holder = nullptr;
    qint64 largestArea = 0;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect shared = screen->geometry().intersected(rectangle);
        const qint64 area = qint64{shared.width()} * shared.height();
        if (!shared.isEmpty() && area > largestArea) {
            holder = screen;
            largestArea = area;
        }
    }
    return holder;
}

/// (available - extent) / 2, rounded toward zero. Computed wide, the half of any difference of two
/// ints is an int again.
int centredOffset(int available, int extent)
{
    // 1920 and 1281 give 639 / 2 = 319; 1080 and 1201 give -121 / 2 = -60. An extent larger than
    // the space thus gives a negative offset, which callers have to expect.
    return static_cast<int>((qint64{available} - extent) / 2);
}

} // namespace

// The contexts get the window as their parent and so are deleted by Qt, while the timers, the
// scaler and the screen are owned by smart pointers. The gamepad manager may be null: the gamepad
// context then starts with an empty list of controllers and nothing is relayed to it.
MainWindow::MainWindow(holvex::fundamentals::language::QuvLanguage language, bool isModsModeLaunch,
                       environment::OrvGameId initialGameId, holvex::fundamentals::SupportedPlatform initialPlatform,
                       const QString& webStoragePath, holvex::fundamentals::Optional<std::string> gameVersion,
                       holvex::fundamentals::Optional<game_handling::GameData> newestSaveGenders,
                       holvex::gamepad::GamepadManager* gamepadManager, std::set<configuration::EditionName> editions,
                       bool steamApiSessionExists, std::chrono::milliseconds frontendLoadTimeout, const QUrl& page,
                       const holvex::fundamentals::SimpleClock& clock)
    : QMainWindow(nullptr, Qt::FramelessWindowHint),
      applicationContext_(new ApplicationContext(isModsModeLaunch, language, this)),
      applicationWindowContext_(new ApplicationWindowContext(this)),
      authenticationContext_(new AuthenticationContext(this)), logContext_(new launcher_frontend::LogContext(this)),
      metricsContext_(new launcher_frontend::MetricsContext(this)),
      userContext_(new launcher_frontend::UserContext(this)),
      requestInterceptor_(new launcher_application::RequestInterceptor(this)),
      gameContext_(new GameContext(
          launcher_frontend::InitialGameValues{std::move(initialGameId), initialPlatform, std::move(gameVersion),
                                               std::move(newestSaveGenders), std::move(editions)},
          this)),
      systemContext_(new launcher_frontend::SystemContext(holvex::system_environment::userCountryCode(), this)),
      gamepadContext_(new GamepadContext(gamepadManager ? gamepadManager->connectedControllers() : QList<int>{}, this)),
      configurationContext_(new launcher_frontend::ConfigurationContext(this)),
      storeContext_(new launcher_frontend::StoreContext(this)), clock_(clock), frontendLoadTimeout_(frontendLoadTimeout)
{
    // Needs the contexts built above, which it hands to the browser, and settles pageUnusable_,
    // which the end of the constructor reads.
    createBrowserWindow(page, webStoragePath);

    // There is no current screen to fall back on yet, so a window that is on no screen takes the
    // one Qt has assigned to it. The scaler, the centring and the size bound all dereference the
    // result.
    currentScreen_ = MainWindow::locateScreen();
    windowScaler_ = std::make_unique<WindowScaler>(*currentScreen_, frontendBaseSize);

    frontendLoadTimer_ = std::make_unique<QTimer>();
    screenChangeTimer_ = std::make_unique<QTimer>();

    // Has to come before connectWindowContexts, which joins the virtual keyboard only when it
    // finds the Steam object.
    createSteamUtils(steamApiSessionExists);

    setBaseSize(frontendBaseSize);
    // The window opens at the page's size; left alone it would open at the view's small hint.
    resize(frontendBaseSize);

    // The connections take raw pointers from the smart pointers, so the timers and the scaler must
    // exist by now.
    connectTimers();
    connectWindowContexts();

    connect(browserWindow_, &BrowserWindow::loadStarted, this, &MainWindow::onStartFrontendTimer);
    connect(browserWindow_, &BrowserWindow::loadFinished, this, &MainWindow::onLoadFinished);

    connectGameContext();

    connectStatusStoreAndScaling();
    if (gamepadManager != nullptr) {
        connectGamepadContext(*gamepadManager);
    }

    // Comes after the resize, since the position is worked out from the window's own size.
    move(centredPosition(size()));
    // The failure is emitted from the event loop because a receiver can connect to the signal only
    // once the constructor has returned. With the window as the context object, the call is
    // dropped if the window is destroyed first.
    if (pageUnusable_) {
        // The missing page's path, without waiting for the fallback timer.
        QTimer::singleShot(0, this, [this] { emit frontEndLoadFailed(); });
    }

    // The engine paints this colour until the page draws its own background; its default is white,
    // which would flash up in the dark window.
    browserWindow_->webView()->page()->setBackgroundColor(pageBackground);
}

MainWindow::~MainWindow()
{
    // The timers go before the screen because detectScreenChange dereferences the current screen
    // without a check.
    frontendLoadTimer_.reset();
    screenChangeTimer_.reset();
    // The scaler follows the current screen; it goes first.
    windowScaler_.reset();
    currentScreen_.reset();
}

// Builds the browser from the contexts, which must all exist, and from the page address that
// loadablePage lets through. The user agent is made from the application's name, so the program
// has to set that name before it creates the window.
void MainWindow::createBrowserWindow(const QUrl& page, const QString& webStoragePath)
{
    launcher_frontend::registerFrontendMetaTypes();
    const std::string userAgent = buildUserAgent(QCoreApplication::applicationName().toStdString());
    const frontend_contexts::ContextRegistrations channelObjects =
        frontend_contexts::collectContextRegistrations(*this);
    browserWindow_ = new BrowserWindow(this, frontendBaseSize, loadablePage(page), requestInterceptor_, channelObjects,
                                       userAgent, webStoragePath, this);
}

// Steam is an extra: when its object reports a TracedError the launcher logs it and goes on
// without the virtual keyboard. An exception of another type leaves the window's constructor.
void MainWindow::createSteamUtils(bool sessionExists)
{
    if (sessionExists) {
        try {
            steamUtils_ = new steam_sdk::SteamApiUtils(this);
        } catch (const holvex::error_handling::TracedError& error) {
            logging::logError("{}", error.message());
        }
    }
}

// Both timers fire once per start. The load timer is armed again by its own slot while the
// deadline lies ahead; the screen timer is armed by moves that end on another screen.
void MainWindow::connectTimers()
{
    connect(frontendLoadTimer_.get(), &QTimer::timeout, this, &MainWindow::checkFrontendLoadFallback);
    frontendLoadTimer_->setSingleShot(true);
    connect(screenChangeTimer_.get(), &QTimer::timeout, this, &MainWindow::detectScreenChange);
    screenChangeTimer_->setSingleShot(true);
}

// Joins the page's requests about the application, the window and the sign-in to whatever serves
// them. Several are connected signal to signal and pass straight through, while the draggable
// regions go to the browser without the window taking part.
void MainWindow::connectWindowContexts()
{
    connect(applicationContext_, &ApplicationContext::quitApplicationRequested, this, &MainWindow::close);
    // The two announcements differ in weight: a finished setup is only logged, while the signaled
    // load ends the fallback and reports success.
    connect(applicationContext_, &ApplicationContext::setUpFinished, this, &MainWindow::onWebChannelSetupFinished);
    connect(applicationContext_, &ApplicationContext::frontendLoadSignaled, this, &MainWindow::onFrontendLoadFinished);
    connect(applicationContext_, &ApplicationContext::languageChangeRequested, this,
            &MainWindow::languageChangeRequested);

    connect(applicationWindowContext_, &ApplicationWindowContext::addingDraggableRegionRequested, browserWindow_,
            &BrowserWindow::addDraggableRegion);
    connect(applicationWindowContext_, &ApplicationWindowContext::addingNonDraggableRegionRequested, browserWindow_,
            &BrowserWindow::addNonDraggableRegion);
    connect(applicationWindowContext_, &ApplicationWindowContext::clearingAllRegionsRequested, browserWindow_,
            &BrowserWindow::clearAllRegions);
    connect(applicationWindowContext_, &ApplicationWindowContext::hideWindow, this, &MainWindow::hide);
    connect(applicationWindowContext_, &ApplicationWindowContext::minimizeWindow, this, &MainWindow::showMinimized);
    connect(applicationWindowContext_, &ApplicationWindowContext::showWindow, this, &MainWindow::show);
    if (steamUtils_ != nullptr) {
        connect(applicationWindowContext_, &ApplicationWindowContext::virtualKeyboardRequested, steamUtils_,
                &steam_sdk::SteamApiUtils::onVirtualKeyboardRequested);
        connect(steamUtils_, &steam_sdk::SteamApiUtils::enteredGamepadText, applicationWindowContext_,
                &ApplicationWindowContext::onVirtualKeyboardInputFinished);
    }
    // The page's wish for a size goes to the scaler first; the window takes a size only from
    // windowScaled, where the bound to the screen is applied.
    connect(applicationWindowContext_, &ApplicationWindowContext::resizeWindow, windowScaler_.get(),
            &WindowScaler::onResizeWindow);

    connect(authenticationContext_, &AuthenticationContext::signInWithAuthorizationCodeRequested, this,
            &MainWindow::signInWithAuthorizationCodeRequested);
    connect(authenticationContext_, &AuthenticationContext::signOutRequested, this, &MainWindow::signOutRequested);
}

// Joins metrics, online status, the store and the scaling. A store request leaves through the
// window and its outcome returns to the same context by openStoreFinished.
void MainWindow::connectStatusStoreAndScaling()
{
    connect(metricsContext_, &launcher_frontend::MetricsContext::frontendMetricsDataReceived, this,
            &MainWindow::frontendMetricsDataReceived);
    connect(this, &MainWindow::onlineStatusChanged, systemContext_, &launcher_frontend::SystemContext::setOnlineState);
    connect(storeContext_, &launcher_frontend::StoreContext::openStoreRequested, this, &MainWindow::openStoreRequested);
    connect(this, &MainWindow::openStoreFinished, storeContext_, &launcher_frontend::StoreContext::onOpenStoreFinished);
    connect(this, &MainWindow::movedToAnotherScreen, windowScaler_.get(), &WindowScaler::onMovedToAnotherScreen);
    // Qt calls directly connected slots in the order they were connected, so the window has taken
    // its new size before the browser hears of the scaling.
    connect(windowScaler_.get(), &WindowScaler::windowScaled, this, &MainWindow::onWindowScaled);
    connect(windowScaler_.get(), &WindowScaler::windowScaled, browserWindow_, &BrowserWindow::onWindowScaled);
}

// Carries traffic both ways between the page's game context and the window's owner: requests to
// launch, open or change something go out, and detection results, launch failures and the progress
// of a mods deployment come in. Nothing is decided or stored on the way, so a new message needs
// just its signal and one line here.
void MainWindow::connectGameContext()
{
    connect(gameContext_, &GameContext::launchInitialGameRequested, this, &MainWindow::launchInitialGame);
    connect(this, &MainWindow::launchFailed, gameContext_, &GameContext::onLaunchFailed);
    connect(this, &MainWindow::gamesDetected, gameContext_, &GameContext::onGamesDetected);
    connect(this, &MainWindow::gameRewardStatusFetched, gameContext_, &GameContext::onGameRewardStatusFetched);
    connect(this, &MainWindow::goodiesDetected, gameContext_, &GameContext::onGoodiesDetected);
    connect(this, &MainWindow::lastPlayedEditionsChanged, gameContext_, &GameContext::onLastPlayedEditionsChanged);
    connect(this, &MainWindow::modsEnabledChanged, gameContext_, &GameContext::onModsEnabledChanged);
    connect(gameContext_, &GameContext::launchNonInitialGameRequested, this, &MainWindow::launchNonInitialGame);
    connect(gameContext_, &GameContext::openGoodiesDirectoryRequested, this,
            &MainWindow::openGoodiesDirectoryRequested);
    connect(gameContext_, &GameContext::modsEnabledChangeRequested, this, &MainWindow::modsEnabledChangeRequested);
    connect(gameContext_, &GameContext::modsDeployAbortRequested, this, &MainWindow::modsDeployAbortRequested);
    connect(gameContext_, &GameContext::openModsErrorLogRequested, this, &MainWindow::openModsErrorLog);
    connect(this, &MainWindow::modsDeployStarted, gameContext_, &GameContext::orvModsDeployStarted);
    connect(this, &MainWindow::modsDeployProgress, gameContext_, &GameContext::orvModsDeployProgress);
    connect(this, &MainWindow::modsDeploySucceeded, gameContext_, &GameContext::orvModsDeploySucceeded);
    connect(this, &MainWindow::modsDeployFailed, gameContext_, &GameContext::orvModsDeployFailed);
}

void MainWindow::connectGamepadContext(holvex::gamepad::GamepadManager& gamepadManager)
{
    using holvex::gamepad::GamepadManager;
    // Generic because the signals differ in their arguments; a pair whose arguments do not match
    // fails to compile. The captured references are used only while this method runs.
    const auto relay = [this, &gamepadManager](auto managerSignal, auto contextSignal) {
        connect(&gamepadManager, managerSignal, gamepadContext_, contextSignal);
    };
    relay(&GamepadManager::axisLSXChanged, &GamepadContext::axisLSXChanged);
    relay(&GamepadManager::axisLSYChanged, &GamepadContext::axisLSYChanged);
    relay(&GamepadManager::axisLTChanged, &GamepadContext::axisLTChanged);
    relay(&GamepadManager::axisRSXChanged, &GamepadContext::axisRSXChanged);
    relay(&GamepadManager::axisRSYChanged, &GamepadContext::axisRSYChanged);
    relay(&GamepadManager::axisRTChanged, &GamepadContext::axisRTChanged);
    relay(&GamepadManager::buttonAChanged, &GamepadContext::buttonAChanged);
    relay(&GamepadManager::buttonBChanged, &GamepadContext::buttonBChanged);
    relay(&GamepadManager::buttonLBChanged, &GamepadContext::buttonLBChanged);
    relay(&GamepadManager::buttonLSChanged, &GamepadContext::buttonLSChanged);
    relay(&GamepadManager::buttonRBChanged, &GamepadContext::buttonRBChanged);
    relay(&GamepadManager::buttonRSChanged, &GamepadContext::buttonRSChanged);
    relay(&GamepadManager::buttonSelectChanged, &GamepadContext::buttonSelectChanged);
    relay(&GamepadManager::buttonStartChanged, &GamepadContext::buttonStartChanged);
    relay(&GamepadManager::buttonXChanged, &GamepadContext::buttonXChanged);
    relay(&GamepadManager::buttonYChanged, &GamepadContext::buttonYChanged);
    relay(&GamepadManager::buttonGuideChanged, &GamepadContext::buttonGuideChanged);
    relay(&GamepadManager::buttonCenterChanged, &GamepadContext::buttonCenterChanged);
    relay(&GamepadManager::dpadDownChanged, &GamepadContext::dpadDownChanged);
    relay(&GamepadManager::dpadLeftChanged, &GamepadContext::dpadLeftChanged);
    relay(&GamepadManager::dpadRightChanged, &GamepadContext::dpadRightChanged);
    relay(&GamepadManager::dpadUpChanged, &GamepadContext::dpadUpChanged);
    // The controllers present at the start went into the context's constructor; this connection
    // reports the changes after that.
    relay(&GamepadManager::connectedControllersChanged, &GamepadContext::handleConnectedControllersChanged);
}

void MainWindow::onAccessTokenRefreshed(holvex::http::RefreshAccessTokenResult result)
{
    authenticationContext_->onAccessTokenRefreshed(std::move(result));
}

void MainWindow::onSignInFinished(holvex::authentication::AuthenticationMethod method,
                                  holvex::http::SignInResult result)
{
    authenticationContext_->onSignInFinished(method, result);
    // The result is moved only in the last use. With the calls swapped, the authentication context
    // would read a value that had already been moved from.
    userContext_->onSignInFinished(method, std::move(result));
}

void MainWindow::onSignInStarted()
{
    authenticationContext_->onSignInStarted();
}

// Both contexts took in the sign-in result, so both have to hear that it no longer holds.
void MainWindow::onSignOutFinished()
{
    authenticationContext_->onSignOutFinished();
    userContext_->onSignOutFinished();
}

// Applies a size from the scaler after bounding it to the current screen: 3000 x 1000 on a 1920 x
// 1080 screen becomes 1920 x 1000. The unnamed number is not needed here.
void MainWindow::onWindowScaled(QSize requested, double, bool shouldCenter)
{
    // The size comes from the page: a window far beyond its screen would exhaust the graphics
    // memory, and one without area would vanish. Windows holds a window to its screens the same way.
    const QSize size = boundedToScreen(requested);
    if (size != requested) {
        logging::logWarning("Window size {} does not fit the screen, using {}.", requested, size);
    }
    // Without centring the window keeps its position and only its size changes.
    if (!shouldCenter) {
        resize(size);
        return;
    }
    // The position is worked out from the bounded size. A height of 1080 where 1040 is available
    // gives -20, which is raised to 0 so that the top edge is not pushed out of view. Position and
    // size are then set in one step.
    QPoint position = centredPosition(size);
    position.setY(std::max(position.y(), 0));
    setGeometry(QRect(position, size));
}

// Decides what address the browser gets. Addresses that are not local files and files that are
// missing pass unchanged; an existing file that cannot be read as a whole is replaced by a blank
// page.
QUrl MainWindow::loadablePage(const QUrl& page)
{
    if (!page.isLocalFile()) {
        return page;
    }
    const std::string path = page.toLocalFile().toStdString();
    // With an error code, status reports a failure instead of throwing, and a path that cannot be
    // resolved counts as missing.
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::status(path, error))) {
        return page; // the browser reports the missing page as a failed load
    }
    // A pipe or device would hold the browser, and with it the window and the quit, forever.
    const std::string problem = holvex::file_system::wholeFileProblem(path);
    if (problem.empty()) {
        return page;
    }
    logging::logError("The GUI page '{}' cannot be loaded: {}.", logging::outsideText(path), problem);
    // The blank page loads without error, so the load result would never tell of the problem. The
    // flag makes the constructor report the failure and keeps the fallback from starting.
    pageUnusable_ = true;
    return QUrl(QStringLiteral("about:blank"));
}

// Runs at every start of a load. Until the page has announced itself, a further start sets a new
// deadline counted from that moment.
void MainWindow::onStartFrontendTimer()
{
    // The constructor has already scheduled the failure signal; a deadline would report it a
    // second time.
    if (pageUnusable_) {
        return;
    }
    if (frontendLoaded_) {
        logging::logDebug("Frontend load has already been signaled, won't start the fallback timeout.");
        return;
    }
    logging::logDebug("Starting frontend load timer ({} seconds).", frontendLoadTimeout_.count() / 1000);
    // The deadline is kept on the given clock rather than in the timer, so the timer only says
    // when to look again.
    frontendLoadDeadline_ = clock_.now() + frontendLoadTimeout_;
    waitForFrontendLoadFallback();
}

// Ends the wait or prolongs it. With 600 ms to go, the looks come after about 250, 500 and 600 ms,
// and the last one finds the deadline reached.
void MainWindow::checkFrontendLoadFallback()
{
    if (!frontendLoadDeadline_) {
        return;
    }
    if (clock_.now() < *frontendLoadDeadline_) {
        waitForFrontendLoadFallback();
        return;
    }
    // The deadline is cleared before the signal goes out, so a receiver that runs during the
    // emission finds the wait already over.
    stopFrontendLoadFallback();
    logging::logError("Frontend load timed out after {} seconds, will launch the game.",
                      frontendLoadTimeout_.count() / 1000);
    emit frontEndLoadFailed();
}

// Needs a deadline to be set. The rest is rounded up because a last 0.4 ms rounded down to 0 would
// make the timer fire again and again until the deadline passed. The lower bound matters when the
// deadline passes between the caller's check and this second look at the clock.
void MainWindow::waitForFrontendLoadFallback()
{
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(*frontendLoadDeadline_ - clock_.now());
    frontendLoadTimer_->start(std::clamp(remaining, std::chrono::milliseconds::zero(), frontendLoadCheckInterval));
}

// Clears the deadline as well as the timer, since the deadline is what tells whether a load is
// being waited for. Calling it with nothing running does no harm.
void MainWindow::stopFrontendLoadFallback()
{
    frontendLoadDeadline_.reset();
    frontendLoadTimer_->stop();
}

void MainWindow::onOnlineStatusChanged(orv::environment::OnlineStatus status)
{
    emit onlineStatusChanged(status);
}

// Changes no state: a working channel does not yet mean a working page, so the fallback keeps
// running until the page announces itself.
void MainWindow::onWebChannelSetupFinished()
{
    logging::logDebug("WebChannel setup finished.");
}

// Called on the page's own announcement, not on the engine's finished load, which says nothing
// about whether the page's scripts came up. The flag stays set for the life of the window, so
// later loads start no fallback and a failed one leads back to the page. The success signal goes
// out at each announcement.
void MainWindow::onFrontendLoadFinished()
{
    logging::logInformation("The GUI was loaded successfully.");
    frontendLoaded_ = true;
    stopFrontendLoadFallback();
    emit frontEndLoadSucceeded();
}

// Looks again after the delay, so a window that was dragged across and back in the meantime
// changes nothing. Screens are told apart by name.
void MainWindow::detectScreenChange()
{
    std::unique_ptr<ScreenProxyInterface> newScreen = locateScreen();
    if (newScreen->name() == currentScreen_->name()) {
        return;
    }
    // The new screen is current before anyone hears of the move, so that the rescaling the move
    // causes fits the window to it; the old one lives until the scaler has moved on.
    const std::unique_ptr<ScreenProxyInterface> oldScreen = std::exchange(currentScreen_, std::move(newScreen));
    emit movedToAnotherScreen(*oldScreen, *currentScreen_);
    logging::logDebug("Main window moved to display '{}'.", currentScreen_->name());
}

// A successful load is not reported as a success here, since that takes the page's announcement;
// it only permits a new return to the page. After the page has been up, a first failure leads back
// to it. If that return fails as well, the flag is already set and the failure is reported, so the
// window cannot loop between two failing loads.
void MainWindow::onLoadFinished(bool success)
{
    logging::logTrace("Page load finished was successful {}.", success);
    if (success) {
        returningToFrontend_ = false;
        return;
    }
    // The frameless window has no navigation of its own: once the page has shown itself, a document
    // it went to that failed would leave the engine's error page on show with no way back.
    if (frontendLoaded_ && !std::exchange(returningToFrontend_, true)) {
        logging::logWarning("A page failed to load in the launcher's window; going back to the GUI.");
        browserWindow_->showFrontend();
        return;
    }
    returningToFrontend_ = false;
    // The failure is the outcome of this load: the fallback must not report it a second time.
    stopFrontendLoadFallback();
    // Reached when the page has never announced itself or when the return to it has failed too.
    emit frontEndLoadFailed();
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    logging::logDebug("Resize event received, new size: {}, old size: {}", event->size(), event->oldSize());
    // A resize can arrive before the browser window has been created.
    if (browserWindow_ != nullptr) {
        browserWindow_->restartResizeTimer();
    }
    QMainWindow::resizeEvent(event);
}

// Each move event that finds the window on another screen restarts the delay, so it counts from
// the last of them. Moving back does not stop the timer; detectScreenChange then finds the old
// name and does nothing.
void MainWindow::moveEvent(QMoveEvent* event)
{
    if (currentScreen_ != nullptr && locateScreen()->name() != currentScreen_->name()) {
        screenChangeTimer_->start(screenChangeDelayMilliseconds);
    }
    QMainWindow::moveEvent(event);
}

// Answers a new proxy that the caller owns, for the screen holding most of the window with its
// frame.
std::unique_ptr<ScreenProxyInterface> MainWindow::locateScreen() const
{
    QScreen* screen = screenHolding(frameGeometry());
    if (screen == nullptr) {
        logging::logDebug("Application window is off-screen.");
        // An off-screen window stays with its current screen, so leaving all screens does not
        // count as a move. The cast gives null both during construction, when there is no current
        // screen, and for a proxy of another kind; Qt's own choice is used then.
        const auto* current = dynamic_cast<const launcher_ui::QScreenProxy*>(currentScreen_.get());
        screen = current != nullptr && current->screen() != nullptr ? current->screen() : this->screen();
    }
    auto proxy = std::make_unique<launcher_ui::QScreenProxy>(screen);
    proxy->connectToScreen();
    return proxy;
}

// Holds each side between 1 and the screen's full extent, not the smaller available one: 5000
// against 1920 gives 1920, and 0 or -5 gives 1.
QSize MainWindow::boundedToScreen(const QSize& size) const
{
    const QSize screen = currentScreen_->size();
    // A screen that has gone away reads as empty and bounds nothing.
    const auto bounded = [](int extent, int limit) {
        return std::max(1, limit > 0 ? std::min(extent, limit) : extent);
    };
    return {bounded(size.width(), screen.width()), bounded(size.height(), screen.height())};
}

// Centres within the available area, which leaves out space such as the taskbar: 1280 x 720 in
// 1920 x 1040 gives (320, 160). Either offset is negative when the window is larger than that
// area.
QPoint MainWindow::centredPosition(const QSize& size) const
{
    const QSize available = currentScreen_->availableSize();
    return {centredOffset(available.width(), size.width()), centredOffset(available.height(), size.height())};
}

} // namespace orv::launcher

// Compiled here rather than with the library's other meta-object code: that unit also sees the
// game handler's declaration of the detection result's meta-type, which the frontend declares too.
#include "moc_MainWindow.cpp"
