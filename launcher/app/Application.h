#pragma once
// The launcher's application object: it owns every service of the launcher for the whole run,
// makes this launcher the only running instance, drives the services from a 100 ms tick, takes the
// frontend's requests and, when it quits, starts a ready update and waits for queued problem
// reports. Its definitions are split by flow: Application.cpp (construction and wiring),
// ApplicationQuit.cpp (hand-over and quit), ApplicationRequests.cpp (the page's requests),
// ApplicationSignIn.cpp, ApplicationLaunch.cpp, ApplicationMods.cpp and ApplicationRewards.cpp.
// It lives on the main thread, the Qt application's: it is made and destroyed there, and its tick
// and its slots run there.

#include "foundation/time/Clock.h"
#include "foundation/windows/Language.h"
#include "foundation/OperationExecutor.h"
#include "foundation/Optional.h"
#include "foundation/ScopedAction.h"
#include "foundation/settings/SettingsFiles.h"
#include "foundation/windows/SleepController.h"
#include "foundation/SupportedPlatform.h"
#include "foundation/UserIdType.h"
#include "launcher/app/LauncherOptions.h"
#include "launcher/configuration/GameEnvironment.h"
#include "launcher/configuration/LauncherSettings.h"
#include "launcher/frontend/FrontendMetaTypes.h"
#include "launcher/frontend/GamepadManager.h"
#include "launcher/games/GameData.h"
#include "launcher/games/GameIdentifiers.h"
#include "launcher/games/StoreRegistry.h"
#include "online/AuthenticationResults.h"

#include <QApplication>
#include <QSettings>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace holvex::authentication {
class Authenticator;
}
namespace holvex::http {
class HttpClientManager;
class SslManager;
} // namespace holvex::http
namespace holvex::launcher_application {
class GearStoreHandler;
}
namespace orv::launcher_application {
class GameHandler;
class GameLaunchController;
class GoodiesManager;
class InternetMonitor;
class LauncherUpdateScheduler;
class ShutdownController;
class SingleInstanceServer;
} // namespace orv::launcher_application
namespace orv::instance {
class LauncherInstance;
}
namespace orv::launcher_metrics {
class MetricsManager;
}
namespace orv::orvmod_handling {
class ModsDetector;
class ModsManager;
} // namespace orv::orvmod_handling
namespace orv::reward_handling {
class WexaRewards;
}
namespace orv::steam_sdk {
class SteamApiUtils;
}

namespace orv::launcher {

class PreparedTlsContext;

/// What the entry function and tests put in place of the launcher's own set-up; every field left
/// empty means the launcher's own choice.
struct ApplicationSettings {
    /// The trust store in place of resources/certificates.pem beside the executable.
    holvex::fundamentals::Optional<std::string> trustStorePath;
    /// The TLS context of that trust store, built ahead; used when it was built for the same file.
    std::shared_ptr<PreparedTlsContext> preparedTlsContext;
    /// The steady clock of the authenticator and of the waits at quit; must outlive the application.
    const holvex::fundamentals::SimpleClock* clock = nullptr;
    /// The store platforms of the game handler and the goodies manager.
    holvex::fundamentals::Optional<game_handling::StoreList> stores;
    /// Where the gamepad manager finds the controllers (the real backend waits 500 ms for them).
    holvex::fundamentals::Optional<holvex::gamepad::GamepadBackend> gamepadBackend;
    /// Builds the update scheduler from the last update check.
    std::function<std::unique_ptr<launcher_application::LauncherUpdateScheduler>(TickTimePoint)> updateScheduler;
    /// The whole command line for the options, when Qt is given less of it than the process got.
    holvex::fundamentals::Optional<QStringList> commandLine;
};

/// The body and brain genders of the first game's newest save; empty when there is none.
using NewestSaveGenders = holvex::fundamentals::Optional<game_handling::GameData>;

class Application : public QApplication {
    Q_OBJECT

public:
    /// Builds every service. Throws the game configuration's errors when the game directory cannot
    /// be read (see GameEnvironment); the caller reports them.
    Application(int& argc, char** argv, ApplicationSettings settings = {});
    /// Releases the services in the reverse order of their construction.
    ~Application() override;

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    /// Hands over from an older instance, takes the single-instance locks, publishes the
    /// single-instance channel, signs in with a persisted refresh token and runs the event loop.
    /// Throws holvex::single_instance::SingleInstanceError when this launcher cannot become the only
    /// instance, TracedError when the channel cannot be published.
    int exec();

