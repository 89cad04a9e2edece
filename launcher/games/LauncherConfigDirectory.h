#pragma once
// Where the launcher keeps its settings files.

#include <QString>

namespace orv::launcher {

/// The "config" folder of the launcher's per-user data folder (the local application-data folder
/// joined with "Programs", "Falkrin Orv" and "ORVlauncher"), cleaned. Computed on the first call and
/// kept.
QString launcherConfigDirectory();

} // namespace orv::launcher
