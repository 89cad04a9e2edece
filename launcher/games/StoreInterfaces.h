#pragma once
// What the launcher asks of each store platform through which the maker's games are installed: a
// detector of installed games, a launcher that starts a game through the store's own program, and,
// where the store installs bonus content ("goodies") with a game, a handler that finds and opens its
// folder. The launcher application owns one of each per platform for the whole run; the platforms
// and how their objects are built are the entries of StoreRegistry.h.
//
// Contract of every implementation:
// - detect runs on a thread of its own, off the launcher's thread; detectors of different platforms
//   run at the same time, and one object's detect never runs twice at once (a pass that gave up
//   waiting for it does not start it again before it has returned). A goodies handler is asked
//   (hasGoodies, openGoodiesDirectory) on the launcher's thread, also while its detect runs. A store that is absent gives an empty set
//   after a debug line; nothing found gives "No games detected for platform '<platform>'." at debug.
//   A failure it cannot handle leaves as an exception derived from std::exception; StoreBusyError
//   when the store's data is held by its own program for now, so that detecting again later may
//   succeed.
// - detect looks at its abort signal between the entries it reads (folders, files, libraries,
//   products), however many another program put there: once the signal is raised it leaves with
//   DetectionAbortedError before the next one, so the launcher can end without waiting for a walk
//   of the store's files. One entry's read (a file, a folder listing) is not cut short.
// - launch returns once the store's program (or the shell command that asks the store) has started;
//   it does not wait for the game. A game the store has no identifier for throws std::logic_error
//   "The ORV Game ID '<game>' does not have a mapping to a <store's id kind>."; a process that could
//   not be started throws TracedError.
// - A goodies handler's detect remembers one folder per game; hasGoodies answers from the last
//   detection; openGoodiesDirectory shows the remembered folder, or logs an error when there is none.

#include "foundation/AbortSignal.h"
#include "foundation/SupportedPlatform.h"
#include "foundation/TracedError.h"
#include "launcher/games/GameIdentifiers.h"

#include <set>
#include <string>

namespace orv::game_handling {

/// The store's data is held by another program (its writer) for now: nothing was detected, and a
/// detection later may succeed.
class StoreBusyError : public holvex::error_handling::TracedError {
public:
    using TracedError::TracedError;
};

/// The detection was stopped through its abort signal: nothing was detected.
class DetectionAbortedError : public holvex::error_handling::TracedError {
public:
    using TracedError::TracedError;
};

/// Throws DetectionAbortedError "The detection on '<platform>' was stopped." once the signal is
/// raised.
void throwWhenAborted(const holvex::fundamentals::AbortSignal& abort,
                      const holvex::fundamentals::SupportedPlatform& platform);

/// Throws StoreBusyError "The <what> '<path>' is held by another program." when the layer's last
/// error says that the read of the file that just failed met another handle holding it without
/// sharing reading (the store's program rewriting it); otherwise returns.
void throwWhenHeld(const std::string& what, const std::string& path);

class GameDetector {
public:
    virtual ~GameDetector() = default;
    /// The supported games that the platform reports as installed.
    virtual std::set<environment::OrvGameId> detect(const holvex::fundamentals::AbortSignal& abort) = 0;
    /// The same for a caller that never stops it.
    std::set<environment::OrvGameId> detect()
    {
        const holvex::fundamentals::AbortSignal never;
        return detect(never);
    }
    virtual const holvex::fundamentals::SupportedPlatform& platform() const = 0;
    /// Whether detect reads nothing (no file, database or registry) and answers at once, as a
    /// detector whose platform was found absent when it was built does: no thread of its own would
    /// shorten the wait for it.
    virtual bool readsNothing() const { return false; }
};

class GameLauncher {
public:
    virtual ~GameLauncher() = default;
    /// Starts the game through the platform's own program.
    virtual void launch(const environment::OrvGameId& game) = 0;
    virtual const holvex::fundamentals::SupportedPlatform& platform() const = 0;
};

class GoodiesHandler {
public:
    virtual ~GoodiesHandler() = default;
    /// Finds and remembers the goodies folders of the installed games; the games that have one.
    virtual std::set<environment::OrvGameId> detect(const holvex::fundamentals::AbortSignal& abort) = 0;
    /// The same for a caller that never stops it.
    std::set<environment::OrvGameId> detect()
    {
        const holvex::fundamentals::AbortSignal never;
        return detect(never);
    }
    /// Shows the remembered folder in the system's file browser.
    virtual void openGoodiesDirectory(const environment::OrvGameId& game) = 0;
    /// Whether the last detection remembered a folder for the game.
    virtual bool hasGoodies(const environment::OrvGameId& game) const = 0;
    virtual const holvex::fundamentals::SupportedPlatform& platform() const = 0;
};

} // namespace orv::game_handling
