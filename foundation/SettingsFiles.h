#pragma once
// INI settings files (Qt's settings format, UTF-8) that programs share and other programs may edit:
// launcher.ini and self-update.ini. The settings class is never let at such a file itself:
// - it opens and re-reads its file whenever the file looks changed, so a pipe or device swapped in
//   at the path would block it;
// - it keeps, per path and for the whole process, what it read and wrote, and answers a new
//   settings object over the same path from there rather than from the disk;
// - a read that fails half way gives it a shorter file, and a write that fails half way (a full
//   disk) may still leave it reporting success;
// - its stock UTF-8 codec drops every character beyond the Basic Multilingual Plane.
// Here a file's bytes are read once through readFile (FileReading.h: opened once, a pipe, device,
// folder or oversized file counted as unreadable, a failed read as a failed read), and parsed by a
// settings object over a private copy of them under a name of its own. A change is made on what the
// file holds at that moment and replaces it whole or not at all.

#include <QSettings>
#include <QString>
#include <QTemporaryFile>
#include <QTimer>
#include <QVariant>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

class QTextCodec;

namespace holvex::file_system {

/// UTF-8 as settings files are written with it: every Unicode character kept. (The settings class
/// hands its codec one UTF-16 unit at a time; this one holds the first half of a surrogate pair
/// back until the second comes.) It reads as the stock UTF-8 codec does.
QTextCodec* settingsTextCodec();

/// Every key of a settings file ("group/key", as allKeys() names it) with its value.
using SettingsValues = std::map<QString, QVariant>;

/// What a settings file was found to be when it was read.
enum class SettingsFileState {
    /// A file, read and parsed whole.
    Read,
    /// Nothing stands at the path (or a folder on the way is missing): no settings.
    Missing,
    /// A file with lines the settings format cannot parse; what could be parsed was.
    Damaged,
    /// Something there that could not be read whole: a read or open that failed, a folder, pipe or
    /// device, a file beyond readFile's limit.
    Unreadable,
};

/// Reads the settings file as described above and, unless it is Unreadable, calls `read` with
/// settings holding what it holds (none for a missing file) and what it was found to be. The
/// settings live in an object of their own over a private copy: what `read` changes goes to the
/// copy only. An Unreadable file is logged (warning) with the reason.
SettingsFileState readSettingsFile(const std::string& path,
                                   const std::function<void(QSettings&, SettingsFileState)>& read);

/// readSettingsFile, calling `read` only for a file there (Read or Damaged); whether it did.
bool readSettingsSnapshot(const std::string& path, const std::function<void(QSettings&)>& read);

/// The values the settings hold, every key with its value.
SettingsValues valuesOf(const QSettings& settings);

/// How a change treats a Damaged file.
enum class DamagedSettingsFile {
    /// The change fails and the file stays as it is.
    Refuse,
    /// The lines that parse are kept and the others dropped, as the settings class itself does.
    Rewrite,
};

/// Changes a settings file whole or not at all, starting from what it holds now:
/// 1. the file is read as readSettingsFile reads it (an Unreadable file, or a Damaged one that is
///    to be refused, fails the change);
/// 2. `edit` changes settings holding its values, told what the file was found to be (Missing for
///    none); it answers false to leave the file as it is (the change then succeeds);
/// 3. the settings class writes the result into a private file; its bytes are read back, parsed
///    by another settings object and compared with what `edit` left, value by value;
/// 4. the bytes replace the file through the durable writer (DurableFile.h), after its missing
///    folders are made; then the file is read back and compared with them byte for byte.
/// False after a logged error: nothing of the change is left beside the file, which holds its old
/// bytes (or, when only the last comparison failed, whichever bytes the disk gave back).
bool editSettingsFile(const std::string& path, const std::function<bool(QSettings&, SettingsFileState)>& edit,
                      DamagedSettingsFile damaged);

/// What one program changed in a settings file: the keys it set, with their values, and the keys
/// it removed.
struct SettingsChanges {
    SettingsValues set;
    std::set<QString> removed;

