#include "foundation/settings/SettingsFiles.h"

#include "foundation/files/DurableFile.h"
#include "foundation/files/FileOperations.h"
#include "foundation/files/FileReading.h"
#include "foundation/windows/InteractiveUser.h"
#include "foundation/settings/SettingsFilesInternal.h"
#include "foundation/settings/SettingsFilesText.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "oslayer/files/FileHandles.h"
#include "oslayer/WinError.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

namespace holvex::file_system {

namespace {

using internals::ParsedSettings;
using internals::parseSettings;
using internals::scratchFile;


/// Makes the missing folders of the file through the layer, each flushed into its parent.
bool makeFoldersOf(const std::string& path)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    std::vector<std::string> made;
    const bool whole = folder.empty() || createFolders(folder, &made);
    const oslayer::ErrorCode error = oslayer::getLastError();
    for (const std::string& created : made) {
        flushFolder(std::filesystem::path(created).parent_path().string());
    }
    if (!whole) {
        logging::logError("Could not make the folder '{}': {} ({})", folder, oslayer::errorMessage(error), error);
    }
    return whole;
}

/// One state of a file: whether it is there, and its size, last write and identity then.
struct FileStamp {
    bool there = false;
    std::uint64_t size = 0;
    std::uint64_t lastWrite = 0;
    std::uint64_t volume = 0;
    std::uint64_t index = 0;

    bool operator==(const FileStamp& other) const
    {
        return std::tie(there, size, lastWrite, volume, index)
               == std::tie(other.there, other.size, other.lastWrite, other.volume, other.index);
    }
};

FileStamp stampFrom(const oslayer::FileInformation& information)
{
    return {true, information.size, information.lastWriteTime, information.volumeSerialNumber, information.fileIndex};
}

/// The file's stamp now, taken without reading it (so also of a pipe, which is not opened for
/// reading); not there when nothing that can be looked at stands at the path. Keeps the last error.
FileStamp stampOf(const std::string& path)
{
    const oslayer::ErrorCode error = oslayer::getLastError();
    FileStamp stamp;
    const operating_system::UniqueHandle file(oslayer::createFile(
        path, oslayer::FILE_READ_ATTRIBUTES,
        oslayer::FILE_SHARE_READ | oslayer::FILE_SHARE_WRITE | oslayer::FILE_SHARE_DELETE, oslayer::OPEN_EXISTING, 0));
    oslayer::FileInformation information;
    if (file.isValid() && oslayer::getFileInformationByHandle(file.get(), &information)) {
        stamp = stampFrom(information);
    }
    oslayer::setLastError(error);
    return stamp;
}

/// One read of a settings file.
struct FileRead {
    SettingsFileState state = SettingsFileState::Unreadable;
    std::string bytes;
    /// The file's stamp right after the read.
    FileStamp stamp;
    /// Whether the file changed while it was read.
    bool torn = false;
    /// The settings over a copy of the bytes, when parsed.
    std::optional<ParsedSettings> parsed;

