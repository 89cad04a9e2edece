#pragma once
// Recording a successful update in self-update.ini (the files and links each component now has,
// and its mount point) and removing what the previous versions left behind. What cannot be deleted
// then (a file another program holds) is listed in self-update.ini as pending, and a later run
// deletes it: no file to remove is ever forgotten, and none fails an update that happened.

#include "foundation/CmdlineOptions.h"
#include "foundation/Optional.h"
#include "updater/install/MoveJournal.h"
#include "updater/install/SelfUpdateSettings.h"
#include "updater/shared/UpdatableComponent.h"
#include "updater/shared/UpdaterConfiguration.h"

#include <map>
#include <string>
#include <vector>

namespace orv::updater_components {

/// The desktop client's own component, cleaned up apart from the others.
inline constexpr const char* desktopClientComponentId = "desktop-holvex-client";

/// What the record of the update needs, for each component in id order: the manifest's files and
/// links joined with the install path, its update channel and remote version, and what the
/// settings list for it now (the state before this update), read from the disk. Empty after a
/// logged error when the settings cannot be read: a record is never built on what could not be read.
/// A damaged file lists nothing (SelfUpdateSettings.h): nothing is deleted on its word.
holvex::fundamentals::Optional<UpdateRecord> updateRecordOf(const ComponentMap& components,
                                                            const SelfUpdateSettingsFile& selfUpdateSettings);

/// Files that an update could not delete, by the id of the component they belonged to.
using PendingDeletions = std::map<std::string, std::vector<std::string>>;

/// What a file left for a later run to delete is to the updater (RedundantFilesRemover.h says what
/// a later run deletes of each).
enum class LeftFile {
    /// The kept copy of a file the update replaced.
    KeptCopy,
    /// A file of the component's previous record that the release dropped.
    Dropped,
};

/// The folder the options name for the component (the launcher's in "clientUpdatePath", the
/// updater's in "redistUpdatePath"); empty when none.
std::string installFolderOf(const holvex::commandline::CmdlineOptions& options, const std::string& id);

/// Writes each component's files, links and mount point into the settings, with `leftCopies` (the
/// kept copies that could not be deleted) added to its pending deletions, whole or not at all;
/// false (after a logged error, nothing deleted) when they could not be. A pending deletion that a
/// component lists as its file or link now leaves the list. Then deletes each component's download
/// folder and removes the redundant files of the other components, and of the desktop client's,
/// with the "clientUpdatePath" option as the install folder of the uninstaller's files; what they
/// keep is what the record lists, as written from memory, never a read of the file. The files they
/// could not delete are added to the pending deletions as dropped files; false (after a logged
/// error) when that cannot be written.
bool writeUpdateRecord(const holvex::updater_shared::IUpdaterConfiguration& configuration, const UpdateRecord& record,
                       const SelfUpdateSettingsFile& selfUpdateSettings, const PendingDeletions& leftCopies = {});

/// Adds the files to the components' pending deletions as what they are, each once; false after a
/// logged error.
bool addPendingDeletions(const SelfUpdateSettingsFile& selfUpdateSettings, const PendingDeletions& files,
                         LeftFile kind);

/// Deletes what earlier updates could not: the pending deletions of the components whose folders
/// the options name, under the rules of the redundant files remover (RedundantFilesRemover.h: only
/// what the updater itself lists there counts, and never a file listed now or the updater's own).
/// A file deleted leaves the list; one that does not count, or that the rules keep, leaves it with a
/// warning naming it; one that cannot be deleted (held beyond the pass's one short wait) stays on
/// it. Never fails: every failure is logged, and what is left waits for the next run.
void removePendingDeletions(const holvex::updater_shared::IUpdaterConfiguration& configuration,
                            const SelfUpdateSettingsFile& selfUpdateSettings);

/// Both of the above, for components that were just moved.
bool recordUpdate(const holvex::updater_shared::IUpdaterConfiguration& configuration, const ComponentMap& components,
                  const SelfUpdateSettingsFile& selfUpdateSettings);

} // namespace orv::updater_components
