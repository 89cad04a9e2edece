// The application's handling of the page's own requests: its load outcome (the detection after a
// success, the fallback edition after a failure; only the first outcome counts), its metrics, the
// language it sets and the merchandise store it opens. Everything here runs on the main thread.

#include "launcher/app/Application.h"

#include "launcher/app/launch/GameLaunchController.h"
#include "launcher/app/GearStoreHandler.h"
#include "launcher/frontend/MetricsManager.h"
#include "launcher/games/ModsDetector.h"
#include "logging/LogTemplate.h"
#include "online/Authenticator.h"
#include "online/RefreshTokenProvider.h"

#include <QVariant>

#include <string>

namespace orv::launcher {

namespace {

using holvex::fundamentals::Optional;

} // namespace

bool Application::isFirstFrontendOutcome(const char* outcome)
{
    if (frontendOutcomeHandled_) {
        holvex::logging::logDebug("Ignoring the GUI's load {}, as its load outcome was already handled.", outcome);
        return false;
    }
    frontendOutcomeHandled_ = true;
    return true;
}

void Application::onFrontEndLoadSucceeded()
{
    if (!isFirstFrontendOutcome("success")) {
        return;
    }
    holvex::logging::logDebug("Successfully loaded the GUI.");
    if (options_.isModsModeLaunch && !options_.areModsEnabled) {
        onLaunchInitialGame(gameEnvironment_.fallbackEdition);
        return;
    }
    modsDetector_->detect();
}

void Application::onFrontEndLoadFailed()
{
    if (!isFirstFrontendOutcome("failure")) {
        return;
    }
    holvex::logging::logError("The GUI failed to load. Launching the initial game's fallback edition.");
    frontendFailed_ = true;
    launchOnceHandedOver([this] { gameLaunchController_->onLaunchGame(gameEnvironment_.fallbackEdition); });
}

void Application::onFrontendMetricsDataReceived(QString type, QString date, QVariant data)
{
    metricsManager_->onFrontendMetricsDataReceived(type, date, data);
}

void Application::onLanguageChangeRequested(holvex::fundamentals::language::QuvLanguage language)
{
    persistLanguage(settings_, language);
}

void Application::onOpenStoreRequested()
{
    holvex::logging::logInformation("Opening the ORV Gear Store.");
    const Optional<std::string> refreshToken = authenticator_->refreshTokenProvider().getRefreshToken();
    if (!refreshToken.hasValue() || refreshToken->empty()) {
        holvex::logging::logWarning("Cannot open the ORV Gear Store as there is not a refresh token.");
        emit openStoreFinished(false);
        return;
    }
    storeHandler_->open(*refreshToken);
}

} // namespace orv::launcher
