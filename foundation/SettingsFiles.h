#pragma once
// INI settings files (Qt's settings format, UTF-8) of the user's, which the settings class never
// opens itself: it opens and re-reads its file whenever the file looks changed, so a pipe or device
// swapped in at the path would block it, at that read or at any later one. Here the file's bytes
// are read once through readFile (FileReading.h: opened once, a pipe, device, folder or oversized
// file counted as no file), and the settings class works on a private copy of them.

#include <QSettings>
#include <QString>
#include <QTemporaryFile>

#include <functional>
#include <string>

namespace holvex::file_system {

/// Calls `read` with settings over a private copy of the file as it is now. False, and `read` not
/// called, when there is no file to read.
bool readSettingsSnapshot(const std::string& path, const std::function<void(QSettings&)>& read);

namespace internal {

/// The private copy a CopiedSettings works on; made before the settings object.
class SettingsCopy {
protected:
    explicit SettingsCopy(const QString& path);
    /// The copy's path; empty when there is none (the settings then live in memory only).
    QString copyPath() const;

    QString path_;
    QTemporaryFile copy_;
    /// Whether the settings may be written back over the file.
    bool writable_ = false;
    std::string written_;
};

} // namespace internal

/// Settings over an INI file that the user's launcher keeps: read once as above, then worked on in
/// a private copy, whose bytes every sync writes back over the file with the durable writer
/// (DurableFile.h: a replace, which opens nothing that stands at the path). When something other
/// than a file stands at the path (a folder, pipe, device, or an oversized file) the settings take
/// their defaults, after a warning naming the reason, and nothing is written there; an empty path
/// gives the same without the warning. Changes that another program makes to the file while the
/// object lives are not seen, and the next write-back replaces them.
class CopiedSettings : private internal::SettingsCopy, public QSettings {
public:
    explicit CopiedSettings(const QString& path);
    /// Syncs and writes back.
    ~CopiedSettings() override;

    CopiedSettings(const CopiedSettings&) = delete;
    CopiedSettings& operator=(const CopiedSettings&) = delete;

    /// The file the settings belong to (fileName() names the private copy).
    const QString& filePath() const noexcept { return path_; }
    /// Syncs the settings with the copy and writes the copy back over the file when it changed.
    /// False after a logged failure to write.
    bool commit();

protected:
    /// The settings class's own deferred sync (after a change) writes back too.
    bool event(QEvent* event) override;
};

} // namespace holvex::file_system
