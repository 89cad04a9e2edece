#pragma once
// Recording a successful update in self-update.ini (the files and links each component now has,
// and its mount point) and removing what the previous versions left behind.

#include "foundation/Optional.h"
#include "updater/install/MoveJournal.h"
#include "updater/install/SelfUpdateSettings.h"
#include "updater/shared/UpdatableComponent.h"
#include "updater/shared/UpdaterConfiguration.h"


namespace orv::updater_components {

/// The desktop client's own component, cleaned up apart from the others.
inline constexpr const char* desktopClientComponentId = "desktop-holvex-client";

/// What the record of the update needs, for each component in id order: the manifest's files and
/// links joined with the install path, its update channel and remote version, and what the
/// settings list for it now (the state before this update), read from the disk. Empty after a
/// logged error when the settings cannot be read or parsed whole: a record is never built on what
/// could not be read.
holvex::fundamentals::Optional<UpdateRecord> updateRecordOf(const ComponentMap& components,
                                                            const SelfUpdateSettingsFile& selfUpdateSettings);

/// Writes each component's files, links and mount point into the settings, whole or not at all;
/// false (after a logged error, nothing deleted) when they could not be. Then deletes each
/// component's download folder and removes the redundant files of the other components, and of the
/// desktop client's, with the "clientUpdatePath" option as the install folder of the uninstaller's
/// files; what they keep is what the record lists, as written from memory, never a read of the file.
bool writeUpdateRecord(const holvex::updater_shared::IUpdaterConfiguration& configuration, const UpdateRecord& record,
                       const SelfUpdateSettingsFile& selfUpdateSettings);

/// Both of the above, for components that were just moved.
bool recordUpdate(const holvex::updater_shared::IUpdaterConfiguration& configuration, const ComponentMap& components,
                  const SelfUpdateSettingsFile& selfUpdateSettings);

} // namespace orv::updater_components
