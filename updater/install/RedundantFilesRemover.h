#pragma once
// Deleting, after a successful update, the files that the previous version of the components
// installed and the new one no longer lists. A file is deleted only when it is listed as an old
// file (white list), is not listed by any current component and is no uninstaller file of the
// install folder (black list), and lies inside the install folder of one of the components, reached
// through no symbolic link at any level where links are not followed (updater/install/LinkPolicy.h
// states what an elevated run may delete): self-update.ini is only a file on disk, and what it lists
// is not trusted to point anywhere else.

#include "foundation/Optional.h"
#include "updater/shared/UpdatableComponent.h"

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <unordered_set>
#include <vector>

namespace orv::updater_components {

/// Whether the path lies inside the folder (not the folder itself) as written (".." segments
/// resolved as text) and, where links are not followed (LinkPolicy.h), no level of the way to it as
/// written (from the root down to its parent) is a symbolic link or junction.
bool liesInsideFolder(const std::string& path, const std::string& folder);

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

    /// Deletes each old file that passes the rules, and the folders it leaves empty; a program
    /// holding a file is waited for a few seconds (SharingRetry.h). Every failure is logged and the
    /// walk goes on; the files that passed the rules but could not be deleted are answered, for a
    /// later run to delete. Old links are never deleted. Nothing is deleted (after a logged error)
    /// when the black list is empty or misses a file the components have now: the list then does
    /// not say what the new version needs. Each path is looked up in the lists, never matched
    /// against each of their entries, so the time grows with the number of files alone.
    std::vector<std::string> cleanUp();

private:
    /// Deletes the folders above a deleted file that it left empty, inside a component's folder.
    void removeEmptiedFolders(const std::string& deletedFile) const;

    std::vector<RemovalScope> components_;
    std::unordered_set<std::string> blackList_;
    std::optional<std::regex> uninstallerFiles_;
    std::unordered_set<std::string> whiteList_;
    std::vector<std::string> oldFiles_;
    std::vector<std::string> oldSymlinks_;
};

} // namespace orv::updater_components
