#include "foundation/SettingsFiles.h"

#include "foundation/DurableFile.h"
#include "foundation/FileOperations.h"
#include "foundation/FileReading.h"
#include "foundation/InteractiveUser.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "oslayer/WinError.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QEvent>
#include <QTextCodec>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace holvex::file_system {

namespace {

QTextCodec* stockUtf8()
{
    static QTextCodec* const codec = QTextCodec::codecForMib(106);
    return codec;
}

/// UTF-8 that keeps surrogate pairs whole when they come one unit at a time (see
/// settingsTextCodec).
class SettingsUtf8Codec final : public QTextCodec {
public:
    QByteArray name() const override { return QByteArrayLiteral("ORV-settings-UTF-8"); }
    /// Not one of the registered numbers, so that no lookup by number finds this codec instead.
    int mibEnum() const override { return 0x4F52; }

protected:
    QString convertToUnicode(const char* in, int length, ConverterState* state) const override
    {
        return stockUtf8()->toUnicode(in, length, state);
    }

    QByteArray convertFromUnicode(const QChar* in, int length, ConverterState* state) const override
    {
        if (state != nullptr) {
            // A caller that keeps a state gets pairs across calls from the stock codec.
            return stockUtf8()->fromUnicode(in, length, state);
        }
        // The settings class writes a value one unit at a time, without a state: the first half
        // of a pair waits for the second. Its calls for one file come from one thread.
        thread_local QChar held;
        QString units;
        if (!held.isNull()) {
            units += held;
            held = QChar();
        }
        units.append(in, length);
        if (!units.isEmpty() && QChar(units.back()).isHighSurrogate()) {
            held = QChar(units.back());
            units.chop(1);
        }
        return stockUtf8()->fromUnicode(units);
    }
};

/// A private copy of the bytes, made new under a name of its own; false when it cannot be made.
bool makeCopy(QTemporaryFile& copy, std::string_view bytes)
{
    return copy.open() && copy.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size())
           && copy.flush();
}

/// A new file holding the bytes under a name of its own in the temporary folder, removed with the
/// object; null after a logged warning.
std::unique_ptr<QTemporaryFile> scratchFile(std::string_view bytes = {})
{
    auto file = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/orv-settings-XXXXXX"));
    if (!makeCopy(*file, bytes)) {
        logging::logWarning("No private file can be made in '{}' to work on settings: {}",
                            QDir::tempPath().toStdString(), file->errorString().toStdString());
        return nullptr;
    }
    file->close();
    return file;
}

/// Settings over a private copy of a file's bytes, read by no other settings object.
struct ParsedSettings {
    std::unique_ptr<QTemporaryFile> copy;
    std::unique_ptr<QSettings> settings;
    /// Whether every line parsed.
    bool whole = false;
};

std::optional<ParsedSettings> parseSettings(std::string_view bytes)
{
    ParsedSettings parsed;
    parsed.copy = scratchFile(bytes);
    if (!parsed.copy) {
        return std::nullopt;
    }
    parsed.settings = std::make_unique<QSettings>(parsed.copy->fileName(), QSettings::IniFormat);
    parsed.settings->setIniCodec(settingsTextCodec());
    // The sections are parsed when first asked for, and only then is a damaged line found.
    parsed.settings->allKeys();
    parsed.whole = parsed.settings->status() == QSettings::NoError;
    return parsed;
}

struct ReadSettings {
    SettingsFileState state = SettingsFileState::Unreadable;
    std::optional<ParsedSettings> parsed;
};

/// The file read and parsed; a missing file is parsed (as no settings) only when `parseMissing`.
ReadSettings readParsed(const std::string& path, bool parseMissing = true)
{
    bool missing = false;
    const fundamentals::Optional<std::string> bytes = readFile(path, maxWholeFileSize, missing);
    const oslayer::ErrorCode error = oslayer::getLastError();
    ReadSettings read;
    if (!bytes && !missing) {
        logging::logWarning("The settings file '{}' cannot be read: {} ({})", logging::outsideText(path),
                            oslayer::errorMessage(error), error);
        return read;
    }
    if (!bytes && !parseMissing) {
        read.state = SettingsFileState::Missing;
        return read;
    }
    read.parsed = parseSettings(bytes ? std::string_view(*bytes) : std::string_view());
    if (read.parsed) {
        read.state = !bytes ? SettingsFileState::Missing
                     : read.parsed->whole ? SettingsFileState::Read
                                          : SettingsFileState::Damaged;
    }
    return read;
}

/// A value as the settings format gives it back: a list as its items (one item reads back as a
/// text), an absent value as none, anything else that has a text as that text (numbers and
/// booleans read back as texts), the rest in its serialised form.
QStringList comparable(const QVariant& value)
{
    if (!value.isValid()) {
        return {};
    }
    if (value.userType() == QMetaType::QStringList) {
        return value.toStringList();
    }
    if (value.canConvert<QString>()) {
        return {value.toString()};
    }
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << value;
    return {QStringLiteral("@"), QString::fromLatin1(bytes.toBase64())};
}

