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

} // namespace orv::launcher
