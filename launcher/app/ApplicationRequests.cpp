// The application's handling of the frontend's requests and of the services' results: launching
// the initial game (directly, behind a mods deployment, or with the fallback edition when the page
// fails), the page's load outcome, sign-in and sign-out with what a sign-in stores, reward checks,
// language, mods, the merchandise store and metrics. Everything here runs on the main thread.

#include "launcher/app/Application.h"

#include "foundation/TracedError.h"
#include "foundation/Waiting.h"
#include "launcher/app/GameLaunchController.h"
#include "launcher/app/GearStoreHandler.h"
#include "launcher/app/ShutdownController.h"
#include "launcher/app/TimeScale.h"
#include "launcher/frontend/MetricsManager.h"
#include "launcher/games/ModsDetector.h"
#include "launcher/games/ModsManager.h"
#include "launcher/games/Rewards.h"
#include "logging/LogTemplate.h"
#include "online/Authenticator.h"
#include "online/HttpClientManager.h"
#include "online/RefreshTokenProvider.h"

#include <QVariant>

#include <chrono>
#include <exception>
#include <set>
#include <string>
#include <utility>

namespace orv::launcher {

namespace {

using holvex::authentication::AuthenticationMethod;
using holvex::fundamentals::Optional;
using holvex::fundamentals::UserIdType;


constexpr std::chrono::seconds headlessQuitDelay{30};
constexpr std::chrono::milliseconds signInPollInterval{500};
constexpr std::chrono::milliseconds signInWaitLimit{60'000};
const char* const rewardsCheckOperation = "Waiting for sign-in to check rewards.";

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

bool Application::takePendingDelayedLaunch()
{
    return std::exchange(delayedLaunchPending_, false);
}

void Application::onFrontendMetricsDataReceived(QString type, QString date, QVariant data)
{
    metricsManager_->onFrontendMetricsDataReceived(type, date, data);
}

void Application::onLaunchInitialGame(orv::configuration::EditionName edition)
{
    launchOnceHandedOver([this, edition] { launchInitialGameNow(edition); });
}

void Application::launchInitialGameNow(const orv::configuration::EditionName& edition)
{
    if (!options_.isModsModeLaunch) {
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

void Application::onSignInWithAuthorizationCode(QString code)
{
    authenticator_->signInWithAuthorizationCode(code.toStdString());
    emit signInStarted();
}

void Application::onSignOutRequested()
{
    authenticator_->disarmAccessTokenTimer();
    const bool hasAuthentication = httpClientManager_->tokenState() != holvex::http::TokenState::NotAvailable;
    httpClientManager_->clearAuthenticationIfAny();
    if (!hasAuthentication) {
        // Nothing for the HTTP stack to drop, so it reports no loss (a user known from an earlier
        // run, still offline): finish the sign-out here, so that the persisted token goes too and
        // the page learns the outcome.
        onSignOutFinished();
    }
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

void Application::onSignInFinished(holvex::authentication::AuthenticationMethod method,
                                   holvex::http::SignInResult result)
{
    // The window learns the outcome last, whatever happens below.
    const holvex::fundamentals::ScopedAction finished("signInFinished",
                                                      [this, method, result] { emit signInFinished(method, result); });
    if (result.status != 0) {
        return;
    }
    const UserIdType user = result.userId;
    writeLastKnownUserId(settings_, user);

    const Optional<bool> rewardsUnlocked = readLoginRewardsUnlocked(settings_, user);
    rewards_->fetchGameRewardStatus(gameEnvironment_.initialGameId, user, method,
                                    rewardsUnlocked.hasValue() && *rewardsUnlocked);

    auto editions = readLastPlayedEditions(settings_, user);
    editions.emplace(gameEnvironment_.initialGameId, gameEnvironment_.fallbackEdition);
    emit lastPlayedEditionsChanged(editions);

    const auto switches = readGameModsEnabled(settings_, user);
    if (switches.find(gameEnvironment_.initialGameId) == switches.end()) {
        writeGameModEnabled(settings_, user, gameEnvironment_.initialGameId, gameLaunchController_->modsEnabled());
    }
}

void Application::onSignOutFinished()
{
    authenticator_->clearUserCredentials()();
    authenticator_->refreshTokenProvider().removeRefreshToken();
    emit signOutFinished();
}

void Application::onWexaRewardsFetchSuccess(holvex::fundamentals::UserIdType user, orv::environment::OrvGameId game,
                                            holvex::fundamentals::Optional< ::QString> reply)
{
    holvex::logging::logDebug("Successfully fetched the WEXA rewards of '{}' for {} with reply '{}'.", game, user,
                              reply.hasValue() ? reply->toStdString() : std::string());
    if (game == environment::nexvalePrimeGameId) {
        holvex::logging::logInformation("Marking Nexvale Prime rewards as unlocked for user {}.", user);
        writeLoginRewardsUnlocked(settings_, user);
    }
    emit gameRewardStatusFetched(game, reply);
}

void Application::onGameLaunchSuccess(holvex::fundamentals::SupportedPlatform platform,
                                      orv::environment::OrvGameId game,
                                      holvex::fundamentals::Optional<orv::configuration::EditionName> edition)
{
    if (edition.hasValue()) {
        // The user first: the provider reads its keys at the top level, outside any group.
        const UserIdType user = userIdProvider_();
        writeLastPlayedEdition(settings_, user, game, *edition);
    }
    // The launcher has done its work: it quits once the launch is reported, whether or not the
    // report got through.
    metricsManager_->onGameLaunchSuccess(platform, game, [this](bool) {
        if (options_.headless) {
            shutdownController_->shutdown(Optional<std::int64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(scaledDuration(headlessQuitDelay)).count()));
        } else {
            shutdownController_->shutdown();
        }
    });
}

void Application::checkGameRewards(orv::launcher_frontend::DetectedGamesByPlatform games)
{
    // Polled from the operation's own thread: only the HTTP manager's sign-in state, which is safe
    // to read from any thread.
    holvex::http::HttpClientManager* manager = httpClientManager_.get();
    const holvex::fundamentals::SimpleClock* waitClock = &clock();
    applicationExecutor_->execute<bool>(
        rewardsCheckOperation,
        [manager, waitClock](const holvex::fundamentals::AbortSignal& abortSignal) {
            holvex::fundamentals::waitUntil(
                [manager, &abortSignal] { return abortSignal.isAborted() || manager->isAuthenticated(); },
                *waitClock, scaledDuration(signInPollInterval), scaledDuration(signInWaitLimit));
            return true;
        },
        [this, games = std::move(games)](bool&&) {
            holvex::logging::logDebug("Checking non-initial game rewards.");
            const UserIdType user = userIdProvider_();
            // The same game may be installed through several stores: its rewards are asked once.
            std::set<environment::OrvGameId> handled{gameEnvironment_.initialGameId};
            for (const auto& [platform, detected] : games) {
                for (const environment::OrvGameId& game : detected) {
                    if (handled.insert(game).second) {
                        rewards_->fetchGameRewardStatus(game, user, AuthenticationMethod::RefreshToken, true);
                    }
                }
            }
        },
        [](const std::exception& error) {
            holvex::logging::logError("Non-initial game rewards check failed: {}",
                                      holvex::error_handling::messageOf(error));
        });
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

void Application::onHeadlessRewardsSuccess()
{
    holvex::logging::logDebug("Finished unlocking rewards in headless mode, application will quit in {} seconds.",
                              shutdownController_->quitDelay());
    shutdownController_->shutdown();
}

void Application::onHeadlessRewardsFailure()
{
    holvex::logging::logDebug("Finished waiting for rewards in headless mode, application will now quit.");
    shutdownController_->shutdownImmediately();
}

} // namespace orv::launcher
