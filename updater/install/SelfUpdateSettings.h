#pragma once
// self-update.ini, which both programs share: for each component id the mount point of its last
// installed update ("mount-point-<id>": "channel", "version"), the files it installed
// ("update-files-<id>/files", elements with "path") and the links it made
// ("update-symlinks-<id>/symlinks", elements with "source" and "target"), and the files of earlier
// versions that an update could not delete, for a later run to delete ("pending-deletions-<id>/files",
// elements with "path", and "dropped" for a file the release dropped; no group when there are none). Arrays have the layout of Qt's settings
// arrays: elements numbered from 1 and a "size" entry.
//
// The updater reads and writes the file only through SelfUpdateSettingsFile: a read goes to the
// disk and is checked, so that an unreadable file is a failure and never reads as an empty one, and
// every write replaces the file whole or not at all (foundation/settings/SettingsFiles.h). Only the updater
// and the launcher's stub change the file, so one run reads it once: a later read takes what the
// object read last while a look at the file (which reads nothing) finds it as it was, and a write of
// its own has it read anew.
//
// A file that another writer cut short still parses, but says less than was written, and a path cut
// short may name another file. So every write of the updater's puts first into the file, as the
// top-level key "record-sha256", the SHA-256 of every other value it holds, as the values read back:
// a cut anywhere after that line loses or shortens a value, and one inside it shortens the digest.
// Other readers (the launcher, an older updater) pass over the key as one they do not know. A file
// without it (the launcher's stub, one an older updater wrote) is read as it stands, unless it holds
// an array whose "size" does not count its elements, an element without its keys, or a mount point
// without its version, which only a cut leaves there.
//
// A damaged file (lines that cannot be parsed, a digest its values do not match, or without one a
// record that is not whole as above) never stops an update. It reads without its lists (files,
// links and pending deletions), so that nothing is deleted on their word: a leftover is the smaller
// harm. Its mount points read as they stand, a missing key as an empty text. Its text is kept beside
// it, in one copy ("self-update.ini.damaged"), and the maker gets one problem report for it (the
// copy tells a damage already reported); the next write makes the file whole without those lists.

#include "foundation/settings/SettingsFiles.h"
#include "platform/SelfUpdatePreferences.h"

#include <QSettings>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orv::updater_components {

/// The top-level key of the digest that tells a whole record.
inline constexpr const char* recordDigestKey = "record-sha256";

/// What a read found the record in the file to be.
enum class SelfUpdateRecord {
    /// Whole, or no file (which records nothing).
    Whole,
    /// Damaged: read without its lists.
    Damaged,
};

/// self-update.ini at its path.
class SelfUpdateSettingsFile {
public:
    explicit SelfUpdateSettingsFile(std::string path);

    SelfUpdateSettingsFile(const SelfUpdateSettingsFile&) = delete;
    SelfUpdateSettingsFile& operator=(const SelfUpdateSettingsFile&) = delete;

    const std::string& path() const noexcept { return path_; }

    /// Where the text of a damaged file is kept: "<path>.damaged".
    std::string damagedCopyPath() const;

    /// Calls `read` with the settings the file holds now (none when there is no file); those of a
    /// damaged file without its lists, the damage kept and reported as the header says. `found`
    /// (when given) receives what the record was found to be. False after a logged error, `read` not
    /// called, when the file cannot be read at all: what it says is then unknown. The settings are
    /// those of the object's last read while the file is as that read found it: `read` must leave
    /// them as it finds them (the groups it enters ended); reads are serialised.
    bool read(const std::function<void(QSettings&)>& read, SelfUpdateRecord* found = nullptr) const;

    /// Changes the file whole or not at all from what it holds now (editSettingsFile), with the
    /// digest of what it then holds: `edit` gets the settings as read() hands them over, and a
    /// damaged file is written whole from them. False after a logged error when it cannot be read or
    /// cannot be written whole; the file then holds what it held.
    bool edit(const std::function<void(QSettings&)>& edit) const;

private:
    /// What is wrong with the record in the settings read as `state`; empty when it is whole.
    /// A damaged one loses its lists, and its text (the settings' private copy) is kept and
    /// reported unless that was done already.
    std::string takeDamage(QSettings& settings, holvex::file_system::SettingsFileState state) const;

    /// The last read and whether its record was found damaged.
    struct Kept {
        holvex::file_system::KeptSettingsRead read;
        bool damaged = false;

        explicit Kept(const std::string& path) : read(path) {}
    };

    std::string path_;
    /// The text of the damage this object reported last, so that a copy that cannot be kept does
    /// not make one run report it at each read.
    mutable std::mutex mutex_;
    mutable std::string reported_;
    /// Guards the kept read; recursive, so that a read may write (which drops it).
    mutable std::recursive_mutex keptMutex_;
    mutable std::shared_ptr<Kept> kept_;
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
