#include "updater/install/InterruptedMove.h"

#include "logging/LogTemplate.h"
#include "updater/install/ComponentMover.h"
#include "updater/install/CrashPointObserver.h"
#include "updater/install/UpdateRecording.h"
#include "updater/shared/ComponentChecks.h"
#include "updater/shared/UpdatableComponent.h"
#include "updater/shared/UpdaterProblemReports.h"

#include <algorithm>
#include <iterator>

namespace orv::updater_components {

namespace {

using holvex::updater_shared::comparablePath;
using holvex::updater_shared::exceptionText;
using holvex::updater_shared::liesBelow;

/// The journal lies in the install folder and may have been changed by anyone: it never leads
/// the undo or the clean-up outside that folder as written. A step inside it is kept whatever lies
/// on its way: where links are not followed, the layer refuses a step behind one (LinkPolicy.h),
/// so that the component is not taken for whole and its journal waits for a run with the user's
/// own rights.
bool inside(const std::string& path, const std::string& installFolder)
{
    if (liesBelow(path, installFolder)) {
        return true;
    }
    holvex::logging::logWarning("Ignoring '{}' of the move journal: it is outside the install folder.",
                                holvex::logging::outsideText(path));
    return false;
}

std::vector<std::string> insideOnly(const std::vector<std::string>& paths, const std::string& installFolder)
{
    std::vector<std::string> kept;
    std::copy_if(paths.begin(), paths.end(), std::back_inserter(kept),
                 [&](const std::string& path) { return inside(path, installFolder); });
    return kept;
}

std::vector<Replacement> insideOnly(const std::vector<Replacement>& replacements, const std::string& installFolder)
{
    std::vector<Replacement> kept;
    std::copy_if(replacements.begin(), replacements.end(), std::back_inserter(kept), [&](const Replacement& replaced) {
        return inside(replaced.path, installFolder) && inside(replaced.backup, installFolder);
    });
    return kept;
}

/// Why the commit's record cannot be taken as it stands, or empty: each component it names must be
/// installed in the folder the options name for it (where its journal lies), and every path it
/// names must lie in that folder.
std::string recordProblem(const UpdateRecord& record, const holvex::commandline::CmdlineOptions& options)
{
    for (const RecordedComponent& component : record) {
        const std::string folder = installFolderOf(options, component.id);
        if (folder.empty() || comparablePath(component.installPath) != comparablePath(folder)) {
            return fmt::format("the component '{}' is recorded in '{}', not in the folder its journal lies in",
                               holvex::logging::outsideText(component.id),
                               holvex::logging::outsideText(component.installPath));
        }
        std::vector<std::string> paths = component.files;
        paths.insert(paths.end(), component.previousFiles.begin(), component.previousFiles.end());
        paths.insert(paths.end(), component.previousLinks.begin(), component.previousLinks.end());
        for (const auto& [source, target] : component.links) {
            paths.push_back(source);
        }
        for (const std::string& path : paths) {
            // Below the folder as written; where it leads once links are followed is for the steps
            // that use it to check.
            if (!liesBelow(path, folder)) {
                return fmt::format("'{}' lies outside the folder of the component '{}'",
                                   holvex::logging::outsideText(path), component.id);
            }
        }
    }
    return {};
}

struct FoundJournal {
    MoveJournal journal;
    std::string componentId;
    std::string installFolder;
    MoveJournalContent content;
};

/// Removes the journals, those without the commit first: a journal left behind by a failure
/// always has a committed one beside it, so the next start still finishes every component. A
/// removal that fails stops the rest, after a logged warning.
void removeJournals(const std::vector<FoundJournal>& found)
{
    std::vector<const FoundJournal*> order;
    for (const MovePhase phase : {MovePhase::Moving, MovePhase::Committing}) {
        for (const FoundJournal& entry : found) {
            if (entry.content.phase == phase) {
                order.push_back(&entry);
            }
        }
    }
    for (const FoundJournal* entry : order) {
        if (!entry->journal.remove()) {
            holvex::logging::logWarning("The move journal '{}' stays; the next start removes it.",
                                        entry->journal.path());
            return;
        }
        moveStepDone("journal removed");
    }
}

} // namespace

namespace {

struct ComponentJournal {
    MoveJournal journal;
    std::string componentId;
    std::string installFolder;
};

std::vector<ComponentJournal> journalsOf(const holvex::commandline::CmdlineOptions& options)
{
    std::vector<ComponentJournal> journals;
    const std::pair<const char*, const holvex::fundamentals::Optional<std::string>&> sources[] = {
        {holvex::updater_shared::launcherComponentId, options.clientUpdatePath()},
        {holvex::updater_shared::updaterComponentId, options.redistUpdatePath()}};
    for (const auto& [id, folder] : sources) {
        if (folder && !folder->empty()) {
            MoveJournal journal(*folder, id);
            if (journal.exists()) {
                journals.push_back({journal, id, *folder});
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
                            const SelfUpdateSettingsFile& selfUpdateSettings)
{
    std::vector<FoundJournal> found;
    for (const ComponentJournal& entry : journalsOf(configuration.options())) {
        try {
            found.push_back({entry.journal, entry.componentId, entry.installFolder, entry.journal.read()});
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

    const auto committed = std::find_if(found.begin(), found.end(), [](const FoundJournal& entry) {
        return entry.content.phase == MovePhase::Committing;
    });
    if (committed != found.end()) {
        holvex::logging::logInformation("The interrupted update was committed; finishing it.");
        if (committed->content.record) {
            if (const std::string problem = recordProblem(*committed->content.record, configuration.options());
                !problem.empty()) {
                // Not ours to follow: the journals stay for whoever looks at the install.
                holvex::logging::logError("The commit of the move journal '{}' is refused: {}.",
                                          committed->journal.path(), problem);
                return false;
            }
        }
        PendingDeletions left;
        bool flushed = true;
        for (const FoundJournal& entry : found) {
            flushed = deleteOldCopies(insideOnly(entry.content.replacedFiles, entry.installFolder),
                                      left[entry.componentId]) &&
                      flushed;
        }
        if (committed->content.record) {
            if (!writeUpdateRecord(configuration, *committed->content.record, selfUpdateSettings, left) ||
                !flushCleanedFolders(*committed->content.record)) {
                return false;
            }
        } else {
            // A journal of the earlier form carries no record: the settings stay as that run left
            // them, but for the copies left to delete.
            const bool anyLeft = std::any_of(left.begin(), left.end(),
                                             [](const auto& component) { return !component.second.empty(); });
            if (anyLeft && !addPendingDeletions(selfUpdateSettings, left, LeftFile::KeptCopy)) {
                return false;
            }
        }
        if (!flushed) {
            return false;
        }
        removeJournals(found);
        return true;
    }
    holvex::logging::logInformation("The interrupted update was not committed; undoing it.");
    // Every component is undone as far as it can be; one whose undo is not whole keeps its journal
    // for the next start, and the answer is false while anything is left.
    bool whole = true;
    std::vector<FoundJournal> undone;
    for (const FoundJournal& entry : found) {
        holvex::logging::logInformation("Undoing update of component: '{}'.", entry.journal.path());
        if (undoMoveSteps(insideOnly(entry.content.replacedFiles, entry.installFolder),
                          insideOnly(entry.content.addedFiles, entry.installFolder),
                          insideOnly(entry.content.createdFolders, entry.installFolder))) {
            undone.push_back(entry);
        } else {
            whole = false;
        }
    }
    removeJournals(undone);
    return whole;
}

} // namespace orv::updater_components