    bool sameAs(const FileRead& other) const
    {
        return state != SettingsFileState::Unreadable && !torn && !other.torn && stamp == other.stamp
               && bytes == other.bytes;
    }
};

/// What the file holds now: parsed when `parse` (also as no settings when it is missing, when
/// `parseMissing`), else only its bytes.
FileRead readOnce(const std::string& path, bool parse, bool parseMissing)
{
    FileRead read;
    bool missing = false;
    // The file is opened once: its handle tells its stamp before and after the read, so a writer
    // changing it in place meanwhile shows, and one that put another file at the path after the
    // open changed nothing of what was read (the stamp then differs from the path's next one).
    FileAroundRead around;
    fundamentals::Optional<std::string> bytes = readFile(path, maxWholeFileSize, missing, around);
    const oslayer::ErrorCode error = oslayer::getLastError();
    if (bytes) {
        read.stamp = stampFrom(around.after);
        read.torn = !(stampFrom(around.before) == read.stamp) || bytes->size() != read.stamp.size;
    } else if (!missing) {
        // Not read (a pipe, a device, a file that cannot be opened): what stands there now.
        read.stamp = stampOf(path);
    }
    if (!bytes && !missing) {
        logging::logWarning("The settings file '{}' cannot be read: {} ({})", logging::outsideText(path),
                            oslayer::errorMessage(error), error);
        return read;
    }
    read.state = bytes ? SettingsFileState::Read : SettingsFileState::Missing;
    if (bytes) {
        read.bytes = std::move(*bytes);
    }
    if (parse && (bytes || parseMissing)) {
        read.parsed = parseSettings(read.bytes);
        if (!read.parsed) {
            read.state = SettingsFileState::Unreadable;
        } else if (bytes && !read.parsed->whole) {
            read.state = SettingsFileState::Damaged;
        }
    }
    return read;
}

/// Whether the read may have caught another writer half way (step 1 of the header).
bool doubtful(const FileRead& read, const SettingsFileLastRead* last)
{
    if (read.state == SettingsFileState::Unreadable) {
        return false;
    }
    if (read.torn) {
        return true;
    }
    const bool damaged = read.state == SettingsFileState::Damaged;
    if (last != nullptr && last->whole && last->size > 0) {
        return damaged || read.state == SettingsFileState::Missing || read.bytes.size() < last->size;
    }
    return damaged || (read.state != SettingsFileState::Missing && read.bytes.empty());
}

const char* doubtOf(const FileRead& read)
{
    return read.state == SettingsFileState::Missing ? "missing"
           : read.state == SettingsFileState::Damaged ? "with lines that cannot be parsed"
           : read.bytes.empty()                       ? "empty"
                                                      : "shorter than before";
}

/// The file read settled (step 1 of the header).
FileRead settledRead(const std::string& path, const SettingsFileLastRead* last, bool parseMissing = true)
{
    FileRead read = readOnce(path, true, parseMissing);
    if (!doubtful(read, last)) {
        return read;
    }
    const auto started = std::chrono::steady_clock::now();
    auto sameSince = started;
    for (;;) {
        std::this_thread::sleep_for(settingsSettleStep);
        FileRead again = readOnce(path, true, parseMissing);
        const auto now = std::chrono::steady_clock::now();
        if (!doubtful(again, last)) {
            return again;
        }
        if (!again.sameAs(read)) {
            sameSince = now;
        } else if (now - sameSince >= settingsSettleTime) {
            logging::logInformation("The settings file '{}' stays {}; it is taken as it is.",
                                    logging::outsideText(path), doubtOf(again));
            return again;
        }
        read = std::move(again);
        if (now - started >= settingsSettleLimit) {
            logging::logWarning("The settings file '{}' keeps changing; it is not taken as read.",
                                logging::outsideText(path));
            return FileRead{};
        }
    }
}

/// A text the settings class wrote holding only the values; none after a logged warning.
std::optional<std::string> renderedValues(const SettingsValues& values)
{
    if (values.empty()) {
        return std::string();
    }
    const std::unique_ptr<QTemporaryFile> scratch = scratchFile();
    if (!scratch) {
        return std::nullopt;
    }
    {
        QSettings settings(scratch->fileName(), QSettings::IniFormat);
        settings.setIniCodec(settingsTextCodec());
        for (const auto& [key, value] : values) {
            settings.setValue(key, value);
        }
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            return std::nullopt;
        }
    }
    fundamentals::Optional<std::string> text = readFile(scratch->fileName().toStdString());
    return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

/// Whether the text, parsed by settings that share nothing with its writer, holds exactly the
/// values meant, and every line parses (unless lines that do not are allowed); none when it cannot
/// be parsed (after a logged warning).
std::optional<bool> readsAs(std::string_view text, const SettingsValues& meant, bool damagedAllowed)
{
    const std::optional<ParsedSettings> parsed = parseSettings(text);
    if (!parsed) {
        return std::nullopt;
    }
    return (parsed->whole || damagedAllowed) && sameSettingsValues(valuesOf(*parsed->settings), meant);
}

/// The text the file is to hold after the change (steps 2 and 3 of the header): `base` with the
/// changed lines, or else the settings as the settings class writes them whole; none after a logged
/// error. With `replaced`, `rendered` holds every value meant and is the text.
std::optional<std::string> changedText(const FileRead& base, const SettingsChanges& changes,
                                       const std::optional<std::string>& rendered, const SettingsValues& meant,
                                       const std::string& shown, bool replaced)
{
    const bool damaged = base.state == SettingsFileState::Damaged;
    // A text that could not be made or looked at is no text that reads otherwise: written whole, the
    // file would lose its comments and the lines that cannot be parsed.
    const auto unchecked = [&shown] {
        logging::logError("The settings meant for '{}' cannot be checked before they are written; the file is left "
                          "as it was.",
                          shown);
        return std::nullopt;
    };
    if (!rendered) {
        return unchecked();
    }
    if (replaced) {
        const std::optional<bool> same = readsAs(*rendered, meant, false);
        if (!same) {
            return unchecked();
        }
        if (*same) {
            return rendered;
        }
    } else {
        std::string text = spliceSettingsText(base.bytes, *rendered, changes.removed);
        const std::optional<bool> same = readsAs(text, meant, damaged);
        if (!same) {
            return unchecked();
        }
        if (*same) {
            return text;
        }
    }
    if (!replaced) {
        logging::logWarning("The settings meant for '{}' cannot be written line by line; the file is written whole.",
                            shown);
    }
    QSettings& settings = *base.parsed->settings;
    settings.sync();
    const fundamentals::Optional<std::string> whole =
        settings.status() == QSettings::NoError ? readFile(base.parsed->copy->fileName().toStdString())
                                                : fundamentals::Optional<std::string>();
    if (whole && readsAs(*whole, meant, false).value_or(false)) {
        return std::string(*whole);
    }
    logging::logError("The settings meant for '{}' do not read back as they were meant; the file is left as it was.",
                      shown);
    return std::nullopt;
}

/// Whether the file still is what `base` read: there or not alike, with the same stamp and bytes.
bool stillAsRead(const std::string& path, const FileRead& base)
{
    const FileRead now = readOnce(path, false, false);
    return now.sameAs(base);
}

/// How a merge ends that met the file changed at each of its attempts.
enum class EndlessChanges {
    /// It fails (after a logged error); the change can be made later.
    Fail,
    /// The last attempt replaces the file all the same, with a merge of a settled read: no key is
    /// lost, but what the other writer wrote since that read (a few milliseconds) is undone.
    Overwrite,
};

bool mergeSettingsFile(const std::string& path, const std::function<bool(QSettings&, SettingsFileState)>& edit,
                       DamagedSettingsFile damaged, SettingsFileLastRead* lastRead, SettingsValues* merged,
                       EndlessChanges endless = EndlessChanges::Fail)
{
    const std::string shown = logging::outsideText(path);
    // The values set, as the settings class writes them, which takes long (it writes a file of its
    // own): made again only when an attempt sets others, and then the attempt starts over on a fresh
    // read, so that what the file may meet between the read and the last look is only the write
    // beside it.
    std::optional<SettingsValues> renderedFor;
    std::optional<std::string> rendered;
    for (int attempt = 0; attempt < settingsMergeAttempts; ++attempt) {
        const FileRead base = settledRead(path, lastRead);
        if (base.state == SettingsFileState::Unreadable) {
            logging::logError("The settings file '{}' is not changed: what it holds cannot be read.", shown);
            return false;
        }
        if (base.state == SettingsFileState::Damaged && damaged == DamagedSettingsFile::Refuse) {
            logging::logError("The settings file '{}' is not changed: it holds lines that cannot be parsed.", shown);
            return false;
        }
        QSettings& settings = *base.parsed->settings;
        const SettingsValues before = valuesOf(settings);
        const bool wanted = edit(settings, base.state);
        while (!settings.group().isEmpty()) {
            settings.endGroup();
        }
        const SettingsValues after = valuesOf(settings);
        const SettingsChanges changes = SettingsChanges::between(before, after);
        if (!wanted || changes.empty()) {
            if (lastRead != nullptr) {
                *lastRead = {base.state == SettingsFileState::Read, base.bytes.size()};
            }
            if (merged != nullptr) {
                *merged = before;
            }
            return true;
        }
        // A damaged file to be replaced is written from its values alone: the whole text is rendered.
        const bool replaced = base.state == SettingsFileState::Damaged && damaged == DamagedSettingsFile::Replace;
        if (base.state == SettingsFileState::Damaged) {
            logging::logWarning("The settings file '{}' holds lines that cannot be parsed; {}.", shown,
                                replaced ? "it is written whole without them" : "they are kept as they are");
        }
        const bool lastAttempt = attempt + 1 == settingsMergeAttempts;
        const SettingsValues& toRender = replaced ? after : changes.set;
        if (!renderedFor || !sameSettingsValues(*renderedFor, toRender)) {
            rendered = renderedValues(toRender);
            renderedFor = toRender;
            if (!lastAttempt) {
                continue;
            }
        }
        const std::optional<std::string> text = changedText(base, changes, rendered, after, shown, replaced);
        if (!text || !makeFoldersOf(path)) {
            return false;
        }
        const bool last = lastAttempt && endless == EndlessChanges::Overwrite;
        if (last) {
            logging::logWarning("The settings file '{}' changed each time the change was made on it; the last "
                                "change made replaces it.",
                                shown);
        }
        const std::function<bool()> stillMeant = [&path, &base] { return stillAsRead(path, base); };
        switch (writeFileDurably(path, *text, last ? std::function<bool()>() : stillMeant)) {
        case DurableWrite::Written:
            if (lastRead != nullptr) {
                *lastRead = {readsAs(*text, after, false).value_or(false), text->size()};
            }
            if (merged != nullptr) {
                *merged = after;
            }
            return true;
        case DurableWrite::Withdrawn:
            // Another program wrote the file since it was read: the change is made again on that.
            break;
        case DurableWrite::Failed:
            return false;
        }
    }
    logging::logError("The settings file '{}' is not changed: it changed again each time the change was made on it.",
                      shown);
    return false;
}

/// The changes (the removals, then the values set) merged into the file.
bool mergeSettingsChanges(const std::string& path, const SettingsChanges& changes, DamagedSettingsFile damaged,
                          SettingsValues* merged, SettingsFileLastRead* lastRead, EndlessChanges endless)
{
    if (changes.empty()) {
        return true;
    }
    return mergeSettingsFile(
        path,
        [&changes](QSettings& settings, SettingsFileState) {
            for (const QString& key : changes.removed) {
                settings.remove(key);
            }
            for (const auto& [key, value] : changes.set) {
                settings.setValue(key, value);
            }
            return true;
        },
        damaged, lastRead, merged, endless);
}

} // namespace

