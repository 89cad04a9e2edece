// The application's sign-in and sign-out: the page's code and sign-out requests, and what a finished
// sign-in stores and starts (the user, the login rewards' check, the last played editions, the
// user's mods switch) and what a sign-out forgets. Everything here runs on the main thread.

#include "launcher/app/Application.h"

#include "launcher/app/launch/GameLaunchController.h"
#include "launcher/games/Rewards.h"
#include "online/Authenticator.h"
#include "online/HttpClientManager.h"
#include "online/RefreshTokenProvider.h"

namespace orv::launcher {

namespace {

using holvex::fundamentals::Optional;
using holvex::fundamentals::UserIdType;

} // namespace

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

} // namespace orv::launcher
