// The application's handling of the frontend's requests and of the services' results.

#include "launcher/app/Application.h"

namespace orv::launcher {

void Application::onFrontendMetricsDataReceived(QString /*type*/, QString /*date*/, QVariant /*data*/) {}

void Application::onLaunchInitialGame(orv::configuration::EditionName /*edition*/) {}

void Application::onSignInWithAuthorizationCode(QString /*code*/) {}

void Application::onSignOutRequested() {}

void Application::onLanguageChangeRequested(holvex::fundamentals::language::QuvLanguage /*language*/) {}

void Application::onOpenStoreRequested() {}

void Application::onFrontEndLoadSucceeded() {}

void Application::onFrontEndLoadFailed() {}

void Application::onModsEnabledChangeRequested(bool /*isEnabled*/) {}

void Application::onModsDeployAbortRequested() {}

void Application::onOpenModsErrorLog() {}

void Application::onSignInFinished(holvex::authentication::AuthenticationMethod /*method*/,
                                   holvex::http::SignInResult /*result*/)
{
}

void Application::onSignOutFinished() {}

void Application::onWexaRewardsFetchSuccess(holvex::fundamentals::UserIdType /*user*/,
                                            orv::environment::OrvGameId /*game*/,
                                            holvex::fundamentals::Optional< ::QString> /*reply*/)
{
}

void Application::onGameLaunchSuccess(holvex::fundamentals::SupportedPlatform /*platform*/,
                                      orv::environment::OrvGameId /*game*/,
                                      holvex::fundamentals::Optional<orv::configuration::EditionName> /*edition*/)
{
}

void Application::checkGameRewards(orv::launcher_frontend::DetectedGamesByPlatform /*games*/) {}

void Application::onModsFound() {}

void Application::onDeploySucceeded() {}

void Application::onDeployFailed() {}

void Application::onHeadlessRewardsSuccess() {}

void Application::onHeadlessRewardsFailure() {}

} // namespace orv::launcher
