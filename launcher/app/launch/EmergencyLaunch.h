#pragma once
// The launcher's last resort: when it crashes, or cannot take over from another launcher, it starts
// the game directly from the game directory of its command line, without a window. The crash
// handlers share one process-wide holder of the launch function; its mutex serialises storing,
// running and dropping it, so a second crash on another thread waits for the first launch.
//
// A process launches at most once this way (a terminate is followed by an abort, and both may
// arrive), and after an emergency launch an abort or terminate ends the process: a handler that
// returned would leave the launcher running, and its own fallback would start the game again.

#include "foundation/Optional.h"
#include "launcher/configuration/GameEnvironment.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orv::launcher {

/// The executable of the game's fallback edition, relative to the game directory; empty, after an
/// error line, when the game configuration does not list that edition (it is not checked when the
/// configuration is read).
holvex::fundamentals::Optional<std::string> fallbackExecutable(const configuration::GameEnvironment& game);

/// The process's exit code after an emergency launch.
inline constexpr int emergencyExitCode = -1;

/// The only state the crash handlers share; made on first use, destroyed at process exit.
struct EmergencyLaunchHolder {
    std::mutex mutex;
    std::function<void()> launch;
    /// Set once the stored function ran or the launcher started a game; later requests start
    /// nothing.
    bool launched = false;
    /// The thread running the launch, so that a crash inside it does not wait for itself.
    std::atomic<std::thread::id> runner{};
};

EmergencyLaunchHolder& emergencyLaunchHolder();

/// A function that calls emergencyLaunch with the argument copies; both must outlive it.
std::function<void()> makeEmergencyLaunchFunction(int& argc, char** argv);

/// Starts the fallback edition of the game of the command line's game directory with the arguments
/// the launcher does not consume. Uses the running Qt application's arguments, or a core
/// application made from the copies for the call. Logs and starts nothing without a game directory
/// or with an edition the game configuration does not list; throws what reading the game
/// configuration throws.
void emergencyLaunch(int& argc, char** argv);

/// Stores the function, replacing an earlier one, and installs onTerminate and onAbortSignal.
void installEmergencyLaunch(std::function<void()> launch);

/// Restores the default abort handling, clears the terminate handler and, under the holder's
/// mutex, drops the stored function, so a crash during teardown starts nothing.
void removeEmergencyLaunch();

/// Runs the stored function under the holder's mutex unless one already ran or the game was
/// already started; logs what it throws. Answers whether the game has been started by this
/// process (now or before).
bool runEmergencyLaunch();

/// Notes that the launcher itself started a game: a crash or a failed hand-over afterwards must not
/// start it a second time.
void recordGameLaunched();

/// The SIGABRT handler: logs, runs the emergency launch and ends the process with
/// emergencyExitCode.
void onAbortSignal(int signalNumber);

/// The std::terminate handler: logs the exception in flight and, when there is one, runs the
/// emergency launch. It returns, so the runtime aborts and onAbortSignal ends the process.
void onTerminate();

} // namespace orv::launcher
