// The application's mods: a launch held behind a deployment when the user's mods are on, the
// user's switch and the page's requests, and the detector's and the deployment's outcomes, which
// store the switch and release or fail the held launch. Everything here runs on the main thread.

#include "launcher/app/Application.h"

#include "launcher/app/GameLaunchController.h"
#include "launcher/games/ModsDetector.h"
#include "launcher/games/ModsManager.h"

#include <utility>

namespace orv::launcher {

namespace {

using holvex::fundamentals::Optional;

} // namespace

void Application::launchInitialGameNow(const orv::configuration::EditionName& edition)
{
    // An edition the game does not list cannot start: no mods are deployed for it and no settings
    // are read, and the launch controller's one line reports it (a page may ask without end).
    if (!options_.isModsModeLaunch && gameEnvironment_.editions.count(edition) != 0) {
        const auto switches = readGameModsEnabled(settings_, userIdProvider_());
        const auto stored = switches.find(gameEnvironment_.initialGameId);
        const Optional<bool> detected = modsDetector_->detectionResult();
        if (stored != switches.end() && stored->second && detected.hasValue() && *detected) {
            gameLaunchController_->enableDelayedLaunch(edition);
            delayedLaunchPending_ = true;
            modsManager_->deploy();
            return;
        }
    }
    gameLaunchController_->onLaunchGame(edition);
}

bool Application::takePendingDelayedLaunch()
{
    return std::exchange(delayedLaunchPending_, false);
}

void Application::onModsEnabledChangeRequested(bool isEnabled)
{
    if (isEnabled) {
        modsManager_->deploy();
        return;
    }
    writeGameModEnabled(settings_, userIdProvider_(), gameEnvironment_.initialGameId, false);
    gameLaunchController_->setModsEnabled(false);
}

void Application::onModsDeployAbortRequested()
{
    modsManager_->abortDeploy();
}

void Application::onOpenModsErrorLog()
{
    modsManager_->openErrorLog();
}

void Application::onModsFound()
{
    const auto switches = readGameModsEnabled(settings_, userIdProvider_());
    const auto stored = switches.find(gameEnvironment_.initialGameId);
    emit modsEnabledChanged(Optional<bool>(stored != switches.end() && stored->second));
}

void Application::onDeploySucceeded()
{
    writeGameModEnabled(settings_, userIdProvider_(), gameEnvironment_.initialGameId, true);
    emit modsEnabledChanged(Optional<bool>(true));
    emit performDelayedLaunch();
    if (takePendingDelayedLaunch()) {
        // The waiting launch is done: a later deployment (the user switching mods on again) must
        // not start the game a second time.
        gameLaunchController_->disableDelayedLaunch();
    }
}

void Application::onDeployFailed()
{
    writeGameModEnabled(settings_, userIdProvider_(), gameEnvironment_.initialGameId, false);
    emit modsEnabledChanged(Optional<bool>(false));
    if (takePendingDelayedLaunch()) {
        emit launchFailed(gameEnvironment_.initialPlatform, gameEnvironment_.initialGameId);
        gameLaunchController_->disableDelayedLaunch();
    }
}

} // namespace orv::launcher