    /// Delivers the event; an exception of a receiver is logged and the event counts as handled.
    bool notify(QObject* receiver, QEvent* event) override;

    /// The stored language; English (United States) after an error line when none can be read.
    holvex::fundamentals::language::QuvLanguage language();
    /// The first game's newest save, read once for the process.
    const NewestSaveGenders& newestGameSave() const;
    bool isHeadless() const noexcept;
    /// Whether launcher-mods-mode was given with a known value.
    bool isModsModeLaunch() const noexcept;
    const environment::OrvGameId& initialGameId() const noexcept;
    const holvex::fundamentals::SupportedPlatform& initialPlatform() const noexcept;
    /// Null when the launcher runs without gamepad support.
    holvex::gamepad::GamepadManager* gamepadManager() const noexcept { return gamepadManager_.get(); }
    /// Whether the Steam API was started (and with it the Steam utilities, when they could be made).
    bool hasSteamApiSession() const noexcept { return steamApiSession_ != nullptr; }
    /// Null without a Steam API session or when the utilities failed.
    steam_sdk::SteamApiUtils* steamUtils() const noexcept { return steamUtils_; }
    const launcher_application::LauncherOptions& options() const noexcept { return options_; }
    const configuration::GameEnvironment& gameEnvironment() const noexcept { return gameEnvironment_; }

    /// The user of every per-user step: the signed-in user, else lastKnownUserId, else 0.
    holvex::fundamentals::UserIdType currentUserId() const;
    /// The installation's instance id, read once at construction.
    const std::string& instanceId() const noexcept { return instanceId_; }