SettingsFileState readSettingsFile(const std::string& path,
                                   const std::function<void(QSettings&, SettingsFileState)>& read)
{
    FileRead found = settledRead(path, nullptr);
    if (found.parsed && found.state != SettingsFileState::Unreadable) {
        read(*found.parsed->settings, found.state);
    }
    return found.state;
}

struct KeptSettingsRead::Read : FileRead {
};

KeptSettingsRead::KeptSettingsRead(const std::string& path)
    : path_(path), read_(std::make_unique<Read>(Read{settledRead(path, nullptr)}))
{
}

KeptSettingsRead::~KeptSettingsRead() = default;

SettingsFileState KeptSettingsRead::state() const noexcept
{
    return read_->state;
}

QSettings* KeptSettingsRead::settings() const noexcept
{
    return read_->parsed && read_->state != SettingsFileState::Unreadable ? read_->parsed->settings.get() : nullptr;
}

bool KeptSettingsRead::stillCurrent() const
{
    return read_->state != SettingsFileState::Unreadable && !read_->torn && stampOf(path_) == read_->stamp;
}

bool readSettingsSnapshot(const std::string& path, const std::function<void(QSettings&)>& read)
{
    // Nothing is read from a missing file: no private copy is made for it.
    FileRead found = settledRead(path, nullptr, false);
    if (found.state != SettingsFileState::Read && found.state != SettingsFileState::Damaged) {
        return false;
    }
    read(*found.parsed->settings);
    return true;
}

