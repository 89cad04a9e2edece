#pragma once
// Where the launcher and the updater keep their per-user state, and the files installed beside the
// launcher that both read.

#include <QString>

#include <string>

namespace orv::launcher {

/// The launcher's per-user data folder: the local application-data folder joined with "Programs",
/// "Falkrin Orv" and "ORVlauncher", cleaned after each join. Computed on the first call and kept.
QString launcherDataDirectory();

/// The data folder joined with "config" (launcher.ini, environment.ini, self-update.ini). Computed
/// on the first call and kept.
QString configDirectory();

/// The data folder joined with "locks", as UTF-8 text, built anew on each call.
std::string locksDirectory();

/// The data folder joined with "logs", where the launcher writes its log files.
QString logsDirectory();

/// The config folder joined with "launcher.ini", the launcher's settings; the updater keeps the
/// installation's instance id there too.
QString launcherSettingsPath();

/// The config folder joined with "self-update.ini", which both programs share.
QString selfUpdateSettingsPath();

/// The folder of the running program, without a trailing separator. Computed on the first call and
/// kept.
const QString& applicationDirectory();

/// The trust store shipped beside the running program: its folder followed by
/// "/resources/certificates.pem", as UTF-8 text. Computed on the first call and kept.
const std::string& certificatesPath();

} // namespace orv::launcher
