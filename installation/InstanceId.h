#pragma once
// The installation's instance id: a random UUID that the launcher's settings keep under
// "instanceId" and that both programs send with what they report.

#include <QSettings>

#include <string>

namespace orv::launcher {

/// The "instanceId" of the settings. When it is missing, empty or not a single text (a list, a
/// byte array), a new random UUID without braces (36 lower-case characters with hyphens) is stored
/// in its place and answered. So is a text that is no UUID (logged): the id is sent in a header.
/// A UUID text, in any letter case and with or without braces, is answered as stored.
std::string readInstanceId(QSettings& settings);

/// readInstanceId on the launcher's settings file itself (the updater's way to it): the file is read,
/// and the new id stored, through the settings files' merge (foundation/settings/SettingsFiles.h), so that
/// every other key and line of the file stays as it is, whoever else writes it meanwhile. When the
/// file cannot be read, or the new id not stored, the id is answered all the same (a new one when
/// none could be read), after the merge's logged error.
std::string readInstanceId(const std::string& settingsFile);

} // namespace orv::launcher
