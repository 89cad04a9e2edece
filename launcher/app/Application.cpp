// The application's construction and wiring: the services built in order and released in reverse,
// the connections between them and to the application's signals and slots, the start-up shots
// (detection, or the headless launch), the 100 ms tick that drives the services, and the values the
// window and the tests read.

#include "launcher/app/Application.h"

#include "diagnostics/ProblemReportSender.h"
#include "foundation/windows/KnownFolders.h"
#include "foundation/files/Path.h"
#include "foundation/TracedError.h"
#include "installation/InstanceId.h"
#include "installation/LauncherFolders.h"
#include "installation/UserAgent.h"
#include "launcher/app/EntityTagCacheDatabase.h"
#include "launcher/app/detection/GameHandler.h"
#include "launcher/app/window/GameIcons.h"
#include "launcher/app/launch/GameLaunchController.h"
#include "launcher/app/GearStoreHandler.h"
#include "launcher/app/detection/GoodiesManager.h"
#include "launcher/app/InternetMonitor.h"
#include "launcher/app/LauncherInstance.h"
#include "launcher/app/update/LauncherUpdateScheduler.h"
#include "launcher/app/PreparedTlsContext.h"
#include "launcher/app/ShutdownController.h"
#include "launcher/configuration/SystemLanguage.h"
#include "launcher/frontend/MetricsManager.h"
#include "launcher/frontend/SteamApiUtils.h"
#include "launcher/games/GameSaves.h"
#include "launcher/games/ModsDetector.h"
#include "launcher/games/ModsManager.h"
#include "launcher/games/Rewards.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "online/Authenticator.h"
#include "online/HttpClientManager.h"
#include "online/RefreshTokenProvider.h"
#include "online/SslManager.h"
#include "online/SynchronousRequest.h"
#include "platform/Preferences.h"
#include "steamlayer/SteamApi.h"

#include <Poco/Net/Context.h>

#include <QDir>
#include <QIcon>

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