bool sameValue(const QVariant& first, const QVariant& second)
{
    return comparable(first) == comparable(second);
}

bool sameValues(const SettingsValues& first, const SettingsValues& second)
{
    return first.size() == second.size()
           && std::equal(first.begin(), first.end(), second.begin(), [](const auto& one, const auto& other) {
                  return one.first == other.first && sameValue(one.second, other.second);
              });
}

/// Makes the missing folders of the file, each flushed into its parent.
bool makeFoldersOf(const std::string& path)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> missing;
    for (fs::path folder = fs::path(path).parent_path(); !folder.empty() && !pathExists(folder.string());
         folder = folder.parent_path()) {
        missing.push_back(folder);
        if (folder == folder.parent_path()) {
            break;
        }
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        std::error_code error;
        fs::create_directory(*folder, error);
        if (error) {
            logging::logError("Could not make the folder '{}': {}", folder->string(), error.message());
            return false;
        }
        flushFolder(folder->parent_path().string());
    }
    return true;
}

/// Leaves the settings' groups while it lives, so that keys are named from the top whichever
/// group a caller is in, and enters them again at its end.
class AtTopLevel {
public:
    explicit AtTopLevel(QSettings& settings) : settings_(settings), group_(settings.group())
    {
        while (!settings_.group().isEmpty()) {
            settings_.endGroup();
        }
    }
    ~AtTopLevel()
    {
        if (!group_.isEmpty()) {
            settings_.beginGroup(group_);
        }
    }
    AtTopLevel(const AtTopLevel&) = delete;
    AtTopLevel& operator=(const AtTopLevel&) = delete;

private:
    QSettings& settings_;
    const QString group_;
};

} // namespace

QTextCodec* settingsTextCodec()
{
    // The codec registry owns its codecs from their construction to the process's end.
    static QTextCodec* const codec = new SettingsUtf8Codec;
    return codec;
}

SettingsValues valuesOf(const QSettings& settings)
{
    SettingsValues values;
    for (const QString& key : settings.allKeys()) {
        values.emplace(key, settings.value(key));
    }
    return values;
}

SettingsFileState readSettingsFile(const std::string& path,
                                   const std::function<void(QSettings&, SettingsFileState)>& read)
{
    ReadSettings found = readParsed(path);
    if (found.parsed) {
        read(*found.parsed->settings, found.state);
    }
    return found.state;
}

bool readSettingsSnapshot(const std::string& path, const std::function<void(QSettings&)>& read)
{
    // Nothing is read from a missing file: no private copy is made for it.
    ReadSettings found = readParsed(path, false);
    if (found.state != SettingsFileState::Read && found.state != SettingsFileState::Damaged) {
        return false;
    }
    read(*found.parsed->settings);
    return true;
}

bool editSettingsFile(const std::string& path, const std::function<bool(QSettings&, SettingsFileState)>& edit,
                      DamagedSettingsFile damaged)
{
    const std::string shown = logging::outsideText(path);
    const ReadSettings found = readParsed(path);
    if (found.state == SettingsFileState::Unreadable) {
        logging::logError("The settings file '{}' is not changed: what it holds cannot be read.", shown);
        return false;
    }
    if (found.state == SettingsFileState::Damaged) {
        if (damaged == DamagedSettingsFile::Refuse) {
            logging::logError("The settings file '{}' is not changed: it holds lines that cannot be parsed.", shown);
            return false;
        }
        logging::logWarning("The settings file '{}' holds lines that cannot be parsed; they are dropped.", shown);
    }

    // The change, on settings of their own, which the settings class writes into a private file.
    const std::unique_ptr<QTemporaryFile> draft = scratchFile();
    if (!draft) {
        return false;
    }
    SettingsValues meant;
    {
        QSettings settings(draft->fileName(), QSettings::IniFormat);
        settings.setIniCodec(settingsTextCodec());
        for (const auto& [key, value] : valuesOf(*found.parsed->settings)) {
            settings.setValue(key, value);
        }
        if (!edit(settings, found.state)) {
            return true;
        }
        while (!settings.group().isEmpty()) {
            settings.endGroup();
        }
        meant = valuesOf(settings);
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            logging::logError("The settings meant for '{}' cannot be written (settings status {}); the file is "
                              "left as it was.",
                              shown, static_cast<int>(settings.status()));
            return false;
        }
    }
    // Only what reads back, parsed by settings that share nothing with the writer, counts.
    const fundamentals::Optional<std::string> bytes = readFile(draft->fileName().toStdString());
    const std::optional<ParsedSettings> parsed = bytes ? parseSettings(*bytes) : std::nullopt;
    if (!parsed || !parsed->whole || !sameValues(valuesOf(*parsed->settings), meant)) {
        logging::logError("The settings meant for '{}' do not read back as they were meant; the file is left as "
                          "it was.",
                          shown);
        return false;
    }
    if (!makeFoldersOf(path) || !writeFileDurably(path, *bytes)) {
        return false;
    }
    const fundamentals::Optional<std::string> written = readFile(path);
    if (!written || *written != *bytes) {
        logging::logError("The settings file '{}' does not read back as it was written.", shown);
        return false;
    }
    return true;
}

