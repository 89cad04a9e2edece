#pragma once
// Recording a successful update in self-update.ini (the files and links each component now has,
// and its mount point) and removing what the previous versions left behind.

#include "updater/app/ComponentScheduling.h"
#include "updater/app/UpdaterConfiguration.h"

#include <QSettings>

namespace orv::updater_components {

/// The desktop client's own component, cleaned up apart from the others.
inline constexpr const char* desktopClientComponentId = "desktop-holvex-client";

/// For each component in id order: its previous files and links are read from the settings, the
/// manifest's files and links (joined with the install path) and its mount point (update channel,
/// remote version) are written and synced, and its download folder is deleted. Then the redundant
/// files of the other components, and of the desktop client's, are removed, with the
/// "clientUpdatePath" option as the install folder of the uninstaller's files.
void recordUpdate(const holvex::updater_shared::IUpdaterConfiguration& configuration, const ComponentMap& components,
                  QSettings& selfUpdateSettings);

} // namespace orv::updater_components