    // The services, for the window's wiring and for tests.
    holvex::file_system::CopiedSettings& launcherSettings() noexcept { return settings_; }
    holvex::authentication::Authenticator& authenticator() noexcept { return *authenticator_; }
    holvex::http::HttpClientManager& httpClientManager() noexcept { return *httpClientManager_; }
    launcher_application::ShutdownController& shutdownController() noexcept { return *shutdownController_; }
    launcher_application::GameLaunchController& gameLaunchController() noexcept { return *gameLaunchController_; }
    launcher_application::LauncherUpdateScheduler& updateScheduler() noexcept { return *updateScheduler_; }
    launcher_metrics::MetricsManager& metricsManager() noexcept { return *metricsManager_; }
    reward_handling::WexaRewards& rewards() noexcept { return *rewards_; }
    launcher_application::InternetMonitor& internetMonitor() noexcept { return *internetMonitor_; }
    launcher_application::GameHandler& gameHandler() noexcept { return *gameHandler_; }
    launcher_application::GoodiesManager& goodiesManager() noexcept { return *goodiesManager_; }
    holvex::launcher_application::GearStoreHandler& storeHandler() noexcept { return *storeHandler_; }
    holvex::scheduling::OperationExecutor& applicationExecutor() noexcept { return *applicationExecutor_; }
    orvmod_handling::ModsDetector& modsDetector() noexcept { return *modsDetector_; }
    orvmod_handling::ModsManager& modsManager() noexcept { return *modsManager_; }
    /// Whether the updater is started at quit when an update is ready.
    bool runsUpdaterAtQuit() const noexcept { return runUpdaterAtQuit_.load(); }
    bool isUpdateReady() const noexcept { return updateReady_.load(); }

signals:
    void accessTokenRefreshed(holvex::http::RefreshAccessTokenResult result);
    void launchFailed(holvex::fundamentals::SupportedPlatform platform, orv::environment::OrvGameId game);
    void signInFinished(holvex::authentication::AuthenticationMethod method, holvex::http::SignInResult result);
    void signInStarted();
    void signOutFinished();
    void onlineStatusChanged(orv::environment::OnlineStatus status);
    void gamesDetected(orv::launcher_frontend::DetectedGamesByPlatform games);
    void launchNonInitialGame(holvex::fundamentals::SupportedPlatform platform, orv::environment::OrvGameId game);
    void goodiesDetected(orv::launcher_frontend::GameIdSet games);
    void openGoodiesDirectoryRequested(orv::environment::OrvGameId game);
    // Spelled "< ::QString>" as the type's queued connections are registered (moc keeps the spelling).
    // clang-format off
    void gameRewardStatusFetched(orv::environment::OrvGameId game, holvex::fundamentals::Optional< ::QString> reply);
    // clang-format on
    void openStoreFinished(bool wasSuccessful);
    void lastPlayedEditionsChanged(orv::launcher_frontend::LastPlayedEditionsByGame editions);
    void modsEnabledChanged(holvex::fundamentals::Optional<bool> isEnabled);
    void modsDeployStarted();
    void modsDeployProgress(int completed);
    void modsDeploySucceeded();
    void modsDeployFailed(int exitCode);
    void performDelayedLaunch();

public slots:
    // The frontend's requests and the services' results.
    void onFrontendMetricsDataReceived(QString type, QString date, QVariant data);
    void onLaunchInitialGame(orv::configuration::EditionName edition);
    void onSignInWithAuthorizationCode(QString code);
    void onSignOutRequested();
    void onLanguageChangeRequested(holvex::fundamentals::language::QuvLanguage language);
    void onOpenStoreRequested();
    void onFrontEndLoadSucceeded();
    void onFrontEndLoadFailed();
    void onModsEnabledChangeRequested(bool isEnabled);
    void onModsDeployAbortRequested();
    void onOpenModsErrorLog();
    /// Shuts the authenticator's and the metrics manager's executors down and disarms the token
    /// timer.
    void onAboutToQuit();
    void onSignInFinished(holvex::authentication::AuthenticationMethod method, holvex::http::SignInResult result);
    void onSignOutFinished();
    /// One tick: token refresh, executors, connectivity checks, Steam callbacks.
    void processData();
    /// Waits, polling every 100 ms, until no problem report is pending, for at most the quit delay
    /// (no limit when it is 0).
    void waitForProblemReports();
    /// Starts the prefetched updater in the Ready strategy when an update is ready and no other
    /// instance is detected; not waited for.
    void runUpdater();
    /// Stores the time of the finished update check under lastUpdateCheck.
    void onUpdateChecked();
    // Spelled "< ::QString>" as gameRewardStatusFetched is.
    // clang-format off
    void onWexaRewardsFetchSuccess(holvex::fundamentals::UserIdType user, orv::environment::OrvGameId game,
                                   holvex::fundamentals::Optional< ::QString> reply);
    // clang-format on
    void onGameLaunchSuccess(holvex::fundamentals::SupportedPlatform platform, orv::environment::OrvGameId game,
                             holvex::fundamentals::Optional<orv::configuration::EditionName> edition);
    void checkGameRewards(orv::launcher_frontend::DetectedGamesByPlatform games);
    void onModsFound();
    void onDeploySucceeded();
    void onDeployFailed();

private:
    /// The about-to-quit handler: a launch that waits for its turn given up, the Ready run (unless
    /// a newer instance asked this one to quit), then the wait for problem reports.
    void handleAboutToQuit();
    /// A newer instance asked this one to quit: no updater at quit, quit now.
    void handleShutdownRequest();
    /// The zero-delay shot of a headless run: launches the last known user's last-played edition,
    /// or the fallback edition when none is recorded or the game no longer lists it.
    void headlessLaunch();
    /// Runs the launch now, or once the hand-over from an older instance has ended (answers
    /// whether it ran now).
    bool launchOnceHandedOver(const std::function<void()>& launch);
    /// The launch of the initial game's edition, behind a mods deployment when the user's mods are
    /// on.
    void launchInitialGameNow(const orv::configuration::EditionName& edition);
    /// The shutdown controller's quit: now, or as soon as exec's event loop runs when it comes
    /// during the hand-over.
    void quitOnceHandedOver();
    /// Headless mode: the rewards were unlocked, quit after the quit delay.
    void onHeadlessRewardsSuccess();
    /// Headless mode: the rewards could not be fetched, quit now.
    void onHeadlessRewardsFailure();

    /// Whether this is the page's first load outcome, which the launcher acts on; a later one is
    /// only logged.
    bool isFirstFrontendOutcome(const char* outcome);
    /// Whether a launch waits for the mods deployment; it waits no longer afterwards.
    bool takePendingDelayedLaunch();

    // The construction's steps, in the order the constructor runs them.
    /// The tick timer, the sleep controller, the TLS set-up (the prepared one when it reads the same
    /// trust store), the entity-tag cache, the HTTP client manager and the authenticator.
    void createNetworkServices(const ApplicationSettings& settings);
    /// The shutdown controller, the game launch controller, the updater flags and the update scheduler.
    void createLaunchServices(const ApplicationSettings& settings);
    /// The instance id (read, or made, once in launcher.ini), the metrics, the rewards and the internet
    /// monitor.
    void createReportingServices();
    /// The game handler and goodies manager over the stores, the gamepad manager, the store handler
    /// and the application's executor.
    void createGameServices(const ApplicationSettings& settings);
    /// The Steam API session for a Steam game, and the Steam utilities over it.
    void openSteamApiSession();
    void createModsServices();
    /// The signed-in user, else the last known one, else 0.
    void installUserIdProvider();
    /// The problem reports' X-Instance header, withdrawn with the application.
    void registerInstanceHeader();
    /// The organisation, the application's name and version, the quit on the last window, the
    /// user interface thread.
    void describeApplication();

