#pragma once
// Where the launcher's web page lies: "gui/index.html" beside the launcher's program.

#include <QString>
#include <QUrl>

namespace orv::launcher {

/// The "file" address of the page in the given program folder.
QUrl frontendPageUrl(const QString& applicationDirectory);

/// The page beside the running program. Computed on the first call; each call answers a copy.
QUrl frontendPageUrl();

} // namespace orv::launcher
