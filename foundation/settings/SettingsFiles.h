#pragma once
// INI settings files (Qt's settings format, UTF-8) that programs share and other programs may edit:
// launcher.ini (the launcher's, whose instance id the updater reads and makes too) and
// self-update.ini. The settings class is never let at such a file itself:
// - it opens and re-reads its file whenever the file looks changed, so a pipe or device swapped in
//   at the path would block it;
// - it keeps, per path and for the whole process, what it read and wrote, and answers a new
//   settings object over the same path from there rather than from the disk;
// - a read that fails half way gives it a shorter file, and a write that fails half way (a full
//   disk) may still leave it reporting success;
// - it reads a file another program is writing in place (cut, then written) as empty or cut short,
//   and writes back only what it read;
// - it writes every line anew: comments and lines it cannot parse go, and values it reads otherwise
//   than they were written (a Windows path with single backslashes) come back changed;
// - its stock UTF-8 codec drops every character beyond the Basic Multilingual Plane.
// Here a file's bytes are read through readFile (FileReading.h: opened once, a pipe, device, folder
// or oversized file counted as unreadable, a failed read as a failed read), and parsed by a settings
// object over a private copy of them under a name of its own.
//
// Every change of such a file, by either program, goes through one merge (editSettingsFile):
// 1. The file is read settled. A read is doubtful when the file changed while it was read, or when
//    it comes back empty, shorter, missing or with lines that cannot be parsed where the last read
//    (a SettingsFileLastRead, when the caller keeps one) was whole; without a last read, when it is
//    empty or has such lines. A doubtful read is read again every `settingsSettleStep`: the first
//    read that is not doubtful counts, and a doubtful one counts once it has read the same for
//    `settingsSettleTime` (the file then holds it). A file that keeps changing for
//    `settingsSettleLimit` is unreadable for this change.
// 2. The change is made on settings holding what was read. Only the keys whose values it changed
//    are written, into the text that was read (SettingsFilesText.h): every other byte stays. (A file
//    with lines that cannot be parsed, when the change is to replace it, is written whole instead.)
// 3. Before anything is replaced, the new text is parsed by a settings object of its own and
//    compared with what the change meant, value by value. A text that reads otherwise is written
//    whole by the settings class instead and compared the same way; when that differs too, the
//    change fails and the file stays as it was.
// 4. The text goes to the disk beside the file through the durable writer (DurableFile.h: a
//    replace, which opens nothing that stands at the path). Right before it takes the file's place
//    the file is read once more: when it is not there as step 1 read it (its size, time of last
//    write, identity or bytes differ), nothing is replaced and the merge starts over at step 1, at
//    most `settingsMergeAttempts` times; then the change fails (a CopiedSettings::commit() replaces
//    the file on its last attempt all the same).
//
// What another program may do to the file meanwhile, and what comes of it:
// - replace it, or write it in place: what it wrote before the last look of step 4 stays, every
//   key and line byte for byte, and a read of its file half written is not taken for the file
//   (one that step 1 cannot tell from a whole file is met by the last look once the rest is in);
// - remove it, empty it, cut it short or leave lines in it that cannot be parsed: taken as what the
//   file holds once it has stayed so for `settingsSettleTime`;
// - hold it without sharing deletion: the replace waits for it up to five seconds, then fails.
// What it is not protected from:
// - a write that lands between the last look of step 4 and the replace is lost (the replace takes
//   the name; an in-place writer that still holds the old file writes into that), and so is one
//   that lands between the read and the replace of a commit's last attempt;
// - a program that writes the file from a copy it read earlier undoes what was written since: the
//   next read takes that for its change.

#include "foundation/settings/SettingsValues.h"

#include <QSettings>
#include <QString>
#include <QTemporaryFile>
#include <QTimer>
#include <QVariant>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace holvex::file_system {

/// How often a doubtful read of a settings file is read again.
inline constexpr std::chrono::milliseconds settingsSettleStep{20};
/// How long a doubtful read must stay the same to count as what the file holds.
inline constexpr std::chrono::milliseconds settingsSettleTime{200};
/// How long a file may keep changing before a read of it fails.
inline constexpr std::chrono::milliseconds settingsSettleLimit{2000};
/// How often a merge starts over because the file changed under it before it gives up.
inline constexpr int settingsMergeAttempts = 20;

/// What a program last found in a settings file it reads again and again: the next read is judged
/// against it (step 1 above).
struct SettingsFileLastRead {
    /// Whether the file was there and every line of it parsed.
    bool whole = false;
    /// Its size in bytes.
    std::uint64_t size = 0;
};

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

/// Reads the settings file settled (step 1 above, without a last read) and, unless it is Unreadable,
/// calls `read` with
/// settings holding what it holds (none for a missing file) and what it was found to be. The
/// settings live in an object of their own over a private copy: what `read` changes goes to the
/// copy only. An Unreadable file is logged (warning) with the reason.
SettingsFileState readSettingsFile(const std::string& path,
                                   const std::function<void(QSettings&, SettingsFileState)>& read);