    bool empty() const noexcept { return set.empty() && removed.empty(); }
    /// Adds changes made after these: for each key the later change counts.
    void add(const SettingsChanges& later);
    /// The changes that turn `before` into `after`: the keys whose value is new or different, and
    /// those no longer there.
    static SettingsChanges between(const SettingsValues& before, const SettingsValues& after);
};

/// editSettingsFile that applies the changes (the removals, then the values set) to whatever the
/// file holds then, and leaves every other key as it finds it. On success `merged` (when given)
/// receives every value the file holds now.
bool applySettingsChanges(const std::string& path, const SettingsChanges& changes, DamagedSettingsFile damaged,
                          SettingsValues* merged = nullptr);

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
};

} // namespace internal

/// Settings over an INI file that the user's launcher keeps, which other programs (the updater, a
/// newer launcher, the user) may edit, replace or remove at any time. Read once as above, then worked
/// on in a private copy. A write-back merges: it re-reads the file (as editSettingsFile does), applies
/// only the keys this object set or removed since it last read the file, keeps every other key and
/// group as it finds them, and replaces the file through the durable writer (DurableFile.h: a
/// replace, which opens nothing that stands at the path). A key counts as changed when its value
/// differs from the one last read. After a write-back the object holds what the file holds, others'
/// values included (but for keys it changed meanwhile). When the file cannot be read at write time
/// the write-back fails and the changes stay pending for the next one.
/// Changes are gathered: the first one after a write-back arms a timer, and one write-back
/// `writeDelay` later takes all made meanwhile, on a thread of its own, so that a burst of changes
/// costs a few writes and the object's thread never waits for the disk. A failed write-back is tried
/// again `retryDelay` later. commit() and the destructor write back at once, on the caller's thread.
/// When something other than a file stands at the path (a folder, pipe, device, or an oversized
/// file) the settings take their defaults, after a warning naming the reason, and nothing is written
/// there; an empty path gives the same without the warning.
class CopiedSettings : private internal::SettingsCopy, public QSettings {
public:
    static constexpr std::chrono::milliseconds writeDelay{500};
    static constexpr std::chrono::milliseconds retryDelay{10000};
    /// How long commit() waits for a write-back under way on its thread.
    static constexpr std::chrono::milliseconds writeWait{10000};

    explicit CopiedSettings(const QString& path);
    /// Writes back what is pending.
    ~CopiedSettings() override;

    CopiedSettings(const CopiedSettings&) = delete;
    CopiedSettings& operator=(const CopiedSettings&) = delete;

    /// The file the settings belong to (fileName() names the private copy).
    const QString& filePath() const noexcept { return path_; }
    /// Writes back now, on this thread, what changed since the file was last read, merged as
    /// described above, after the write-back under way (if any) has ended. True when nothing was
    /// pending; false after a logged failure (the changes stay pending).
    bool commit();

protected:
    /// A change (the settings class's own deferred-sync request) arms the write-back timer.
    bool event(QEvent* event) override;

private:
    struct WriteBack;

    /// The changes since the file was last read, with every value the settings hold now.
    SettingsChanges pendingChanges(SettingsValues& now);
    /// Starts the write-back of the timer on a thread of its own.
    void startWriteBack();
    /// Takes in the ended write-back of the thread, if any.
    void finishWriteBack();
    /// Takes in a written file: `sent` the values the changes were taken from, `merged` what the
    /// file holds now.
    void adopt(const SettingsValues& sent, SettingsValues merged);
    /// Arms the timer for the next write-back unless it is armed, when events can come.
    void armTimer(std::chrono::milliseconds delay);

    /// The values the file held when this object last read or wrote it.
    SettingsValues read_;
    QTimer writeTimer_;
    /// The write-back under way on its thread, if any.
    std::shared_ptr<WriteBack> writing_;
};

} // namespace holvex::file_system
