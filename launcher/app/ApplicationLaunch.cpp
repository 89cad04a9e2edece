// The application's game launches: the page's launch of the initial game (held behind a mods
// deployment when the user's mods are on), the headless run's launch of the last played edition, and
// a reported launch, which records the edition and then quits the launcher. Everything here runs on
// the main thread.

#include "launcher/app/Application.h"

#include "launcher/app/launch/GameLaunchController.h"
#include "launcher/app/ShutdownController.h"
#include "launcher/app/TimeScale.h"
#include "launcher/frontend/MetricsManager.h"
#include "launcher/games/ModsDetector.h"
#include "launcher/games/ModsManager.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"

#include <chrono>

namespace orv::launcher {

namespace {

using holvex::fundamentals::Optional;
using holvex::fundamentals::UserIdType;

constexpr std::chrono::seconds headlessQuitDelay{30};

} // namespace

void Application::onLaunchInitialGame(orv::configuration::EditionName edition)
{
    launchOnceHandedOver([this, edition] { launchInitialGameNow(edition); });
}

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

void Application::headlessLaunch()
{
    launchOnceHandedOver([this] {
        holvex::logging::logInformation("Headless launch detected, proceeding to launch the game.");
        const UserIdType user = userIdProvider_();
        const auto editions = readLastPlayedEditions(settings_, user);
        const auto recorded = editions.find(gameEnvironment_.initialGameId);
        configuration::EditionName edition = gameEnvironment_.fallbackEdition;
        if (recorded != editions.end()) {
            if (gameEnvironment_.editions.count(recorded->second) != 0) {
                edition = recorded->second;
            } else {
                // The game no longer offers it (an update dropped it): every start would fail.
                holvex::logging::logWarning("The last played edition '{}' is not among the game's editions, "
                                            "launching the fallback edition '{}'.",
                                            holvex::logging::outsideText(recorded->second.toStdString()),
                                            gameEnvironment_.fallbackEdition);
            }
        }
        onLaunchInitialGame(edition);
    });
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

} // namespace orv::launcher
