#pragma once
// Where the launcher keeps its per-user state.

#include <QString>

namespace orv::launcher {

/// The launcher's per-user data folder: the local application-data folder joined with "Programs",
/// "Falkrin Orv" and "ORVlauncher", cleaned after each join. Computed on the first call and kept.
QString launcherDataDirectory();

} // namespace orv::launcher
