// The application's single-instance hand-over and its quit: exec taking over from an older
// instance (the launches and the quit asked for meanwhile held until this launcher has won), a newer
// instance's request to quit, the update check's outcome, and the quit sequence: a launch still
// waiting for its turn given up, the background updater run given a while, the Ready run of a
// ready update, the wait for queued problem reports, the executors shut down.

#include "launcher/app/Application.h"

#include "foundation/time/Waiting.h"
#include "launcher/app/launch/GameLaunchController.h"
#include "launcher/app/LauncherInstance.h"
#include "launcher/app/update/LauncherUpdateScheduler.h"
#include "launcher/app/ShutdownController.h"
#include "launcher/app/TimeScale.h"
#include "installation/LauncherFolders.h"
#include "launcher/frontend/MetricsManager.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "diagnostics/ProblemReportSender.h"
#include "online/Authenticator.h"
#include "online/RefreshTokenProvider.h"
#include "platform/SingleInstanceErrors.h"

#include <chrono>
#include <exception>
#include <utility>

namespace orv::launcher {

namespace {

using holvex::fundamentals::Optional;

constexpr std::chrono::milliseconds problemReportPollInterval{100};
// How long quitting waits for a background updater run before leaving it to finish on its own.
constexpr std::chrono::milliseconds updaterRunQuitWait{5000};

} // namespace

int Application::exec()
{
    auto& guard = *instanceGuard_;
    handingOver_ = true;
    const holvex::fundamentals::ScopedAction handedOver("Single-instance hand-over ended",
                                                        [this] { handingOver_ = false; });
    const QUrl address = launcher_application::singleInstanceChannelAddress();
    if (guard.isOtherInstanceRunning()) {
        holvex::logging::logInformation("Another instance is running.");
        if (launcher_application::waitForOtherInstanceShutdown(guard, address)
            == launcher_application::HandOverOutcome::TakenOverByAnother) {
            holvex::logging::logInformation("Another instance started at the same time has taken over. ORVlauncher "
                                            "will close.");
            return 0;
        }
        holvex::logging::logInformation("The other instance has shutdown, continuing with start-up.");
    }
    Optional<holvex::single_instance::LockFile> lockFile;
    try {
        lockFile = guard.lock();
    } catch (const holvex::single_instance::SingleInstanceError& error) {
        // The mutexes taken before the lock file failed are this launcher's own: a fresh guard lets
        // them go, so that only another launcher's locks count as one running.
        instanceGuard_ = std::make_unique<instance::LauncherInstance>(locksDirectory());
        if (!instanceGuard_->isOtherInstanceRunning()) {
            throw;
        }
        // Launchers started together all waited for the same older one; one of them took the
        // locks first. It is as new as this one and does this one's work, so this one just ends.
        holvex::logging::logInformation("Another instance started at the same time has taken over ({}). "
                                        "ORVlauncher will close.",
                                        holvex::logging::outsideText(error.message()));
        return 0;
    }
    const holvex::fundamentals::ScopedAction releaseLocks("Release single-instance locks", [this, &lockFile] {
        // The channel goes first, so a newer instance never reaches a launcher that holds no lock.
        singleInstanceServer_.reset();
        if (lockFile) {
            lockFile->release();
        }
        // A fresh guard in place of the one that holds the mutexes closes them.
        instanceGuard_ = std::make_unique<instance::LauncherInstance>(locksDirectory());
    });
    singleInstanceServer_ = std::make_unique<launcher_application::SingleInstanceServer>(address);
    connect(singleInstanceServer_.get(), &launcher_application::SingleInstanceServer::initiateShutdown, this,
            &Application::handleShutdownRequest);

    handingOver_ = false;
    // Only the instance that won the hand-over runs the updater.
    updateScheduler_->start();
    // The launches asked for meanwhile run first thing in the loop, before a quit asked for then.
    for (auto& launch : std::exchange(heldLaunches_, {})) {
        QTimer::singleShot(0, this, std::move(launch));
    }
    if (quitRequested_) {
        // Asked to quit while the hand-over ran: the loop ends as soon as it has started.
        QTimer::singleShot(0, this, &QCoreApplication::quit);
    }

    if (authenticator_->refreshTokenProvider().hasRefreshToken()) {
        authenticator_->signInWithPersistedRefreshToken();
        emit signInStarted();
    }
    return QApplication::exec();
}

bool Application::launchOnceHandedOver(const std::function<void()>& launch)
{
    if (!handingOver_) {
        launch();
        return true;
    }
    // A hand-over that fails ends in the emergency launch, and one that this launcher loses ends it
    // without its event loop: a launch now could start the game twice, or never let this one quit.
    holvex::logging::logDebug("A launch waits until the hand-over from the older instance has ended.");
    heldLaunches_.push_back(launch);
    return false;
}

void Application::quitOnceHandedOver()
{
    if (handingOver_) {
        // No event loop runs yet, so a quit now would be lost: exec quits once its loop starts.
        quitRequested_ = true;
        return;
    }
    quit();
}

void Application::handleShutdownRequest()
{
    runUpdaterAtQuit_.exchange(false);
    shutdownController_->shutdownImmediately();
}

void Application::handleAboutToQuit()
{
    // A launch that still waits for another launcher's turn starts nothing once the window is gone.
    gameLaunchController_->abandonLaunch();
    // The detections stop walking the stores' files while the rest of the quit runs; their threads
    // are joined before the application goes (the entry function).
    gameHandler_->stopDetection();
    goodiesManager_->stopDetection();
    // A background run still in progress is given a while, then left to finish on its own.
    updaterRunLeftRunning_ = !updateScheduler_->finish(scaledDuration(updaterRunQuitWait));
    // The settings changed last are on disk before the updater's Ready run reads and writes them.
    settings_.commit();
    if (runUpdaterAtQuit_.load()) {
        runUpdater();
    } else {
        holvex::logging::logInformation("Self-updates disabled, skipping.");
    }
    waitForProblemReports();
}

void Application::runUpdater()
{
    const Optional<bool> otherInstance = instanceGuard_->detectOtherInstance();
    if (otherInstance && *otherInstance) {
        holvex::logging::logInformation("Detected another running instance. Skipping checking if an update is ready.");
        return;
    }
    holvex::logging::logDebug("Checking if the updater is ready.");
    if (!updateReady_.load()) {
        holvex::logging::logInformation("No update is ready to be applied.");
        return;
    }
    const launcher_application::internals::LauncherUpdateParameters parameters;
    holvex::process_launching::ProcessLauncher processLauncher;
    const bool launched = holvex::updater_metadata::runUpdaterImmediately(
        holvex::updater_metadata::UpdateStrategy::Ready, parameters,
        launcher_application::joinPaths(launcher_application::launcherPrefetchFolder().toStdString(),
                                        launcher_application::updaterComponentName),
        processLauncher);
    holvex::logging::logInformation("The updater {} launched in the ready strategy.",
                                    launched ? "was successfully" : "failed to be");
}

void Application::waitForProblemReports()
{
    const std::chrono::seconds timeout(shutdownController_->quitDelay());
    const auto sender = holvex::problem_reports::ProblemReportSender::instance();
    try {
        holvex::fundamentals::waitUntil(
            [&sender] { return sender == nullptr || sender->pendingReportCount() == 0; }, *clock_,
            problemReportPollInterval, timeout);
    } catch (const std::exception&) {
        holvex::logging::logWarning(
            "ORVlauncher will be closed without sending all the queued problem reports due to timeout.");
    }
}

void Application::onUpdateChecked()
{
    holvex::logging::logInformation("Completed Launcher update check.");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    settings_.setValue(QStringLiteral("lastUpdateCheck"), static_cast<qulonglong>(now.count()));
}

void Application::onAboutToQuit()
{
    authenticator_->executor().shutdown();
    authenticator_->disarmAccessTokenTimer();
    metricsManager_->executor().shutdown();
}

} // namespace orv::launcher
