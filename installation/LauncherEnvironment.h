#pragma once
// The environment switch that both programs read: environment.ini in the config folder, whose
// "updates/updatesEnabled" turns self-updates off, and the name of the backend environment.
// Neither program writes the file.

#include <QString>

#include <mutex>
#include <string>

namespace holvex::environment {
struct EnvironmentSettings;
}

namespace orv::launcher {

struct LauncherEnvironment {
    /// Reads "<configFolder>/environment.ini": without the file updates are enabled; with it, the
    /// key "updatesEnabled" of the group "updates" decides, and a missing key means disabled. A file
    /// with lines that do not parse is read for what does. A folder, pipe, device or oversized file
    /// in its place counts as no file (after a warning); a file there that cannot be read turns
    /// updates off for this run (after a warning), as it may pin the install. `environment` names
    /// the backend environment; empty gives "master".
    LauncherEnvironment(const QString& configFolder, const std::string& environmentName);
    /// The same with the environment the settings' update channel names; settings whose file could
    /// not be read (`unread`) turn updates off for this run (after a warning), as the channel the
    /// install follows is not known.
    LauncherEnvironment(const QString& configFolder, const holvex::environment::EnvironmentSettings& settings);

    /// Guards the users of the record.
    std::mutex mutex;
    QString path;
    bool updatesEnabled = true;
    std::string environment;
};

/// The process-wide record over the config folder and the process-wide environment settings
/// (whether their file could be read included), made on the first call.
LauncherEnvironment& launcherEnvironment();

} // namespace orv::launcher
