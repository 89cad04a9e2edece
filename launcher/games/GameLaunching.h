#pragma once
// Starting a game's executable and reading the installed version of the first game.

#include "foundation/Optional.h"
#include "foundation/Path.h"
#include "launcher/games/GameIdentifiers.h"

#include <QStringList>
#include <QtGlobal>

#include <string>

namespace orv::game_handling {

/// Notes the processes that run now as those that ran before this launcher run: a copy of a game's
/// executable among them (the game that started the launcher, one left from an earlier run) never
/// holds a launch back. The entry function calls it first thing; without that call the first
/// runningNewCopyOf (or launchGame) notes them. Later calls change nothing. A process table that
/// cannot be read notes none.
void noteProcessesAtStart();

/// The id of a process (other than this one) that runs from the program file's path (after symbolic
/// links are resolved) and did not run when this launcher run started (noteProcessesAtStart): a
/// copy that this run or another launcher started since. Empty when none does or the program file
/// does not exist.
holvex::fundamentals::Optional<qint64> runningNewCopyOf(const std::string& program);

/// Starts the executable (relative to the game directory) detached, with the game directory as its
/// working folder and the arguments unchanged and in order; the new process's id, or empty after
/// the error line "Failed to launch game!". The game inherits the launcher's environment and
/// outlives it. While a copy of the executable started since this run began still runs
/// (runningNewCopyOf: this run's own launch, or that of a launcher started together with it),
/// nothing is started and that process's id is the answer (after an information line); a copy that
/// ran before this run (the game that started the launcher) does not hold the start back.
holvex::fundamentals::Optional<qint64> launchGame(const holvex::file_system::Path& gameDirectory,
                                                  const holvex::file_system::Path& executable,
                                                  const QStringList& arguments);

/// The ProductVersion text of the executable's version resource, unchanged, for the first game;
/// empty for any other game (the file is not touched) and, after an error line, when the resource
/// cannot be read. Never throws for a bad executable.
holvex::fundamentals::Optional<std::string> detectGameVersion(const environment::OrvGameId& game,
                                                              const holvex::file_system::Path& executable);

} // namespace orv::game_handling
