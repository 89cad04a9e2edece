#include "launcher/app/GameLaunchController.h"

#include "foundation/Path.h"
#include "foundation/TracedError.h"
#include "launcher/games/GameLaunching.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

namespace orv::launcher_application {

namespace {

const QString moddedArgument = QStringLiteral("-modded");

} // namespace

GameLaunchController::GameLaunchController(std::string gameDirectory, QStringList arguments,
                                           configuration::Editions editions)
    : gameDirectory_(std::move(gameDirectory)), editions_(std::move(editions)), arguments_(std::move(arguments))
{
}

void GameLaunchController::addArgument(const QString& argument)
{
    if (!arguments_.contains(argument, Qt::CaseSensitive)) {
        arguments_.append(argument);
    }
}

void GameLaunchController::enableDelayedLaunch(const configuration::EditionName& edition)
{
    delayedLaunchEdition_ = holvex::fundamentals::Optional<configuration::EditionName>(edition);
    holvex::logging::logDebug("Enabled delayed launch for edition '{}'.", holvex::logging::outsideText(edition.toStdString()));
}

void GameLaunchController::disableDelayedLaunch()
{
    holvex::logging::logDebug("Delayed launch disabled.");
    delayedLaunchEdition_ = {};
}

void GameLaunchController::onLaunchGame(orv::configuration::EditionName edition)
{
    holvex::fundamentals::Optional<qint64> processId;
    try {
        const auto found = editions_.find(edition);
        if (found == editions_.end()) {
            throw holvex::error_handling::TracedError(
                fmt::format("The game configuration has no edition '{}'.", holvex::logging::outsideText(edition.toStdString())));
        }
        processId = game_handling::launchGame(holvex::file_system::Path(gameDirectory_),
                                              holvex::file_system::Path(found->second), arguments_);
    } catch (const std::exception& error) {
        // The page may ask without end: one line each, the error's message without its stack.
        holvex::logging::logError("Failed to launch the initial game edition '{}'. {}",
                                  holvex::logging::outsideText(edition.toStdString()),
                                  holvex::logging::outsideText(holvex::error_handling::messageOf(error)));
        emit launchFailed();
        return;
    }
    if (processId) {
        emit launchSucceeded(edition);
    } else {
        emit launchFailed();
    }
}

void GameLaunchController::setModsEnabled(bool isEnabled)
{
    modsEnabled_ = isEnabled;
    if (isEnabled) {
        addArgument(moddedArgument);
    } else {
        arguments_.removeAll(moddedArgument);
    }
}

void GameLaunchController::onPerformDelayedLaunch()
{
    if (!delayedLaunchEdition_) {
        holvex::logging::logError("Requested delayed launch, but no game is set.");
        return;
    }
    holvex::logging::logDebug("Performing delayed launch of edition '{}'", holvex::logging::outsideText(delayedLaunchEdition_->toStdString()));
    // A copy: the remembered edition stays remembered whatever the launch's receivers do.
    onLaunchGame(*delayedLaunchEdition_);
}

} // namespace orv::launcher_application
