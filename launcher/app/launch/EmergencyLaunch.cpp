/*
 * Starts the game's fallback edition directly when the launcher itself cannot go on. Installing
 * stores a launch function and points the terminate and abort handlers here; both end up in
 * runEmergencyLaunch, as does a caller whose hand-over failed. That function decides under the
 * holder's mutex whether anything is still to be started, using a flag that ordinary launches set
 * through recordGameLaunched. The stored function then reads the command line afresh, looks up the
 * fallback executable and launches it.
 */
#include "launcher/app/launch/EmergencyLaunch.h"

#include "diagnostics/LoggingSetup.h"
#include "foundation/files/Path.h"
#include "launcher/app/LauncherOptions.h"
#include "launcher/games/GameLaunching.h"
#include "logging/LogTemplate.h"
#include "oslayer/AbortHandler.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdlib>
#include <exception>
#include <memory>

namespace orv::launcher {

using holvex::logging::logCritical;
using holvex::logging::logFatal;

holvex::fundamentals::Optional<std::string> fallbackExecutable(const configuration::GameEnvironment& game)
{
    const auto found = game.editions.find(game.fallbackEdition);
    if (found == game.editions.end()) {
        holvex::logging::logError("The game configuration has no executable for its fallback edition '{}'.",
                                  game.fallbackEdition);
        return {};
    }
    return found->second;
}

EmergencyLaunchHolder& emergencyLaunchHolder()
{
    static EmergencyLaunchHolder holder;
    return holder;
}

std::function<void()> makeEmergencyLaunchFunction(int& argc, char** argv)
{
    // The count is captured by reference and the array as a pointer, so the launch sees both as
    // they are when it runs, not as they were at installation.
    return [&argc, argv] { emergencyLaunch(argc, argv); };
}

void emergencyLaunch(int& argc, char** argv)
{
    // Declared at function level so that an application made here lasts until the launch below is
    // done; Qt allows one application object at a time, hence the check.
    std::unique_ptr<QCoreApplication> ownApplication;
    if (QCoreApplication::instance() == nullptr) {
        ownApplication = std::make_unique<QCoreApplication>(argc, argv);
    }
    // The arguments as given: the running application may have been handed fewer.
    QStringList arguments;
    for (int index = 0; index < argc; ++index) {
        arguments.append(QString::fromLocal8Bit(argv[index]));
    }
    const launcher_application::LauncherOptions options(arguments);
    if (!options.gameDirectory) {
        logCritical("Path to the game's directory is unknown. Cannot fall back to launching the game.");
        return;
    }
    // What this throws is not caught here: runEmergencyLaunch logs it.
    const configuration::GameEnvironment game(options.gameDirectory->text());
    const auto executable = fallbackExecutable(game);
    if (!executable) {
        // Guessing another edition could start a program the game never meant as its fallback.
        logCritical("The fallback edition '{}' is not among the game's editions. Cannot fall back to launching the game.",
                    game.fallbackEdition);
        return;
    }
    game_handling::launchGame(*options.gameDirectory, holvex::file_system::Path(*executable), options.gameArguments);
}

void installEmergencyLaunch(std::function<void()> launch)
{
    // The holder is made and filled before the handlers are set, so a crash right after their
    // installation finds the function in place.
    EmergencyLaunchHolder& holder = emergencyLaunchHolder();
    {
        const std::lock_guard<std::mutex> lock(holder.mutex);
        holder.launch = std::move(launch);
    }
    std::set_terminate(onTerminate);
    oslayer::setAbortHandler(onAbortSignal);
}

void removeEmergencyLaunch()
{
    // The handlers go before the function. A launch already running on another thread holds the
    // mutex, so the lock below waits for its end before the function is dropped.
    oslayer::restoreDefaultAbortHandling();
    std::set_terminate(nullptr);
    EmergencyLaunchHolder& holder = emergencyLaunchHolder();
    const std::lock_guard<std::mutex> lock(holder.mutex);
    holder.launch = nullptr;
}

bool runEmergencyLaunch()
{
    EmergencyLaunchHolder& holder = emergencyLaunchHolder();
    // Checked before locking because std::mutex is not recursive: a crash inside the launch comes
    // back here on the same thread and would otherwise wait for itself.
    if (holder.runner.load() == std::this_thread::get_id()) {
        return true;
    }
    const std::lock_guard<std::mutex> lock(holder.mutex);
    // The usual second visit: onTerminate has launched the game, the abort that follows calls this
    // again, and it stops here.
    if (holder.launched) {
        holvex::logging::logInformation("The game has already been started by this launcher, it is not started again.");
        return true;
    }
    // Nothing is stored before installEmergencyLaunch or after removeEmergencyLaunch.
    if (!holder.launch) {
        return false;
    }
    // Marked before it runs: a crash inside the launch must not start a second one.
    holder.launched = true;
    holder.runner.store(std::this_thread::get_id());
    // Exceptions end here so that the runner is cleared and the calling handler can finish its
    // work; launched stays set, so a launch that threw is not tried again.
    try {
        holder.launch();
    } catch (const std::exception& error) {
        logFatal("An exception occurred during crash handling: {}", holvex::logging::outsideText(error.what()));
    } catch (...) {
        logFatal("An unknown exception occurred during crash handling.");
    }
    // A default id equals no running thread's, so later callers get past the first check to the
    // mutex.
    holder.runner.store(std::thread::id());
    return true;
}

void recordGameLaunched()
{
    EmergencyLaunchHolder& holder = emergencyLaunchHolder();
    const std::lock_guard<std::mutex> lock(holder.mutex);
    holder.launched = true;
}

void onAbortSignal(int signalNumber)
{
    logFatal("Abort handler invoked, {}.", signalNumber);
    runEmergencyLaunch();
    // _Exit runs no destructor: the log file's buffered lines (the launch's own among them) are
    // written out first.
    holvex::logging::flushLogFiles();
    // Returning would let an abort sent from outside leave the launcher running, and its frontend
    // fallback would start the game a second time.
    std::_Exit(emergencyExitCode);
}

void onTerminate()
{
    logFatal("An unexpected exception or terminate was invoked.");
    const std::exception_ptr exception = std::current_exception();
    // Terminate can come without an exception, for instance when a joinable std::thread is
    // destroyed. The launch is then left to onAbortSignal.
    if (!exception) {
        return;
    }
    try {
        // Rethrowing is the way to reach the exception's type and text; the handlers below catch
        // it at once.
        std::rethrow_exception(exception);
    } catch (const std::exception& error) {
        logFatal("An unexpected exception caused the crash. {}", holvex::logging::outsideText(error.what()));
    } catch (...) {
        logFatal("An unexpected and unknown exception caused the crash.");
    }
    runEmergencyLaunch();
}

} // namespace orv::launcher
