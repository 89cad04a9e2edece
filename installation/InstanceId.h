#pragma once
// The installation's instance id: a random UUID that the launcher's settings keep under
// "instanceId" and that both programs send with what they report.

#include <QSettings>

#include <string>

namespace orv::launcher {

/// The "instanceId" of the settings. When it is missing, empty or not a single text (a list, a
/// byte array), a new random UUID without braces (36 lower-case characters with hyphens) is stored
/// in its place and answered; an existing text is never changed.
std::string readInstanceId(QSettings& settings);

} // namespace orv::launcher
