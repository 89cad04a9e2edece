// The application's mods: the launch held behind a deployment (held by the launch step in
// ApplicationLaunch.cpp), the user's switch and the page's requests, and the detector's and the
// deployment's outcomes, which store the switch and release or fail the held launch. Everything here
// runs on the main thread.

#include "launcher/app/Application.h"

#include "launcher/app/launch/GameLaunchController.h"
#include "launcher/games/ModsDetector.h"
#include "launcher/games/ModsManager.h"

#include <utility>

namespace orv::launcher {

namespace {

using holvex::fundamentals::Optional;

} // namespace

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
