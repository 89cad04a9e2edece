/*
 * Settles a move that an earlier run left unfinished, working from the journals in the launcher's
 * and the updater's install folders. All journals found are read first, then one decision is taken
 * for them together: a commit in any of them finishes the update, otherwise the move is undone.
 * The journals are removed last, so an early return leaves them for the next run to try again.
 */
#include "updater/app/InterruptedMove.h"

#include "logging/LogTemplate.h"
#include "updater/app/ComponentMover.h"
#include "updater/app/MoveSteps.h"
#include "updater/app/RedundantFilesRemover.h"
#include "updater/app/UpdatableComponent.h"
#include "updater/app/UpdateRecording.h"
#include "updater/app/UpdaterProblemReports.h"

#include <algorithm>

namespace orv::updater_components {

namespace {

using holvex::updater_shared::exceptionText;

/// The journal lies in the install folder and may have been changed by anyone: it never leads
/// the undo or the clean-up outside that folder.
std::vector<std::string> insideOnly(const std::vector<std::string>& paths, const std::string& installFolder)
{
    // A path outside the folder is dropped with a warning and does not fail the run; the others
    // keep their journal order, which the undo receives.
    std::vector<std::string> inside;
    for (const std::string& path : paths) {
        if (liesInsideFolder(path, installFolder)) {
            inside.push_back(path);
        } else {
            holvex::logging::logWarning("Ignoring '{}' of the move journal: it is outside the install folder.",
                                        holvex::logging::outsideText(path));
        }
    }
    return inside;
}

// The install folder travels with the content because each journal's paths are checked against the
// folder that the journal came from.
struct FoundJournal {
    MoveJournal journal;
    std::string installFolder;
    MoveJournalContent content;
};

} // namespace

namespace {

struct ComponentJournal {
    MoveJournal journal;
    std::string installFolder;
};

std::vector<ComponentJournal> journalsOf(const holvex::commandline::CmdlineOptions& options)
{
    std::vector<ComponentJournal> journals;
    const std::pair<const char*, const holvex::fundamentals::Optional<std::string>&> sources[] = {
        {holvex::updater_shared::launcherComponentId, options.clientUpdatePath()},
        {holvex::updater_shared::updaterComponentId, options.redistUpdatePath()}};
    for (const auto& [id, folder] : sources) {
        // A component whose update path is unset or empty has no folder to search and is skipped.
        if (folder && !folder->empty()) {
            MoveJournal journal(*folder, id);
            if (journal.exists()) {
                journals.push_back({journal, *folder});
            }
        }
    }
    return journals;
}

} // namespace

std::vector<MoveJournal> existingMoveJournals(const holvex::commandline::CmdlineOptions& options)
{
    std::vector<MoveJournal> journals;
    for (ComponentJournal& entry : journalsOf(options)) {
        journals.push_back(std::move(entry.journal));
    }
    return journals;
}

bool resolveInterruptedMove(const holvex::updater_shared::IUpdaterConfiguration& configuration,
                            QSettings& selfUpdateSettings)
{
    // Reading is finished before anything is changed, so one unreadable journal stops the run
    // while the files of both components are still as they were found.
    std::vector<FoundJournal> found;
    for (const ComponentJournal& entry : journalsOf(configuration.options())) {
        try {
            found.push_back({entry.journal, entry.installFolder, entry.journal.read()});
        } catch (const std::exception& error) {
            // Without knowing what was moved nothing can be done safely: the journal stays for
            // whoever looks at the install.
            holvex::logging::logError("{}", exceptionText(error));
            return false;
        }
        holvex::logging::logInformation("Found an interrupted move in '{}'.", entry.journal.path());
    }
    if (found.empty()) {
        return true;
    }

    // One commit decides for all: if the launcher's journal is committing and the updater's still
    // says moving, both are finished, since undoing one would split the update.
    const auto committed = std::find_if(found.begin(), found.end(), [](const FoundJournal& entry) {
        return entry.content.phase == MovePhase::Committing;
    });
    if (committed != found.end()) {
        holvex::logging::logInformation("The interrupted update was committed; finishing it.");
        // A failed deletion is remembered and not returned at once, so the other components are
        // still cleaned and the settings still written before the run reports false.
        bool whole = true;
        for (const FoundJournal& entry : found) {
            whole = deleteOldCopies(insideOnly(entry.content.replacedFiles, entry.installFolder)) && whole;
        }
        // A journal of the earlier form carries no record: the settings stay as that run left them.
        if (committed->content.record && !writeUpdateRecord(configuration, *committed->content.record,
                                                            selfUpdateSettings)) {
            return false;
        }
        if (!whole) {
            return false;
        }
    } else {
        holvex::logging::logInformation("The interrupted update was not committed; undoing it.");
        for (const FoundJournal& entry : found) {
            holvex::logging::logInformation("Undoing update of component: '{}'.", entry.journal.path());
            if (!undoMoveSteps(insideOnly(entry.content.replacedFiles, entry.installFolder),
                               insideOnly(entry.content.addedFiles, entry.installFolder))) {
                // The first failed undo ends the run with all journals kept, including those of
                // components already undone.
                return false;
            }
        }
    }
    bool removed = true;
    for (const FoundJournal& entry : found) {
        // The removal stands first in the condition, so a journal that cannot be deleted does not
        // keep the next one from being tried.
        removed = entry.journal.remove() && removed;
        moveStepDone("journal removed");
    }
    return removed;
}

} // namespace orv::updater_components
