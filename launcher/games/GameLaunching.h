#pragma once
// Starting a game's executable and reading the installed version of the first game.
//
// A burst of launch requests (launchers started together, clicks, a crash right after a launch)
// starts the game once: every game the user's launcher runs start is recorded in one small file,
// the launch record (launchRecordPath: a line "<process id> <creation time> <user SID> <program
// path>" for each, the process as Windows tells it from every other: its id with its creation time,
// and its token's user), and checking the record, starting the game and recording it are one step
// across processes, taken in turns under the named mutex launchTurnMutexName.
// - An entry counts only while the very process it recorded runs: the process with its id was
//   created at the recorded time, as the recorded user, who is the user of this launcher, and runs
//   from the recorded path. A game that ended, an id that another process reused (a copy of the
//   game started outside any launcher among them), another account's process, an entry from before
//   a restart count for nothing and are dropped by the next launch. A copy of the game that no
//   launcher started (the game that started the launcher, a copy left hanging from before) is in no
//   entry and never holds a launch back.
// - An older launcher's entry ("<process id> <program path>") counts while its process runs from
//   the path as this launcher's user and was created no later than the record was last written
//   (a process created after that cannot be the one it recorded); it is then written with the
//   process's creation time and user, which hold from then on.
// - A launcher killed at any moment releases the turn with its death, and the record holds its old
//   entries or its new ones whole (written as foundation/files/DurableFile.h writes). A game started in
//   the moment between its start and its record goes unrecorded.
// - A record that another program damaged, is no file or is larger than a record grows counts as
//   empty (after a warning) and is written anew by the next launch that changes it; a folder at its
//   path stays, and the failed write is logged. A record that cannot be written is logged; the
//   launch's answer stays.
// - A record file that cannot be read (held by another handle beyond the read's wait, denied, an
//   I/O error), or whose last write time cannot be had while it holds an older launcher's entry, is
//   left as it is: the game is started unchecked and unrecorded, after a warning.
// - A holder that keeps the turn beyond the wait (a launcher that hangs), a turn mutex that cannot
//   be made, or a launcher that cannot tell its own user does not stop a launch: the game is started
//   unchecked and unrecorded, after a warning. A wait that its caller abandons (the launcher quits)
//   starts nothing.

#include "foundation/AbortSignal.h"
#include "foundation/Optional.h"
#include "foundation/files/Path.h"
#include "launcher/games/GameIdentifiers.h"

#include <QStringList>
#include <QtGlobal>

#include <chrono>
#include <string>

namespace orv::game_handling {

/// The named mutex under which launches take turns.
inline constexpr const char* launchTurnMutexName = "Local\\ORV_LAUNCHER_GAME_LAUNCH_MUTEX";

/// How long a launch waits for the turn while another launch holds it.
inline constexpr std::chrono::milliseconds launchTurnWait{10000};

/// The launch record: "launched-games" in the launcher's locks folder.
std::string launchRecordPath();

/// Starts the executable (relative to the game directory) detached, with the game directory as its
/// working folder and the arguments unchanged and in order, and records it; the new process's id,
/// or empty after the error line "Failed to launch game!". The game inherits the launcher's
/// environment and outlives it. While an entry of the launch record that counts (above) names a
/// process that runs from the executable (after symbolic links are resolved), nothing is started
/// and that process's id is the answer, after an information line. `turnWait`: how long to wait for another launch's turn.
/// Raising `abort` (when given) while the launch waits for the turn gives the wait up: nothing is
/// started and the answer is empty, after an information line.
holvex::fundamentals::Optional<qint64> launchGame(const holvex::file_system::Path& gameDirectory,
                                                  const holvex::file_system::Path& executable,
                                                  const QStringList& arguments,
                                                  std::chrono::milliseconds turnWait = launchTurnWait,
                                                  const holvex::fundamentals::AbortSignal* abort = nullptr);

/// The ProductVersion text of the executable's version resource, unchanged, for the first game;
/// empty for any other game (the file is not touched) and, after an error line, when the resource
/// cannot be read. Never throws for a bad executable.
holvex::fundamentals::Optional<std::string> detectGameVersion(const environment::OrvGameId& game,
                                                              const holvex::file_system::Path& executable);

} // namespace orv::game_handling
