/*
 * Launches a game edition on a separate thread and reports the outcome as a signal on the
 * controller's own thread. A request passes the checks in onLaunchGame, the thread calls
 * launchGame, and a queued call brings the process id back to finishLaunch, which emits the
 * signal. The abort signal is the state both threads use; the launch works on copies of the
 * directory, executable and arguments. The mods flag and the remembered edition shape later
 * launches, and abandonLaunch ends everything for good by raising the abort signal and joining the
 * thread.
 */
#include "launcher/app/launch/GameLaunchController.h"

#include "foundation/files/Path.h"
#include "foundation/TracedError.h"
#include "launcher/app/launch/EmergencyLaunch.h"
#include "launcher/games/GameLaunching.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"

#include <QMetaObject>

#include <exception>
#include <system_error>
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

GameLaunchController::~GameLaunchController()
{
    // The thread uses this object and its abort signal, and destroying a std::thread that is still
    // joinable would call std::terminate.
    abandonLaunch();
}

void GameLaunchController::abandonLaunch()
{
    // Raised before the join, so that a launch waiting for its turn gives up instead of holding
    // the quit for the whole wait.
    abandoned_.abort(holvex::fundamentals::AbortReason::ClientShutdown);
    if (launchThread_.joinable()) {
        launchThread_.join();
    }
    launching_ = false;
}

void GameLaunchController::onLaunchGame(orv::configuration::EditionName edition)
{
    const std::string editionText = holvex::logging::outsideText(edition.toStdString());
    const auto found = editions_.find(edition);
    // This check precedes the one for a running launch, so an unknown edition gets launchFailed
    // even while another edition is starting.
    if (found == editions_.end()) {
        // The page may ask without end: one line each, without a stack.
        holvex::logging::logError("Failed to launch the initial game edition '{}'. The game configuration has no "
                                  "edition '{}'.",
                                  editionText, editionText);
        emit launchFailed();
        return;
    }
    if (launching_) {
        holvex::logging::logInformation("A launch of the game is under way; the request for edition '{}' is "
                                        "answered by it.",
                                        editionText);
        return;
    }
    // Nothing here lowers the abort signal again, so after abandonLaunch each request for a known
    // edition ends at this point.
    if (abandoned_.isAborted()) {
        holvex::logging::logInformation("The launcher is quitting; edition '{}' is not launched.", editionText);
        return;
    }
    launching_ = true;
    // Assigning to a std::thread that is still joinable would end the process, so the finished one
    // is joined first.
    if (launchThread_.joinable()) {
        launchThread_.join(); // the previous launch's, which has reported its outcome
    }
    // The copies let setModsEnabled or addArgument change arguments_ during a launch without
    // touching what the thread reads; such a change counts from the next launch.
    auto launch = [this, edition, editionText, directory = gameDirectory_, executable = found->second,
                   arguments = arguments_] {
        // Stays empty both when launchGame throws and when it gives no id; finishLaunch turns
        // either into launchFailed.
        holvex::fundamentals::Optional<qint64> processId;
        try {
            processId = game_handling::launchGame(holvex::file_system::Path(directory),
                                                  holvex::file_system::Path(executable), arguments,
                                                  game_handling::launchTurnWait, &abandoned_);
            if (processId) {
                // Noted here, not once the outcome is reported: a quit or a crash before then must
                // not have the emergency launch start the game again.
                launcher::recordGameLaunched();
            }
        } catch (const std::exception& error) {
            holvex::logging::logError("Failed to launch the initial game edition '{}'. {}", editionText,
                                      holvex::logging::outsideText(holvex::error_handling::messageOf(error)));
        }
        if (!abandoned_.isAborted()) {
            QMetaObject::invokeMethod(
                this, [this, edition, processId] { finishLaunch(edition, processId); }, Qt::QueuedConnection);
        }
    };
    try {
        // The thread gets a copy of the lambda, so the original is still whole for the direct call
        // when no thread can be created.
        launchThread_ = std::thread(launch);
    } catch (const std::system_error&) {
        // No thread to be had: the launch runs here, the outcome still follows as an event.
        launch();
    }
}

void GameLaunchController::finishLaunch(const configuration::EditionName& edition,
                                        const holvex::fundamentals::Optional<qint64>& processId)
{
    // Cleared before the signals, so a receiver of launchFailed can ask for another launch
    // straight away.
    launching_ = false;
    // The quit may have come after the thread queued this call but before it ran.
    if (abandoned_.isAborted()) {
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
        // Switching on twice leaves one "-modded", since addArgument skips an equal entry;
        // switching off also removes one that came from the command line.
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