bool editSettingsFile(const std::string& path, const std::function<bool(QSettings&, SettingsFileState)>& edit,
                      DamagedSettingsFile damaged, SettingsFileLastRead* lastRead)
{
    return mergeSettingsFile(path, edit, damaged, lastRead, nullptr);
}

bool applySettingsChanges(const std::string& path, const SettingsChanges& changes, DamagedSettingsFile damaged,
                          SettingsValues* merged, SettingsFileLastRead* lastRead)
{
    return mergeSettingsChanges(path, changes, damaged, merged, lastRead, EndlessChanges::Fail);
}

namespace internals {

SettingsCopy::SettingsCopy(const QString& path) : path_(path)
{
    if (path.isEmpty()) {
        return;
    }
    const std::string file = path.toStdString();
    // Nothing there yet: the settings start empty and make the file. Anything else that cannot be
    // read is left alone.
    const FileRead read = settledRead(file, nullptr, false);
    if (read.state == SettingsFileState::Unreadable) {
        const std::string problem = wholeFileProblem(file);
        logging::logWarning("The settings file '{}' is not used, as {}; the defaults apply.", logging::outsideText(file),
                            problem.empty() || problem == "it does not exist" ? "it cannot be read" : problem);
        return;
    }
    lastRead_ = {read.state == SettingsFileState::Read, read.bytes.size()};
    if (read.parsed) {
        copied_ = valuesOf(*read.parsed->settings);
    }
    copy_ = scratchFile(read.bytes);
    if (!copy_) {
        logging::logWarning("The settings file '{}' cannot be copied to work on; the defaults apply.",
                            logging::outsideText(file));
        return;
    }
    writable_ = true;
}

QString SettingsCopy::copyPath() const
{
    return writable_ ? copy_->fileName() : QString();
}

} // namespace internals