    /// Every connection between the services and the application, in the order of the steps below.
    void connectServices();
    void connectQuitAndLaunches();
    void connectServiceOutcomes();
    void connectMods();
    /// The quits after a failed launch that nobody could close otherwise.
    void connectFailedLaunchQuits();
    void chooseLanguage();
    void prepareSteamDeck();
    void queueStartupShots();

    const holvex::fundamentals::SimpleClock& clock() const noexcept { return *clock_; }

    // Members in construction order; the destructor releases them in the reverse order.
    launcher_application::LauncherOptions options_;
    configuration::GameEnvironment gameEnvironment_;
    holvex::file_system::CopiedSettings settings_;
    std::unique_ptr<QTimer> tickTimer_;
    std::unique_ptr<holvex::scheduling::SleepController> sleepController_;
    std::unique_ptr<holvex::http::SslManager> sslManager_;
    std::unique_ptr<holvex::http::HttpClientManager> httpClientManager_;
    const holvex::fundamentals::SimpleClock* clock_;
    // The single-instance guard of this application: the locks it takes are released after the
    // event loop by replacing it with a fresh one.
    std::unique_ptr<instance::LauncherInstance> instanceGuard_;
    std::unique_ptr<holvex::authentication::Authenticator> authenticator_;
    std::unique_ptr<launcher_application::ShutdownController> shutdownController_;
    std::unique_ptr<launcher_application::GameLaunchController> gameLaunchController_;
    std::atomic<bool> runUpdaterAtQuit_{true};
    std::atomic<bool> updateReady_{false};
    std::unique_ptr<launcher_application::LauncherUpdateScheduler> updateScheduler_;
    std::string instanceId_;
    std::unique_ptr<launcher_metrics::MetricsManager> metricsManager_;
    std::unique_ptr<reward_handling::WexaRewards> rewards_;
    // The games whose rewards were asked for in this run: detection reports each store's games as
    // they come, so the same game arrives more than once.
    std::set<orv::environment::OrvGameId> rewardsChecked_;
    std::unique_ptr<launcher_application::InternetMonitor> internetMonitor_;
    std::unique_ptr<launcher_application::GameHandler> gameHandler_;
    std::unique_ptr<launcher_application::GoodiesManager> goodiesManager_;
    std::unique_ptr<holvex::gamepad::GamepadManager> gamepadManager_;
    holvex::launcher_application::GearStoreHandler* storeHandler_ = nullptr; // Qt child
    std::unique_ptr<holvex::scheduling::OperationExecutor> applicationExecutor_;
    // Destroying it shuts the Steam API down.
    std::unique_ptr<holvex::fundamentals::ScopedAction> steamApiSession_;
    steam_sdk::SteamApiUtils* steamUtils_ = nullptr;        // Qt child
    orvmod_handling::ModsDetector* modsDetector_ = nullptr; // Qt child
    orvmod_handling::ModsManager* modsManager_ = nullptr;   // Qt child
    std::function<holvex::fundamentals::UserIdType()> userIdProvider_;
    std::unique_ptr<holvex::fundamentals::ScopedAction> instanceHeaderRegistration_;
    // Set while exec hands over from an older instance and takes the locks: the hand-over's waits
    // run events, and the headless launch must not start the game before this launcher has won.
    bool handingOver_ = false;
    // The launches asked for during the hand-over, run once this launcher has won it.
    std::vector<std::function<void()>> heldLaunches_;
    // A quit asked for during the hand-over, carried out once the event loop runs.
    bool quitRequested_ = false;
    // The page failed to load: when the fallback launch fails too, the launcher quits.
    bool frontendFailed_ = false;
    // A background updater run outlived the wait at quit: the scheduler is left alive.
    bool updaterRunLeftRunning_ = false;
    // The page's first load outcome was acted on: after a failure the fallback edition is on its
    // way, after a success the detection runs.
    bool frontendOutcomeHandled_ = false;
    // A launch waits for the mods deployment.
    bool delayedLaunchPending_ = false;
    // Held from exec's hand-over until the event loop ends.
    std::unique_ptr<launcher_application::SingleInstanceServer> singleInstanceServer_;
};

} // namespace orv::launcher