namespace orv::launcher {

namespace {

using holvex::fundamentals::Optional;
using holvex::fundamentals::UserIdType;

const char* const launcherName = "ORVlauncher";
// Replaces launcherName as the application's name when the options carry a Chromium version; see
// describeApplication().
const char* const automationName = "Chrome";
const char* const organisationName = "QuvCorp Holdings";
const char* const organisationDomain = "quvcorp.example";
const char* const instanceHeader = "X-Instance";
// In seconds; used when the options hold no quit delay.
constexpr std::int64_t defaultQuitDelay = 5;
// An operation queued on one of the executors that processData() serves waits for the next tick,
// so this is roughly its longest delay while the event loop is free.
constexpr std::chrono::milliseconds tickInterval{100};

// The empty result is only a formality for the callers here: readGameEnvironment() runs in the
// constructor's initialiser list and throws without a directory, before any service asks for this
// text.
std::string gameDirectoryText(const launcher_application::LauncherOptions& options)
{
    return options.gameDirectory ? options.gameDirectory->text() : std::string();
}

/// The game's configuration. Without a game directory nothing can be read (and a relative read
/// would pick up whatever the working folder holds), so that is an error of its own.
configuration::GameEnvironment readGameEnvironment(const launcher_application::LauncherOptions& options)
{
    if (!options.gameDirectory) {
        // Thrown while the members are being initialised, so no Application comes into being, its
        // destructor does not run and no service has been created yet.
        throw configuration::ConfigurationParsingError(
            "The game's directory is unknown: the launcher was started without launcher-game-directory.");
    }
    return configuration::GameEnvironment(options.gameDirectory->text());
}

/// launcher.ini; a device, pipe or folder in its place would block or swallow every read and
/// write, so the launcher then runs on its default settings, kept in memory (CopiedSettings).
QString settingsFilePath()
{
    return QDir::cleanPath(launcherSettingsPath());
}

/// The saves root of the first game: the user profile's "Saved Games/Falkrin Orv".
QString savesRoot()
{
    const QString profile = QString::fromStdString(holvex::file_system::userProfileFolder());
    return QDir::cleanPath(profile + QStringLiteral("/Saved Games/Falkrin Orv"));
}

// A factory in the settings takes precedence over the standard scheduler. Both get the time of the
// last check, so a restart does not lose it.
std::unique_ptr<launcher_application::LauncherUpdateScheduler> makeUpdateScheduler(const ApplicationSettings& settings,
                                                                                   TickTimePoint lastCheck)
{
    if (settings.updateScheduler) {
        return settings.updateScheduler(lastCheck);
    }
    return std::make_unique<launcher_application::LauncherUpdateScheduler>(lastCheck);
}

// Returns null when the manager cannot be built: the launcher then runs without gamepads, and
// whoever uses gamepadManager_ has to allow for null. Only TracedError is handled this way;
// another exception ends the construction of the application.
std::unique_ptr<holvex::gamepad::GamepadManager> makeGamepadManager(const ApplicationSettings& settings)
{
    try {
        if (settings.gamepadBackend) {
            return std::make_unique<holvex::gamepad::GamepadManager>(*settings.gamepadBackend);
        }
        return std::make_unique<holvex::gamepad::GamepadManager>();
    } catch (const holvex::error_handling::TracedError& error) {
        holvex::logging::logError("{}", error.message());
        return nullptr;
    }
}

} // namespace

// The initialisers depend on each other: QCoreApplication::arguments() needs the base class, and
// gameEnvironment_ needs options_. Members are initialised in the order of their declaration, so
// options_ has to be declared before gameEnvironment_. The body then creates the services,
// connects them, and only after that calls what may emit signals.
Application::Application(int& argc, char** argv, ApplicationSettings settings)
    : QApplication(argc, argv), options_(settings.commandLine ? *settings.commandLine : QCoreApplication::arguments()),
      gameEnvironment_(readGameEnvironment(options_)), settings_(settingsFilePath()),
      clock_(settings.clock != nullptr ? settings.clock : &holvex::fundamentals::steadyClock()),
      instanceGuard_(std::make_unique<instance::LauncherInstance>(locksDirectory()))
{
    // Meta types are registered before any connection is made, since Qt has to know an argument's
    // type to copy it into a queued signal.
    launcher_application::initialiseGameIconResources();
    launcher_frontend::registerFrontendMetaTypes();
    launcher_application::registerGameHandlerMetaTypes();

    // The order of these steps is fixed by what they use: reporting and game services take the
    // HTTP client manager created here, and registerInstanceHeader() copies the instance id read
    // by createReportingServices(). A new step belongs after whatever it uses, and its release at
    // the matching place in the destructor.
    createNetworkServices(settings);
    createLaunchServices(settings);
    createReportingServices();
    createGameServices(settings);
    openSteamApiSession();
    createModsServices();
    installUserIdProvider();
    registerInstanceHeader();
    describeApplication();

    connectServices();

    // Runs before chooseLanguage(), so it reports the language stored in the settings, or English
    // when none is stored.
    metricsManager_->onAppLaunched(options_.firstLaunch, language(), gameEnvironment_.initialGameId);
    chooseLanguage();
    // Needs the Steam session and utilities from openSteamApiSession(), and has to add its
    // argument before a queued start-up shot can launch the game.
    prepareSteamDeck();
    queueStartupShots();
    setWindowIcon(QIcon(launcher_application::gameIconResource(gameEnvironment_.initialGameId, newestGameSave())));
    // In mods mode the command line decides. The value goes straight to the launch controller,
    // without modsEnabledChanged, so that signal's listeners hear nothing of it.
    if (options_.isModsModeLaunch) {
        gameLaunchController_->setModsEnabled(options_.areModsEnabled);
    }
}

// Builds from the bottom up: the client manager takes the sleep controller by reference, and the
// authenticator takes the client manager. The destructor releases them the other way round for
// that reason.
void Application::createNetworkServices(const ApplicationSettings& settings)
{
    tickTimer_ = std::make_unique<QTimer>();
    sleepController_ = std::make_unique<holvex::scheduling::SleepController>();
    const std::string trustStore = settings.trustStorePath ? *settings.trustStorePath : certificatesPath();
    Poco::Net::Context::Ptr preparedContext;
    // A context prepared in advance is taken only if it was built from the trust store wanted now.
    // With a different path it is left alone, and the SSL manager loads the store itself, as it
    // also does when take() returns null.
    if (settings.preparedTlsContext && settings.preparedTlsContext->trustStorePath() == trustStore) {
        preparedContext = settings.preparedTlsContext->take();
    }
    sslManager_ = preparedContext ? std::make_unique<holvex::http::SslManager>(preparedContext, "Application")
                                  : std::make_unique<holvex::http::SslManager>(trustStore, "Application");
    // The launcher's HTTP clients may cache in the entity-tag database; the updater's never do.
    holvex::http::installEntityTagCache(std::make_shared<launcher_application::EntityTagCacheDatabase>());
    // The user agent is built from launcherName whatever describeApplication() later sets, so a
    // Chromium version in the options does not change it.
    httpClientManager_ = std::make_unique<holvex::http::HttpClientManager>(
        *sleepController_, Optional<std::uint32_t>(), Optional<std::string>(), buildUserAgent(launcherName));
    authenticator_ = std::make_unique<holvex::authentication::Authenticator>(
        *httpClientManager_, [] { holvex::preferences::Preferences::instance().removeUserCredentials(); },
        std::make_unique<holvex::authentication::RefreshTokenProvider>(), *clock_);
}

void Application::createLaunchServices(const ApplicationSettings& settings)
{
    // Only the presence of the option is tested, not its value: a quit delay of 0 stays 0, and
    // only a missing one becomes 5.
    shutdownController_ = std::make_unique<launcher_application::ShutdownController>(
        options_.quitDelay ? *options_.quitDelay : defaultQuitDelay, options_.headless);
    gameLaunchController_ = std::make_unique<launcher_application::GameLaunchController>(
        gameDirectoryText(options_), options_.gameArguments, gameEnvironment_.editions);
    // Initial state of the two update flags: the updater is to run at quit, and no update is ready
    // until the scheduler's updateAvailable signal sets updateReady_.
    runUpdaterAtQuit_.store(true);
    updateReady_.store(false);
    updateScheduler_ = makeUpdateScheduler(settings, readLastUpdateCheck(settings_));
}

void Application::createReportingServices()
{
    // Read once here; the metrics and the problem reports' header (sent from other threads) carry
    // this value. Read in the file itself, through the merge: the updater may have stored one since
    // settings_ read it, and a new one is there at once for the updater and its reports.
    instanceId_ = readInstanceId(settings_.filePath().toStdString());
    // Copies of the id go out with the metrics, so instanceId_ has to be read before this line.
    metricsManager_ = std::make_unique<launcher_metrics::MetricsManager>(*httpClientManager_, instanceId_);
    httpClientManager_->addDefaultHeadersProvider(metricsManager_->metricsHeadersProvider());
    rewards_ = std::make_unique<reward_handling::WexaRewards>(gameEnvironment_.initialPlatform.toString(),
                                                              gameEnvironment_.initialGameId, *httpClientManager_);
    internetMonitor_ = std::make_unique<launcher_application::InternetMonitor>(*httpClientManager_, *clock_);
}

// The game handler and the goodies manager get the same store list, so both look at the same
// stores, be they the standard ones or those given in the settings.
void Application::createGameServices(const ApplicationSettings& settings)
{
    const game_handling::StoreList stores = settings.stores ? *settings.stores : game_handling::standardStores();
    gameHandler_ = std::make_unique<launcher_application::GameHandler>(stores);
    goodiesManager_ = std::make_unique<launcher_application::GoodiesManager>(stores);
    gamepadManager_ = makeGamepadManager(settings);
    // The parent would delete it only in the QObject base, after the HTTP client manager has gone,
    // so the destructor deletes it by hand.
    storeHandler_ = new holvex::launcher_application::GearStoreHandler(httpClientManager_.get(), this);
    applicationExecutor_ = std::make_unique<holvex::scheduling::OperationExecutor>("Application executor", 1);
}

// Opens a session only when the game was started for Steam. Neither a failed start of the API nor
// failing utilities stops the launcher; steamApiSession_ and steamUtils_ are tested where they are
// used.
void Application::openSteamApiSession()
{
    if (gameEnvironment_.initialPlatform == holvex::fundamentals::SteamPlatform) {
        if (auto session = steam_sdk::initialiseSteamApi()) {
            // The action ends the session when it is destroyed. The pointer also serves as the
            // flag by which processData() decides whether to run Steam's callbacks.
            steamApiSession_ = std::make_unique<holvex::fundamentals::ScopedAction>(std::move(*session));
        }
    }
    if (steamApiSession_) {
        try {
            // If the constructor throws, nothing is assigned and the session stays open;
            // prepareSteamDeck() then finds a null pointer and leaves.
            steamUtils_ = new steam_sdk::SteamApiUtils(this);
        } catch (const holvex::error_handling::TracedError& error) {
            holvex::logging::logError("Steam Utils initialization failed: {}.", error.message());
        }
    } else {
        holvex::logging::logDebug("Steam API is disabled, won't use Steam Utils.");
    }
}

// Unlike the store handler, the two objects created here are not deleted by the destructor. They
// go as children in the QObject base, when the services have already been released, so their own
// destruction must not reach for one.
void Application::createModsServices()
{
    const holvex::file_system::Path gameDirectory(gameDirectoryText(options_));
    modsDetector_ = new orvmod_handling::ModsDetector(gameDirectory, this);
    modsManager_ = new orvmod_handling::ModsManager(gameDirectory, this);
}

void Application::installUserIdProvider()
{
    // Captures this and reads the client manager at each call, so a sign-in shows in the next
    // result. The destructor clears it before that manager is released.
    userIdProvider_ = [this]() -> UserIdType {
        UserIdType user = 0;
        // The signed-in user wins over the last known one from the settings, which covers the time
        // before sign-in and offline use. With neither, the result is 0, so callers have to treat
        // 0 as "no user".
        if (httpClientManager_->isAuthenticated()) {
            user = httpClientManager_->userId();
        } else if (const auto lastKnown = readLastKnownUserId(settings_)) {
            user = *lastKnown;
        }
        holvex::logging::logDebug("User ID provider will return '{}'.", user);
        return user;
    };
}

void Application::registerInstanceHeader()
{
    // Without a problem-report sender there is nothing to register, and
    // instanceHeaderRegistration_ stays empty.
    if (const auto sender = holvex::problem_reports::ProblemReportSender::instance()) {
        // The provider holds its own copy of the id, because reports ask for it from other threads
        // and must not touch the application's members.
        sender->registerValueProvider(instanceHeader, [id = instanceId_] { return Optional<std::string>(id); });
        // Withdrawn with the application, also when a later step of the construction throws, so
        // that the next application of the process can register its own.
        instanceHeaderRegistration_ = std::make_unique<holvex::fundamentals::ScopedAction>(
            "Unregister the X-Instance provider", [sender] { sender->unregisterValueProvider(instanceHeader); });
    }
}

void Application::describeApplication()
{
    setOrganizationName(organisationName);
    setOrganizationDomain(organisationDomain);
    // Name and version change together: either "Chrome" with the version from the options, or the
    // launcher's own pair. The settings file was opened earlier by its path, so its location does
    // not depend on these names.
    if (options_.chromiumVersion) {
        setApplicationName(automationName);
        setApplicationVersion(*options_.chromiumVersion);
    } else {
        setApplicationName(launcherName);
        setApplicationVersion(launcher_application::launcherVersion);
    }
    setQuitOnLastWindowClosed(true);
    // Records the constructing thread, so the application has to be created on the thread that
    // runs its event loop, as Qt requires anyway.
    holvex::http::setUserInterfaceThread(std::this_thread::get_id());
}

// Releases explicitly and in reverse, so that the order does not hang on the order of the members
// in the header. Each service goes before the ones it was given by reference; a new service has to
// be added here at the place that mirrors its creation.
Application::~Application()
{
    singleInstanceServer_.reset();
    instanceHeaderRegistration_.reset();
    // The provider reads the client manager released further down, so currentUserId() must not be
    // called from here on.
    userIdProvider_ = nullptr;
    // Goes before the session it was built on. Deleting it by hand also takes it off the parent's
    // list of children, so the base class does not delete it again.
    delete steamUtils_;
    steamUtils_ = nullptr;
    steamApiSession_.reset();
    applicationExecutor_.reset();
    // The store handler waits for its code request, which needs the HTTP client manager: it goes
    // with the services created around it, not with the base.
    delete storeHandler_;
    storeHandler_ = nullptr;
    gamepadManager_.reset();
    goodiesManager_.reset();
    gameHandler_.reset();
    internetMonitor_.reset();
    rewards_.reset();
    metricsManager_.reset();
    if (updaterRunLeftRunning_) {
        // Its threads still wait for the updater and use it: it stays for the rest of the process,
        // whose end ends those waits.
        static_cast<void>(updateScheduler_.release());
    }
    // Has no effect after the release above, which leaves the pointer null.
    updateScheduler_.reset();
    gameLaunchController_.reset();
    shutdownController_.reset();
    authenticator_.reset();
    httpClientManager_.reset();
    sslManager_.reset();
    sleepController_.reset();
    tickTimer_.reset();
}

// Qt calls the slots of a signal in the order they were connected, and several pairs in the
// methods below rely on that. Keep the order when adding or moving a connection.
void Application::connectServices()
{
    connectQuitAndLaunches();
    connectServiceOutcomes();
    connectMods();
    connectFailedLaunchQuits();
}

void Application::connectQuitAndLaunches()
{
    using launcher_application::GameLaunchController;

    connect(this, &QCoreApplication::aboutToQuit, this, &Application::handleAboutToQuit);
    // After the handler above: the Ready run and the problem-report wait come first.
    connect(this, &QCoreApplication::aboutToQuit, this, &Application::onAboutToQuit);

    connect(authenticator_.get(), &holvex::authentication::Authenticator::accessTokenRefreshed, this,
            &Application::accessTokenRefreshed);
    connect(authenticator_.get(), &holvex::authentication::Authenticator::signInFinished, this,
            &Application::onSignInFinished);
    connect(authenticator_.get(), &holvex::authentication::Authenticator::signOutFinished, this,
            &Application::onSignOutFinished);
    // The controller's signal says neither which platform nor which game, because it starts only
    // the initial game; both are filled in here. The game handler's failures already carry them
    // and are passed on unchanged.
    connect(gameLaunchController_.get(), &GameLaunchController::launchFailed, this,
            [this] { emit launchFailed(gameEnvironment_.initialPlatform, gameEnvironment_.initialGameId); });
    // The edition is wrapped in an Optional because the game handler's launchSucceeded ends in the
    // same slot.
    connect(gameLaunchController_.get(), &GameLaunchController::launchSucceeded, this,
            [this](const configuration::EditionName& edition) {
                onGameLaunchSuccess(gameEnvironment_.initialPlatform, gameEnvironment_.initialGameId,
                                    Optional<configuration::EditionName>(edition));
            });
    connect(
        this, &Application::modsEnabledChanged, this,
        [this](const Optional<bool>& isEnabled) {
            // Three states become two: an empty value, as emitted when no mods were found, counts
            // as disabled, just like false. The direct connection means the controller already has
            // the new state when the emit returns.
            gameLaunchController_->setModsEnabled(isEnabled.hasValue() && *isEnabled);
        },
        Qt::DirectConnection);
    connect(this, &Application::performDelayedLaunch, gameLaunchController_.get(),
            &GameLaunchController::onPerformDelayedLaunch);
}

void Application::connectServiceOutcomes()
{
    using launcher_application::GameHandler;

    connect(rewards_.get(), &reward_handling::WexaRewards::success, this, &Application::onWexaRewardsFetchSuccess);
    connect(shutdownController_.get(), &launcher_application::ShutdownController::shutdownInitiated, this,
            &Application::quitOnceHandedOver);
    connect(updateScheduler_.get(), &launcher_application::LauncherUpdateScheduler::updateAvailable, this,
            [this] { updateReady_.store(true); });
    connect(updateScheduler_.get(), &launcher_application::LauncherUpdateScheduler::updateChecked, this,
            &Application::onUpdateChecked);
    connect(internetMonitor_.get(), &launcher_application::InternetMonitor::connectivityStatusChanged, this,
            &Application::onlineStatusChanged);
    // Connected after the signal is passed on, so the status is announced before sign-in starts.
    // Other statuses are ignored here: losing the connection does not sign anyone out.
    connect(internetMonitor_.get(), &launcher_application::InternetMonitor::connectivityStatusChanged, this,
            [this](environment::OnlineStatus status) {
                if (status == environment::OnlineStatus::Online) {
                    authenticator_->authenticateCurrentUser();
                }
            });
    connect(gameHandler_.get(), &GameHandler::gamesDetected, this, &Application::gamesDetected);
    // Comes second, so the detected games have been announced when the check for their rewards
    // begins.
    connect(gameHandler_.get(), &GameHandler::gamesDetected, this, &Application::checkGameRewards);
    connect(this, &Application::launchNonInitialGame, this,
            [this](holvex::fundamentals::SupportedPlatform platform, environment::OrvGameId game) {
                // Platform and game are captured by value, so the action remains usable if it runs
                // after this slot has returned.
                launchOnceHandedOver([this, platform, game] { gameHandler_->onLaunchNonInitialGame(platform, game); });
            });
    connect(gameHandler_.get(), &GameHandler::launchFailed, this, &Application::launchFailed);
    connect(gameHandler_.get(), &GameHandler::launchSucceeded, this, &Application::onGameLaunchSuccess);
    connect(goodiesManager_.get(), &launcher_application::GoodiesManager::goodiesDetected, this,
            &Application::goodiesDetected);
    connect(this, &Application::openGoodiesDirectoryRequested, goodiesManager_.get(),
            &launcher_application::GoodiesManager::onOpenGoodiesDirectoryRequested);
    connect(tickTimer_.get(), &QTimer::timeout, this, &Application::processData);
    // Started inside the constructor, but timeouts are delivered by the event loop, so the first
    // processData() finds a fully built application.
    tickTimer_->start(tickInterval);
    connect(storeHandler_, &holvex::launcher_application::GearStoreHandler::openFinished, this,
            &Application::openStoreFinished);
}

void Application::connectMods()
{
    // In mods mode the detector drives everything without the user: mods found are deployed at
    // once, and none found launches the initial game with the fallback edition. In normal mode the
    // result only updates the application's state, and an empty Optional tells "no mods" apart
    // from "mods switched off".
    if (options_.isModsModeLaunch) {
        connect(modsDetector_, &orvmod_handling::ModsDetector::modsFound, modsManager_,
                &orvmod_handling::ModsManager::deploy);
        connect(modsDetector_, &orvmod_handling::ModsDetector::modsNotFound, this,
                [this] { onLaunchInitialGame(gameEnvironment_.fallbackEdition); });
    } else {
        connect(modsDetector_, &orvmod_handling::ModsDetector::modsFound, this, &Application::onModsFound);
        connect(modsDetector_, &orvmod_handling::ModsDetector::modsNotFound, this,
                [this] { emit modsEnabledChanged(Optional<bool>()); });
    }
    connect(modsManager_, &orvmod_handling::ModsManager::deployStarted, this, &Application::modsDeployStarted);
    connect(modsManager_, &orvmod_handling::ModsManager::deployProgress, this, &Application::modsDeployProgress);
    // The outcome is passed on before the application's own slot acts on it; the failure pair
    // below follows the same pattern.
    connect(modsManager_, &orvmod_handling::ModsManager::deploySucceeded, this, &Application::modsDeploySucceeded);
    connect(modsManager_, &orvmod_handling::ModsManager::deploySucceeded, this, &Application::onDeploySucceeded);
    connect(modsManager_, &orvmod_handling::ModsManager::deployFailed, this, &Application::modsDeployFailed);
    connect(modsManager_, &orvmod_handling::ModsManager::deployFailed, this, &Application::onDeployFailed);
}

void Application::connectFailedLaunchQuits()
{
    using launcher_application::GameHandler;
    using launcher_application::GameLaunchController;

    // Nobody would ever close a headless launcher whose game did not start, nor a window whose page
    // failed (it has no close control then).
    const auto quitAfterFailedHeadlessLaunch = [this] {
        // The delay is read when the launch fails. With the default this announces 5 seconds, and
        // the shutdown controller's shutdownInitiated then leads to quitOnceHandedOver().
        holvex::logging::logError("The game failed to launch in headless mode, application will quit in {} "
                                  "seconds.",
                                  shutdownController_->quitDelay());
        shutdownController_->shutdown();
    };
    connect(gameLaunchController_.get(), &GameLaunchController::launchFailed, this,
            [this, quitAfterFailedHeadlessLaunch] {
                // Three cases: headless quits, a window whose page failed quits, and a working
                // window stays open so that the user can react. frontendFailed_ is read at the
                // moment of the failure, since the page may fail long after this connection was
                // made.
                if (options_.headless) {
                    quitAfterFailedHeadlessLaunch();
                } else if (frontendFailed_) {
                    holvex::logging::logError("The GUI failed to load and the game failed to launch, application "
                                              "will quit in {} seconds.",
                                              shutdownController_->quitDelay());
                    shutdownController_->shutdown();
                }
            });
    // Failures from the game handler end only a headless launcher; with a window they are just
    // reported through launchFailed.
    if (options_.headless) {
        connect(gameHandler_.get(), &GameHandler::launchFailed, this, quitAfterFailedHeadlessLaunch);
    }
}

void Application::chooseLanguage()
{
    chooseLauncherLanguage(persistedLanguage(settings_), gameEnvironment_.language, gameEnvironment_.initialPlatform);
}

void Application::prepareSteamDeck()
{
    // The null test has to come first: it keeps isRunningOnSteamDeck() from being called when
    // there is no Steam session or its utilities failed.
    if (steamUtils_ == nullptr || gameEnvironment_.initialGameId != environment::nexvalePrimeGameId
        || !steamUtils_->isRunningOnSteamDeck()) {
        return;
    }
    holvex::logging::logDebug("Running '{}' on Steam Deck.", gameEnvironment_.initialGameId);
    gameLaunchController_->addArgument(QStringLiteral("-runningOnSteamDeck"));
}

void Application::queueStartupShots()
{
    if (options_.headless) {
        // A shot of 0 ms fires only once the event loop runs, so the two connections below are in
        // place before headlessLaunch() can cause a reward result.
        QTimer::singleShot(0, this, &Application::headlessLaunch);
        connect(rewards_.get(), &reward_handling::WexaRewards::success, this, &Application::onHeadlessRewardsSuccess);
        connect(rewards_.get(), &reward_handling::WexaRewards::failure, this, &Application::onHeadlessRewardsFailure);
        return;
    }
    // The receiver is also the shot's context: if the handler is destroyed first, Qt drops the
    // call.
    QTimer::singleShot(0, gameHandler_.get(), &launcher_application::GameHandler::detectGames);
    QTimer::singleShot(0, goodiesManager_.get(), &launcher_application::GoodiesManager::detectGoodies);
}

holvex::fundamentals::language::QuvLanguage Application::language()
{
    try {
        // value() throws when no language is stored, and the handler turns exactly that case into
        // English. The fallback is not written back to the settings here.
        return readPersistedLanguage(settings_).value();
    } catch (const holvex::fundamentals::BadOptionalAccess&) {
        holvex::logging::logError("Failed to retrieve language from settings. Returning default.");
        return holvex::fundamentals::language::QuvLanguage::English;
    }
}

const NewestSaveGenders& Application::newestGameSave() const
{
    // Read once for the process: the save does not change while the launcher runs.
    static const NewestSaveGenders genders = [this]() -> NewestSaveGenders {
        try {
            const game_handling::NewestGameSave save(savesRoot(), gameEnvironment_.initialGameId);
            return save.gameData;
        } catch (const std::exception& error) {
            holvex::logging::logError("Failed to process the newest game save. {}",
                                      holvex::logging::outsideText(holvex::error_handling::messageOf(error)));
            return {};
        }
    }();
    return genders;
}

bool Application::isHeadless() const noexcept
{
    return options_.headless;
}

bool Application::isModsModeLaunch() const noexcept
{
    return options_.isModsModeLaunch;
}

const environment::OrvGameId& Application::initialGameId() const noexcept
{
    return gameEnvironment_.initialGameId;
}

const holvex::fundamentals::SupportedPlatform& Application::initialPlatform() const noexcept
{
    return gameEnvironment_.initialPlatform;
}

UserIdType Application::currentUserId() const
{
    return userIdProvider_();
}

// Qt does not support exceptions passing through its event loop, so they end here and the event
// counts as handled. The work that threw is not resumed: if an operation in processData() throws,
// the rest of that tick is skipped and the next one starts from the top. Exceptions not derived
// from std::exception still get through.
bool Application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        holvex::logging::logCritical("Error while processing event: {}", holvex::error_handling::messageOf(error));
        return true;
    }
}

// Runs on the application's thread, as do the operations of the executors served here, so a long
// operation holds up the window. Each executor has to be served on every tick, or what is queued
// on it never runs.
void Application::processData()
{
    const auto& tokenTimer = authenticator_->accessTokenTimer();
    // No timer means that there is no token to refresh. The refresh is requested before the
    // authenticator's executor is served below, so what it queues there can run in this same tick.
    if (tokenTimer && tokenTimer->isElapsed()) {
        holvex::logging::logDebug("Triggering access token refresh via service calls");
        authenticator_->refreshAccessToken();
    }
    authenticator_->executor().processOperations();
    metricsManager_->executor().processOperations();
    auto& checker = internetMonitor_->connectivityChecker();
    // Both checks are scheduled before the checker's executor is served, so one that falls due now
    // need not wait another 100 ms.
    checker.connectivityCheck.scheduleIfDue();
    checker.apiStatusCheck.scheduleIfDue();
    checker.executor().processOperations();
    storeHandler_->executor().processOperations();
    applicationExecutor_->processOperations();
    // Steam hands out its callbacks only from this call, and it needs an open session.
    if (steamApiSession_) {
        steamlayer::SteamAPI_RunCallbacks();
    }
}

} // namespace orv::launcher
