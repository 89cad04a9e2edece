#pragma once
// self-update.ini, which both programs share: for each component id the mount point of its last
// installed update ("mount-point-<id>": "channel", "version"), the files it installed
// ("update-files-<id>/files", elements with "path") and the links it made
// ("update-symlinks-<id>/symlinks", elements with "source" and "target"), and the files of earlier
// versions that an update could not delete, for a later run to delete ("pending-deletions-<id>/files",
// elements with "path", and "dropped" for a file the release dropped; no group when there are none). Arrays have the layout of Qt's settings
// arrays: elements numbered from 1 and a "size" entry.
//
// The updater reads and writes the file only through SelfUpdateSettingsFile: every read goes to the
// disk and is checked, so that an unreadable or damaged file is a failure and never reads as an
// empty one, and every write replaces the file whole or not at all (foundation/SettingsFiles.h).
// A file that another writer cut short still parses, but says less than was written: a file whose
// record is not whole (a mount point without its version, an array whose "size" does not count its
// elements, an element without its keys) counts as unreadable too.

#include "platform/SelfUpdatePreferences.h"

#include <QSettings>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orv::updater_components {

/// self-update.ini at its path.
class SelfUpdateSettingsFile {
public:
    explicit SelfUpdateSettingsFile(std::string path) : path_(std::move(path)) {}

    const std::string& path() const noexcept { return path_; }

    /// Calls `read` with the settings the file holds now (none when there is no file). False after
    /// a logged error, `read` not called, when it cannot be read, holds lines that cannot be parsed
    /// or a record that is not whole: what it says is then unknown.
    bool read(const std::function<void(QSettings&)>& read) const;

    /// Changes the file whole or not at all from what it holds now (editSettingsFile): false after a
    /// logged error when it cannot be read, holds lines that cannot be parsed or a record that is
    /// not whole, or cannot be written whole; the file then holds what it held.
    bool edit(const std::function<void(QSettings&)>& edit) const;

private:
    std::string path_;
};

QString mountPointGroup(const std::string& id);
QString updateFilesGroup(const std::string& id);
QString updateSymlinksGroup(const std::string& id);

/// Settings over the file (INI format, UTF-8 keeping every character), for tools and tests.
std::unique_ptr<QSettings> openSelfUpdateSettings(const QString& path);

/// "channel" and "version" of the component's mount point; empty texts when missing.
holvex::preferences::SelfUpdateMountpointSetting readMountPoint(const QSettings& settings, const std::string& id);

/// The "path" of each element of the component's files array, in element order; empty without
/// the array. A "size" larger than the elements present reads only those present.
std::vector<std::string> readUpdateFiles(QSettings& settings, const std::string& id);

/// Each element's "source" with its "target" (the first of equal sources is kept).
holvex::preferences::UpdateSymlinks readUpdateSymlinks(QSettings& settings, const std::string& id);

/// Replaces the component's files group with one element per path, in order.
void writeUpdateFiles(QSettings& settings, const std::string& id, const std::vector<std::string>& files);

QString pendingDeletionsGroup(const std::string& id);

/// One file an update could not delete, as its component's pending deletions list it.
struct PendingDeletion {
    std::string path;
    /// Listed as a file of the component's previous record that the release dropped (the
    /// element's "dropped" is true); otherwise a kept copy of a file the update replaced, which
    /// carries no mark (as an older updater lists every file).
    bool dropped = false;

    bool operator==(const PendingDeletion& other) const { return path == other.path && dropped == other.dropped; }
};

/// Each element of the component's pending deletions ("path", and "dropped" read as a boolean), in
/// element order.
std::vector<PendingDeletion> readPendingDeletions(QSettings& settings, const std::string& id);

/// Replaces the component's pending deletions with the files (the group goes when there are none);
/// only a dropped file's element carries "dropped" (true), so an older updater reads the list as
/// it wrote it.
void writePendingDeletions(QSettings& settings, const std::string& id, const std::vector<PendingDeletion>& files);

/// Replaces the component's links group with one element per link, in map order.
void writeUpdateSymlinks(QSettings& settings, const std::string& id, const holvex::preferences::UpdateSymlinks& links);

} // namespace orv::updater_components
