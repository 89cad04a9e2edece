#include "updater/install/UpdateTransaction.h"

#include "logging/LogTemplate.h"
#include "updater/install/InterruptedMove.h"
#include "updater/install/CrashPointObserver.h"
#include "updater/install/UpdateRecording.h"

namespace orv::updater_components {

UpdateTransaction::UpdateTransaction(const holvex::updater_shared::IUpdaterConfiguration& configuration,
                                     const SelfUpdateSettingsFile& selfUpdateSettings, UpdateRecord record)
    : configuration_(configuration), selfUpdateSettings_(selfUpdateSettings), record_(std::move(record))
{
}

void UpdateTransaction::add(std::unique_ptr<ComponentMover> mover)
{
    movers_.push_back(std::move(mover));
}

void UpdateTransaction::undo()
{
    for (const std::unique_ptr<ComponentMover>& mover : movers_) {
        // A mover that cannot undo keeps its journal: the next Rollback run tries again.
        mover->undo();
    }
}

bool UpdateTransaction::commit()
{
    // The new files' data went to the disk when they were downloaded; their names in the install
    // (and the kept copies' names) get there now, before a commit may claim them.
    for (const std::unique_ptr<ComponentMover>& mover : movers_) {
        if (!mover->flushTouchedFolders()) {
            undo();
            return false;
        }
    }
    moveStepDone("moved files flushed");
    // The first commit written commits the whole update: every journal gets it before any kept
    // copy goes, so an interrupted commit is finished for every component or for none.
    for (std::size_t index = 0; index < movers_.size(); ++index) {
        const AppendOutcome outcome = movers_[index]->commit(record_);
        if (outcome == AppendOutcome::Written) {
            moveStepDone("commit journaled");
            continue;
        }
        if (index != 0) {
            // Committed by an earlier journal: going on forward is the only way.
            continue;
        }
        if (outcome == AppendOutcome::NotWritten) {
            undo();
        } else {
            // The commit may be on the disk or not: undoing could break a committed update, going
            // on could break one that is not. The journals and the kept copies stay as they are;
            // the next run reads the journal and finishes or undoes the update as it says.
            holvex::logging::logError(
                "Whether the update was committed is unknown; the next start finishes or undoes it.");
        }
        return false;
    }
    // A kept copy that cannot be deleted (another program holds it) does not undo what is
    // committed: it is listed with the record for a later run to delete.
    PendingDeletions left;
    bool flushed = true;
    for (const std::unique_ptr<ComponentMover>& mover : movers_) {
        flushed = mover->deleteOldFiles(left[mover->componentId()]) && flushed;
    }
    for (const std::unique_ptr<ComponentMover>& mover : movers_) {
        flushed = mover->flushTouchedFolders() && flushed;
    }
    moveStepDone("old copies deleted");
    if (!writeUpdateRecord(configuration_, record_, selfUpdateSettings_, left) || !flushCleanedFolders(record_) ||
        !flushed) {
        // The journals stay, committed: the next start finishes the record and the clean-up.
        return false;
    }
    // The first journal, which carries the commit, goes last: a journal left behind always has a
    // committed one beside it, so the next start finishes its component too.
    for (auto mover = movers_.rbegin(); mover != movers_.rend(); ++mover) {
        if (!(*mover)->removeJournal()) {
            holvex::logging::logWarning("The update is done; the next start removes what is left of its journals.");
            break;
        }
        moveStepDone("journal removed");
    }
    return true;
}

bool UpdateTransaction::unfinishedMoveWaits(const holvex::commandline::CmdlineOptions& options)
{
    return !existingMoveJournals(options).empty();
}

} // namespace orv::updater_components
