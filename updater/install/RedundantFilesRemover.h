#pragma once
// Deleting the files that earlier versions of the components left behind: after a successful
// update, those of the previous record that the new one no longer lists; at each start, those an
// update listed as pending because it could not delete them then. self-update.ini is only a file
// on disk that any program with the user's rights may change, so what a run may delete from its
// lists is bounded here, for runs with the user's own rights and elevated ones alike:
// - A pending deletion counts only when it names what the updater itself lists there
//   (pendingDeletionCounts): a file of the component's previous record that the release dropped,
//   listed with that mark, or the kept copy of a file or link the component lists now ("<file>.old"
//   or "<file>.<n>.old", ComponentMover.h). Anything else is taken off the list with a warning.
// - A file is deleted only when it is a regular file named by the old record or a pending deletion
//   that counts (white list), is listed by no component now (black list), lies inside the install
//   folder of one of the components as written, and is none of what the updater never deletes: an
//   uninstaller's file of the install folder, the running updater program or "ORVupdater.exe" in a
//   component's folder, a file of the config folder (launcher.ini, environment.ini,
//   self-update.ini).
// - Where links are not followed (updater/install/LinkPolicy.h states what an elevated run may
//   change), such a file with a symbolic link or junction at any level of the way to it is not
//   deleted but left, as a held one is, for a run with the user's own rights: never forgotten.
// - Every comparison of paths is made on one spelling (comparablePath,
//   updater/shared/ComponentChecks.h): "./", "//", ".." and letter case cannot make a kept file
//   look like another, nor lead outside the install folder.
// - Another program holding a file delays a pass by one short wait in all (SharingRetry.h): the
//   file stays listed, for a later run.

#include "foundation/Optional.h"
#include "updater/install/SelfUpdateSettings.h"
#include "updater/shared/UpdatableComponent.h"

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <unordered_set>
#include <vector>

namespace orv::updater_components {

/// Whether the path lies inside the folder (not the folder itself) as written (".." segments
/// resolved as text, letter case ignored as the OS layer ignores it) and, where links are not followed (LinkPolicy.h), no level of the way to it as
/// written (from the root down to its parent) is a symbolic link or junction.
bool liesInsideFolder(const std::string& path, const std::string& folder);

/// Whether the pending deletion of a component installed in `folder` counts (above): it lies below
/// the folder and is marked as a dropped file, or is the kept copy of one of `componentPaths` (the
/// files and link sources the component lists now, as comparable paths).
bool pendingDeletionCounts(const PendingDeletion& entry, const std::string& folder,
                           const std::unordered_set<std::string>& componentPaths);

/// A component the remover cleans for: whose files self-update.ini lists, where it is installed,
/// whether the update changed any of its files, and the files it has now (full install paths).
struct RemovalScope {
    std::string id;
    std::string installPath;
    bool changed = false;
    std::vector<std::string> files;
};

class RedundantFilesRemover {
public:
    /// Builds the lists: the black list from `kept`, every path and link source self-update.ini
    /// lists for the components now (as the record of the new version wrote them), plus the
    /// uninstaller's files ("unins", digits, a dot and anything) in the install folder when one is
    /// given; the white list from the old files.
    RedundantFilesRemover(std::vector<RemovalScope> components, std::vector<std::string> oldFiles,
                          std::vector<std::string> oldSymlinks,
                          const holvex::fundamentals::Optional<std::string>& installFolder,
                          const std::vector<std::string>& kept);

    /// Deletes each old file that passes the rules, and the folders it leaves empty; programs
    /// holding files are waited for once, briefly, for all of them together (SharedSharingWait).
    /// Every failure is logged and the walk goes on; the files that passed the rules but could not
    /// be deleted, that could not be looked at (an input/output or access error, not their
    /// absence), or lie behind a link this run does not follow, are answered, for a later run to
    /// delete. Old links are never deleted. Nothing is deleted (after a logged error)
    /// when the black list is empty or misses a file the components have now: the list then does
    /// not say what the new version needs. Each path is looked up in the lists, never matched
    /// against each of their entries, so the time grows with the number of files alone.
    std::vector<std::string> cleanUp();

    /// The old files that the last cleanUp passed over by its rules, as given: missing or no
    /// regular file, a link, outside the folders, the updater's own, listed now, an uninstaller's
    /// file. (A list that does not say what to keep, above, passes over nothing: it deletes nothing.)
    const std::vector<std::string>& passedOver() const noexcept { return passedOver_; }

private:
    /// Deletes the folders above a deleted file that it left empty, inside a component's folder.
    void removeEmptiedFolders(const std::string& deletedFile) const;

    std::vector<RemovalScope> components_;
    /// Whether the updater never deletes the file, whatever a list says (comparable path).
    bool neverDeleted(const std::string& comparable) const;

    std::unordered_set<std::string> blackList_;
    std::unordered_set<std::string> ownFiles_;
    std::string configFolder_;
    std::optional<std::regex> uninstallerFiles_;
    std::unordered_set<std::string> whiteList_;
    std::vector<std::string> oldFiles_;
    std::vector<std::string> oldSymlinks_;
    std::vector<std::string> passedOver_;
};

} // namespace orv::updater_components