/// readSettingsFile, calling `read` only for a file there (Read or Damaged); whether it did.
bool readSettingsSnapshot(const std::string& path, const std::function<void(QSettings&)>& read);

/// One settled read of a settings file (as readSettingsFile reads it), kept so that a program
/// that reads the file again and again parses it once while it stays as it was.
class KeptSettingsRead {
public:
    explicit KeptSettingsRead(const std::string& path);
    ~KeptSettingsRead();
    KeptSettingsRead(const KeptSettingsRead&) = delete;
    KeptSettingsRead& operator=(const KeptSettingsRead&) = delete;

    SettingsFileState state() const noexcept;
    /// The settings read, over a private copy (none for a missing file); null when the file was
    /// Unreadable. What is changed in them stays in them.
    QSettings* settings() const noexcept;
    /// Whether the path still holds what was read, by a look that reads nothing: the same file,
    /// with the size and time of last write it had right after the read, or still nothing.
    bool stillCurrent() const;

private:
    struct Read;
    std::string path_;
    std::unique_ptr<Read> read_;
};

/// How a change treats a Damaged file.
enum class DamagedSettingsFile {
    /// The change fails and the file stays as it is.
    Refuse,
    /// The change is made; the lines that cannot be parsed stay as they are.
    Rewrite,
    /// The change is made on the values that could be parsed, and the file is written whole from
    /// them, as the settings class writes a file: the lines that cannot be parsed go, and with them
    /// the comments and the layout of the lines that could.
    Replace,
};

/// Changes a settings file whole or not at all, starting from what it holds now, through the merge
/// described above. An Unreadable file, or a Damaged one that is to be refused, fails the change.
/// `edit` changes settings holding the file's values, told what the file was found to be (Missing
/// for none); it answers false to leave the file as it is (the change then succeeds). It is called
/// again, on settings read anew, each time the merge starts over. `lastRead`, when given, is what
/// the caller last found in the file; on success it is what the file holds now.
/// False after a logged error: the file holds its old bytes and nothing of the change is left
/// beside it.
bool editSettingsFile(const std::string& path, const std::function<bool(QSettings&, SettingsFileState)>& edit,
                      DamagedSettingsFile damaged, SettingsFileLastRead* lastRead = nullptr);

/// editSettingsFile that applies the changes (the removals, then the values set) to whatever the
/// file holds then, and leaves every other key as it finds it. On success `merged` (when given)
/// receives every value the file holds now.
bool applySettingsChanges(const std::string& path, const SettingsChanges& changes, DamagedSettingsFile damaged,
                          SettingsValues* merged = nullptr, SettingsFileLastRead* lastRead = nullptr);

namespace internals {

/// The private copy a CopiedSettings works on; made before the settings object.
class SettingsCopy {
protected:
    explicit SettingsCopy(const QString& path);
    /// The copy's path; empty when there is none (the settings then live in memory only).
    QString copyPath() const;

    QString path_;
    std::unique_ptr<QTemporaryFile> copy_;
    /// Whether the settings may be written back over the file.
    bool writable_ = false;
    /// The values the copy was made with.
    SettingsValues copied_;
    /// What the file held when it was last read or written here.
    SettingsFileLastRead lastRead_;
};

} // namespace internals

/// Settings over an INI file that the user's launcher keeps, which other programs (the updater, a
/// newer launcher, the user) may edit, replace or remove at any time. Read once, settled, then worked
/// on in a private copy. A write-back is the merge above (applySettingsChanges, judged against what
/// this object last read or wrote): it applies only the keys this object set or removed since it
/// last read the file, and keeps every other key, line and group as it finds them. A key counts as
/// changed when its value differs from the one last read. After a write-back the object holds what
/// the file holds, others' values included, but for the keys it changed while the write-back was
/// under way: those keep its newer values, and go out with the next write-back. When the file
/// cannot be read or written at write time the write-back fails and the changes stay pending for
/// the next one.
/// Changes are gathered: the first one after a write-back arms a timer, and one write-back
/// `writeDelay` later takes all made meanwhile, on a thread of its own, so that a burst of changes
/// costs a few writes and the object's thread never waits for the disk. Changes made while a
/// write-back is under way arm the timer again when it ends. A failed write-back is tried again
/// `retryDelay` later. commit() and the destructor write back at once, on the caller's thread.
/// When something other than a file stands at the path (a folder, pipe, device, or an oversized
/// file) the settings take their defaults, after a warning naming the reason, and nothing is written
/// there; an empty path gives the same without the warning.
class CopiedSettings : private internals::SettingsCopy, public QSettings {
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
    /// described above, after the write-back under way (if any) has ended. Unlike a write-back it
    /// does not give way to a file that changes at each attempt: its last attempt replaces it. True
    /// when written or nothing was pending; false after a logged failure (the changes stay pending).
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