/// A write-back on a thread of its own, shared by the thread and the settings, which may end first.
struct CopiedSettings::WriteBack {
    std::string path;
    SettingsChanges changes;
    /// The values the changes were taken from.
    SettingsValues sent;
    /// What the file held when last read or written, then what the write-back found.
    SettingsFileLastRead lastRead;

    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool written = false;
    SettingsValues merged;
    /// Told when the write-back ends; null once the settings are gone.
    CopiedSettings* receiver = nullptr;
};

CopiedSettings::CopiedSettings(const QString& path)
    : internals::SettingsCopy(path), QSettings(copyPath(), QSettings::IniFormat)
{
    // The copy is read again after a write-back: what it holds must keep every character.
    setIniCodec(settingsTextCodec());
    read_ = valuesOf(*this);
    if (writable_ && !sameSettingsValues(read_, copied_)) {
        // The settings class takes a copy it could not open or read for an empty file: these
        // settings never held what the file holds, and write nothing over it.
        logging::logWarning("The settings file '{}' is not used, as its private copy cannot be read back; the "
                            "defaults apply.",
                            logging::outsideText(path.toStdString()));
        writable_ = false;
        clear();
        read_.clear();
    }
    writeTimer_.setSingleShot(true);
    QObject::connect(&writeTimer_, &QTimer::timeout, this, [this] { startWriteBack(); });
}

CopiedSettings::~CopiedSettings()
{
    commit();
    if (writing_) {
        // Still under way after commit()'s wait: it ends on its own and tells nobody.
        const std::lock_guard<std::mutex> lock(writing_->mutex);
        writing_->receiver = nullptr;
    }
}

bool CopiedSettings::commit()
{
    writeTimer_.stop();
    if (!writable_) {
        return true;
    }
    if (writing_) {
        std::unique_lock<std::mutex> lock(writing_->mutex);
        if (!writing_->ended.wait_for(lock, writeWait, [this] { return writing_->done; })) {
            logging::logError("The settings file '{}' is still being written; the changed settings stay pending.",
                              logging::outsideText(path_.toStdString()));
            return false;
        }
        lock.unlock();
        finishWriteBack();
    }
    const SettingsAtTopLevel topLevel(*this);
    SettingsValues now;
    const SettingsChanges changes = pendingChanges(now);
    SettingsValues merged;
    // A commit is the last chance at the settings' end: it does not give way to a writer that goes on
    // and on, as a write-back does.
    const bool written = mergeSettingsChanges(path_.toStdString(), changes, DamagedSettingsFile::Rewrite, &merged,
                                              &lastRead_, EndlessChanges::Overwrite);
    if (!written) {
        logging::logWarning("The changed settings stay pending for the next write of '{}'.",
                            logging::outsideText(path_.toStdString()));
        armTimer(retryDelay);
    } else if (!changes.empty()) {
        adopt(now, std::move(merged));
    }
    return written;
}

