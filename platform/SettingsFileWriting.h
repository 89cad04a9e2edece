#pragma once
// INI settings files (Qt's settings format, UTF-8) that must be whole after a kill, a power cut or
// a full disk: a settings object writing its file itself can leave it empty or cut short and still
// report success.

#include <QSettings>
#include <QString>

#include <functional>

namespace holvex::preferences {

/// Applies `edit` to a copy of the file's settings (none when the file is missing) and puts the
/// result in place whole or not at all: the copy is written beside the file as "<path>.draft",
/// read back and compared with what `edit` left, and its bytes then replace the file through the
/// durable writer (foundation/DurableFile.h). False after a logged error, with the file as it was
/// and no draft left. A settings object open over the file sees the new content after its sync().
bool editSettingsFileDurably(const QString& path, const std::function<void(QSettings&)>& edit);

} // namespace holvex::preferences
