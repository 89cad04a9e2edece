// The application's rewards: the fetched reward status of a game (Nexvale Prime's rewards stored as
// unlocked for the user), the check of the other detected games' rewards once a user is signed in,
// and the end of a headless run, which only unlocks the rewards. Everything here runs on the main
// thread, but for the wait for a sign-in.

#include "launcher/app/Application.h"

#include "foundation/TracedError.h"
#include "foundation/time/Waiting.h"
#include "launcher/app/ShutdownController.h"
#include "launcher/app/TimeScale.h"
#include "launcher/games/Rewards.h"
#include "logging/LogTemplate.h"
#include "online/HttpClientManager.h"

#include <chrono>
#include <exception>
#include <set>
#include <string>
#include <utility>

namespace orv::launcher {

namespace {

using holvex::authentication::AuthenticationMethod;
using holvex::fundamentals::UserIdType;

constexpr std::chrono::milliseconds signInPollInterval{500};
constexpr std::chrono::milliseconds signInWaitLimit{60'000};
const char* const rewardsCheckOperation = "Waiting for sign-in to check rewards.";

} // namespace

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
            // The same game may be installed through several stores, and each store's result comes
            // on its own: its rewards are asked once in the run.
            for (const auto& [platform, detected] : games) {
                for (const environment::OrvGameId& game : detected) {
                    if (game != gameEnvironment_.initialGameId && rewardsChecked_.insert(game).second) {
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
