#pragma once
// The environment switch that both programs read: environment.ini in the config folder, whose
// "updates/updatesEnabled" turns self-updates off, and the name of the backend environment.
// Neither program writes the file.

#include <QString>

#include <mutex>
#include <string>

namespace orv::launcher {

struct LauncherEnvironment {
    /// Reads "<configFolder>/environment.ini": without the file updates are enabled; with it, the
    /// key "updatesEnabled" of the group "updates" decides, and a missing key means disabled. A
    /// folder, pipe, device or oversized file in its place counts as no file (after a warning).
    /// `environment` names the backend environment; empty gives "master".
    LauncherEnvironment(const QString& configFolder, const std::string& environmentName);

    /// Guards the users of the record.
    std::mutex mutex;
    QString path;
    bool updatesEnabled = true;
    std::string environment;
};

/// The process-wide record over the config folder and the environment settings' name, made on the
/// first call.
LauncherEnvironment& launcherEnvironment();

} // namespace orv::launcher