void SettingsChanges::add(const SettingsChanges& later)
{
    for (const QString& key : later.removed) {
        set.erase(key);
        removed.insert(key);
    }
    for (const auto& [key, value] : later.set) {
        removed.erase(key);
        set[key] = value;
    }
}

SettingsChanges SettingsChanges::between(const SettingsValues& before, const SettingsValues& after)
{
    SettingsChanges changes;
    for (const auto& [key, value] : after) {
        const auto old = before.find(key);
        if (old == before.end() || !sameValue(old->second, value)) {
            changes.set.emplace(key, value);
        }
    }
    for (const auto& [key, value] : before) {
        if (after.count(key) == 0) {
            changes.removed.insert(key);
        }
    }
    return changes;
}

bool applySettingsChanges(const std::string& path, const SettingsChanges& changes, DamagedSettingsFile damaged,
                          SettingsValues* merged)
{
    if (changes.empty()) {
        return true;
    }
    SettingsValues result;
    const bool applied = editSettingsFile(
        path,
        [&changes, &result](QSettings& settings, SettingsFileState) {
            for (const QString& key : changes.removed) {
                settings.remove(key);
            }
            for (const auto& [key, value] : changes.set) {
                settings.setValue(key, value);
            }
            result = valuesOf(settings);
            return true;
        },
        damaged);
    if (applied && merged != nullptr) {
        *merged = std::move(result);
    }
    return applied;
}

namespace internal {

SettingsCopy::SettingsCopy(const QString& path) : path_(path)
{
    if (path.isEmpty()) {
        return;
    }
    const std::string file = path.toStdString();
    fundamentals::Optional<std::string> bytes = readFile(file);
    if (!bytes) {
        // Nothing there yet: the settings start empty and make the file. Anything else there is
        // left alone.
        if (const std::string problem = wholeFileProblem(file); problem != "it does not exist") {
            logging::logWarning("The settings file '{}' is not used, as {}; the defaults apply.",
                                logging::outsideText(file), problem.empty() ? "it cannot be read" : problem);
            return;
        }
        bytes = std::string();
    }
    if (!makeCopy(copy_, *bytes)) {
        logging::logWarning("The settings file '{}' cannot be copied to work on; the defaults apply.",
                            logging::outsideText(file));
        return;
    }
    writable_ = true;
}

QString SettingsCopy::copyPath() const
{
    return writable_ ? copy_.fileName() : QString();
}

} // namespace internal

/// A write-back on a thread of its own, shared by the thread and the settings, which may end first.
struct CopiedSettings::WriteBack {
    std::string path;
    SettingsChanges changes;
    /// The values the changes were taken from.
    SettingsValues sent;

    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool written = false;
    SettingsValues merged;
    /// Told when the write-back ends; null once the settings are gone.
    CopiedSettings* receiver = nullptr;
};

CopiedSettings::CopiedSettings(const QString& path)
    : internal::SettingsCopy(path), QSettings(copyPath(), QSettings::IniFormat)
{
    // The copy is read again after a write-back: what it holds must keep every character.
    setIniCodec(settingsTextCodec());
    read_ = valuesOf(*this);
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
    const AtTopLevel topLevel(*this);
    SettingsValues now;
    const SettingsChanges changes = pendingChanges(now);
    SettingsValues merged;
    const bool written = changes.empty()
                         || applySettingsChanges(path_.toStdString(), changes, DamagedSettingsFile::Rewrite, &merged);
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
    sync();
    now = valuesOf(*this);
    return SettingsChanges::between(read_, now);
}

void CopiedSettings::startWriteBack()
{
    if (writing_ || !writable_) {
        // The write-back under way arms the timer again when it ends.
        return;
    }
    const AtTopLevel topLevel(*this);
    auto writeBack = std::make_shared<WriteBack>();
    writeBack->changes = pendingChanges(writeBack->sent);
    if (writeBack->changes.empty()) {
        return;
    }
    writeBack->path = path_.toStdString();
    writeBack->receiver = this;
    try {
        std::thread([writeBack] {
            SettingsValues merged;
            const bool written =
                applySettingsChanges(writeBack->path, writeBack->changes, DamagedSettingsFile::Rewrite, &merged);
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
    const AtTopLevel topLevel(*this);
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
        return was == sent.end() ? !is.isValid() : is.isValid() && sameValue(was->second, is);
    };
    for (const auto& [key, value] : merged) {
        const auto was = sent.find(key);
        if ((was == sent.end() || !sameValue(was->second, value)) && unchangedSince(key)) {
            setValue(key, value);
        }
    }
    for (const auto& [key, value] : sent) {
        if (merged.count(key) == 0 && unchangedSince(key)) {
            remove(key);
        }
    }
    sync();
    // Those were no changes of this program's.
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