SettingsChanges CopiedSettings::pendingChanges(SettingsValues& now)
{
    // The settings class answers with its unsynced changes; a sync of the private copy would make
    // this thread wait for the disk (the class flushes every file it writes), at every write-back.
    now = valuesOf(*this);
    return SettingsChanges::between(read_, now);
}

void CopiedSettings::startWriteBack()
{
    if (writing_ || !writable_) {
        // The write-back under way arms the timer again when it ends.
        return;
    }
    const SettingsAtTopLevel topLevel(*this);
    auto writeBack = std::make_shared<WriteBack>();
    writeBack->changes = pendingChanges(writeBack->sent);
    if (writeBack->changes.empty()) {
        return;
    }
    writeBack->path = path_.toStdString();
    writeBack->lastRead = lastRead_;
    writeBack->receiver = this;
    try {
        std::thread([writeBack] {
            SettingsValues merged;
            const bool written = mergeSettingsChanges(writeBack->path, writeBack->changes, DamagedSettingsFile::Rewrite,
                                                      &merged, &writeBack->lastRead, EndlessChanges::Fail);
            const std::lock_guard<std::mutex> lock(writeBack->mutex);
            writeBack->done = true;
            writeBack->written = written;
            writeBack->merged = std::move(merged);
            writeBack->ended.notify_all();
            if (CopiedSettings* const receiver = writeBack->receiver) {
                QMetaObject::invokeMethod(receiver, [receiver] { receiver->finishWriteBack(); }, Qt::QueuedConnection);
            }
        }).detach();
    } catch (const std::system_error& error) {
        logging::logWarning("No thread can be started to write the settings file '{}' ({}); it is written now.",
                            logging::outsideText(writeBack->path), error.what());
        commit();
        return;
    }
    writing_ = std::move(writeBack);
}

void CopiedSettings::finishWriteBack()
{
    if (!writing_) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(writing_->mutex);
        if (!writing_->done) {
            return;
        }
    }
    const std::shared_ptr<WriteBack> ended = std::move(writing_);
    writing_.reset();
    if (!ended->written) {
        logging::logWarning("The changed settings stay pending for the next write of '{}'.",
                            logging::outsideText(ended->path));
        armTimer(retryDelay);
        return;
    }
    lastRead_ = ended->lastRead;
    const SettingsAtTopLevel topLevel(*this);
    adopt(ended->sent, std::move(ended->merged));
    SettingsValues now;
    if (!pendingChanges(now).empty()) {
        armTimer(writeDelay);
    }
}

void CopiedSettings::adopt(const SettingsValues& sent, SettingsValues merged)
{
    // What others wrote is what later changes are made against; a key this program changed since
    // the changes were taken keeps its newer value.
    const auto unchangedSince = [this, &sent](const QString& key) {
        const auto was = sent.find(key);
        const QVariant is = value(key);
        return was == sent.end() ? !is.isValid() : is.isValid() && sameSettingsValue(was->second, is);
    };
    for (const auto& [key, value] : merged) {
        const auto was = sent.find(key);
        if ((was == sent.end() || !sameSettingsValue(was->second, value)) && unchangedSince(key)) {
            setValue(key, value);
        }
    }
    for (const auto& [key, value] : sent) {
        if (merged.count(key) == 0 && unchangedSince(key)) {
            remove(key);
        }
    }
    // Those were no changes of this program's. (The copy is not synced: see pendingChanges.)
    QCoreApplication::removePostedEvents(this, QEvent::UpdateRequest);
    read_ = std::move(merged);
}

void CopiedSettings::armTimer(std::chrono::milliseconds delay)
{
    if (!writeTimer_.isActive() && QAbstractEventDispatcher::instance(thread()) != nullptr) {
        writeTimer_.start(delay);
    }
}

bool CopiedSettings::event(QEvent* event)
{
    if (event->type() == QEvent::UpdateRequest) {
        // The settings class would sync the copy now, at every turn of the event loop that made
        // a change; the write-back after the delay syncs it once for all of them.
        armTimer(writeDelay);
        return true;
    }
    return QSettings::event(event);
}

} // namespace holvex::file_system
