#pragma once
// Recording a successful update in self-update.ini (the files and links each component now has,
// and its mount point) and removing what the previous versions left behind.

#include "updater/install/MoveJournal.h"
#include "updater/shared/UpdatableComponent.h"
#include "updater/shared/UpdaterConfiguration.h"

#include <QSettings>

namespace orv::updater_components {

/// The desktop client's own component, cleaned up apart from the others.
inline constexpr const char* desktopClientComponentId = "desktop-holvex-client";

/// What the record of the update needs, for each component in id order: the manifest's files and
/// links joined with the install path, its update channel and remote version, and what the
/// settings list for it now (the state before this update).
UpdateRecord updateRecordOf(const ComponentMap& components, QSettings& selfUpdateSettings);

/// Writes each component's files, links and mount point and syncs the settings; false (after a
/// logged error, nothing deleted) when they could not be written. Then deletes each component's
/// download folder and removes the redundant files of the other components, and of the desktop
/// client's, with the "clientUpdatePath" option as the install folder of the uninstaller's files.
bool writeUpdateRecord(const holvex::updater_shared::IUpdaterConfiguration& configuration, const UpdateRecord& record,
                       QSettings& selfUpdateSettings);

/// Both of the above, for components that were just moved.
bool recordUpdate(const holvex::updater_shared::IUpdaterConfiguration& configuration, const ComponentMap& components,
                  QSettings& selfUpdateSettings);

} // namespace orv::updater_components
