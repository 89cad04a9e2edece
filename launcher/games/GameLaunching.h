#pragma once
// Starting a game's executable and reading the installed version of the first game.

#include "foundation/Optional.h"
#include "foundation/Path.h"
#include "launcher/games/GameIdentifiers.h"

#include <QStringList>
#include <QtGlobal>

#include <string>

namespace orv::game_handling {

/// The id of a process (other than this one) started from the program file's path (after symbolic
/// links are resolved); empty when none is or the program file does not exist.
holvex::fundamentals::Optional<qint64> runningProcessOf(const std::string& program);

/// Starts the executable (relative to the game directory) detached, with the game directory as its
/// working folder and the arguments unchanged and in order; the new process's id, or empty after
/// the error line "Failed to launch game!". The game inherits the launcher's environment and
/// outlives it. While a process already runs the executable, nothing is started and that
/// process's id is the answer (after an information line).
holvex::fundamentals::Optional<qint64> launchGame(const holvex::file_system::Path& gameDirectory,
                                                  const holvex::file_system::Path& executable,
                                                  const QStringList& arguments);

/// The ProductVersion text of the executable's version resource, unchanged, for the first game;
/// empty for any other game (the file is not touched) and, after an error line, when the resource
/// cannot be read. Never throws for a bad executable.
holvex::fundamentals::Optional<std::string> detectGameVersion(const environment::OrvGameId& game,
                                                              const holvex::file_system::Path& executable);

} // namespace orv::game_handling
