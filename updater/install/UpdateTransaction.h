#pragma once
// The update's transaction: the components of one update, each moved into place by its own mover
// under its own journal, committed together or undone together. The caller moves the components
// (with the update state marked in progress first and the instance lock held throughout) and hands
// each moved one over; from then on the order of the commit is the transaction's.
//
// Commit, step by step, and what a crash or a power cut at each point leaves:
// 1. The folders every mover touched are flushed, so the new files' names and the kept copies'
//    names are on the disk before a commit may claim them. Up to the end of this step no journal
//    holds the commit: the next start undoes every component (updater/install/InterruptedMove.h).
//    A failed flush undoes every component now.
// 2. The commit, carrying the update's record, is written into the first component's journal. That
//    write decides the update: Written commits it for every component, since the next start finishes
//    every component forward when any journal holds the commit; NotWritten undoes every component
//    now; Unknown touches nothing more and leaves journals and kept copies to the next start, which
//    reads the journal and finishes or undoes the update as it says. The other journals get the
//    commit too; a failure there changes nothing, as the first one carries it.
// 3. The kept copies (".old") are deleted and the touched folders flushed again. A copy that cannot
//    be deleted (another program holds it beyond the wait) is a warning: it goes with the record
//    into self-update.ini as a pending deletion, which a later run deletes.
// 4. The record is written into self-update.ini, with the clean-up of what earlier versions left,
//    and the cleaned folders are flushed; an old file the clean-up cannot delete is added to the
//    pending deletions. A failed flush in step 3, or a failure here, leaves the journals committed
//    (the commit answers false after step 4 was tried): the next start finishes the deletions, the
//    record and the clean-up from the commit.
// 5. The journals are removed, the update's last trace, the first one (which carries the commit)
//    last: a journal left behind always has a committed one beside it. One that cannot be removed
//    stops the removal; the update is done, and the next start finishes it again from the commit
//    and removes them.
//
// In an elevated run nothing of this goes through a symbolic link or junction
// (updater/install/LinkPolicy.h states what such a run may change): a step the OS layer refuses for
// a link fails as any failure of that step does, with what the step above says it leaves, and the run
// ends with -31 for the next run with the user's own rights to finish or undo the update.
//
// What it does not promise: the new files' data on the disk (the download wrote it through before
// the move), the update state files (marking and clearing them is the caller's), an undo that
// succeeds (a mover undoes every step it can, and one that cannot undo them all keeps its journal,
// and the next Rollback run tries again), nor any order between components other than the first
// journal's commit coming before anything is deleted and its removal coming after every other.

#include "foundation/CmdlineOptions.h"
#include "updater/install/ComponentMover.h"
#include "updater/install/MoveJournal.h"
#include "updater/install/SelfUpdateSettings.h"
#include "updater/shared/UpdaterConfiguration.h"

#include <memory>
#include <vector>

namespace orv::updater_components {

class UpdateTransaction {
public:
    /// The configuration and the self-update settings are borrowed and must outlive the transaction.
    /// The record is what the update writes into self-update.ini, read before anything was moved.
    UpdateTransaction(const holvex::updater_shared::IUpdaterConfiguration& configuration,
                      const SelfUpdateSettingsFile& selfUpdateSettings, UpdateRecord record);

    /// Takes a component that its mover moved whole, its journal holding every step; the first one
    /// added carries the commit.
    void add(std::unique_ptr<ComponentMover> mover);

    /// Undoes every component added, in the order added, each as far as it can. A component that
    /// cannot be undone whole keeps its journal.
    void undo();

    /// Commits the moved components together, deletes the ".old" copies, records the update and
    /// removes the journals, in the order and with the promises above. True when the update is
    /// recorded (copies and files left for a later run, or a journal that stays, included); false
    /// when the commit, the record or a flush failed (what is left is then as the step above says).
    bool commit();

    /// Whether a move is left unfinished in the install folders the options name: a journal of an
    /// earlier run that was killed, or of one that could not undo, waits to be finished or undone.
    static bool unfinishedMoveWaits(const holvex::commandline::CmdlineOptions& options);

private:
    const holvex::updater_shared::IUpdaterConfiguration& configuration_;
    const SelfUpdateSettingsFile& selfUpdateSettings_;
    UpdateRecord record_;
    std::vector<std::unique_ptr<ComponentMover>> movers_;
};

} // namespace orv::updater_components
