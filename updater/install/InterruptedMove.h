#pragma once
// A move that an earlier run left unfinished (killed, or stopped by a failure it could not undo):
// found from the move journals in the install folders that the command line names, without any
// manifest, and resolved as a whole. When any component's journal holds the commit, the update was
// committed and every component is finished forward (the ".old" copies deleted, the record in
// self-update.ini written from the commit); otherwise every component is undone. A component is
// never committed on its own.

#include "foundation/CmdlineOptions.h"
#include "updater/install/MoveJournal.h"
#include "updater/shared/UpdaterConfiguration.h"

#include "updater/install/SelfUpdateSettings.h"

#include <vector>

namespace orv::updater_components {

/// The journals that exist for the components the options name (the launcher's in
/// "clientUpdatePath", the updater's in "redistUpdatePath").
std::vector<MoveJournal> existingMoveJournals(const holvex::commandline::CmdlineOptions& options);

/// Finishes or undoes the interrupted move of every journal; each journal is removed once its
/// component is whole, those without the commit first. A step outside the component's install
/// folder as written is ignored after a warning; every other is done, also one behind a link that
/// this run does not follow (LinkPolicy.h), which the OS layer then refuses as a step that cannot
/// be done. A finish lists the kept copies it cannot
/// delete for a later run (UpdateRecording.h); an undo does every step it can. True when the
/// install is whole (a journal that could not be removed stays for the next start, after a
/// warning); false (after a logged error) when a journal cannot be read or refused, a step is
/// left undone, or the record or a flush fails, with the journals of what is left kept for the
/// next try.
bool resolveInterruptedMove(const holvex::updater_shared::IUpdaterConfiguration& configuration,
                            const SelfUpdateSettingsFile& selfUpdateSettings);

} // namespace orv::updater_components
