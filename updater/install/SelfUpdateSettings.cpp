#include "updater/install/SelfUpdateSettings.h"

#include "foundation/files/DurableFile.h"
#include "foundation/files/FileReading.h"
#include "foundation/settings/SettingsFiles.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "logging/QtFormatters.h"
#include "updater/shared/UpdaterProblemReports.h"

#include <QCryptographicHash>
#include <QDataStream>

#include <algorithm>
#include <functional>

namespace orv::updater_components {

namespace {

QString utf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

std::string text(const QVariant& value)
{
    return value.toString().toStdString();
}

/// Calls `element` for each element of the array, positioned on it. A "size" beyond the elements
/// present (a damaged or hostile file) is cut to them, so a huge count cannot stall the run.
void forEachElement(QSettings& settings, const QString& arrayName, const std::function<void()>& element)
{
    const int size = settings.beginReadArray(arrayName);
    const int present = settings.childGroups().size();
    if (size > present) {
        holvex::logging::logWarning("The array '{}' claims {} elements but holds {}.", arrayName, size, present);
    }
    for (int index = 0; index < std::min(size, present); ++index) {
        settings.setArrayIndex(index);
        element();
    }
    settings.endArray();
}

/// Why the elements of the array in the current group are not whole (empty when they are): its
/// "size" must count exactly the elements numbered from 1, each holding every key.
std::string arrayProblem(QSettings& settings, const QString& arrayName, const std::vector<QString>& keys)
{
    settings.beginGroup(arrayName);
    const QStringList elements = settings.childGroups();
    bool counted = false;
    const int size = settings.value("size").toString().toInt(&counted);
    std::string problem;
    if (!settings.contains("size") && elements.isEmpty()) {
        // No such array: nothing of it was written.
    } else if (!counted || size != elements.size()) {
        problem = fmt::format("the array '{}' says {} elements but holds {}", settings.group(),
                              counted ? std::to_string(size) : std::string("no number of"), elements.size());
    } else {
        for (int number = 1; number <= size && problem.empty(); ++number) {
            const QString element = QString::number(number);
            for (const QString& key : keys) {
                if (!settings.contains(element + "/" + key)) {
                    problem = fmt::format("element {} of the array '{}' has no '{}'", number, settings.group(), key);
                    break;
                }
            }
        }
    }
    settings.endGroup();
    return problem;
}

/// Why the settings, which carry no digest, do not hold a whole record (empty when they do): what
/// another writer cut short parses, but says less than was written. Each mount point must name its
/// version, and each array must hold the elements its "size" counts, each with its keys.
std::string recordProblem(QSettings& settings)
{
    struct Kind {
        QString prefix;
        QString array;
        std::vector<QString> keys;
    };
    const Kind arrays[] = {{"update-files-", "files", {"path"}},
                           {"pending-deletions-", "files", {"path"}},
                           {"update-symlinks-", "symlinks", {"source", "target"}}};
    for (const QString& group : settings.childGroups()) {
        settings.beginGroup(group);
        std::string problem;
        if (group.startsWith("mount-point-")) {
            if (settings.value("version").toString().isEmpty()) {
                problem = fmt::format("the group '{}' names no version", group);
            }
        } else {
            for (const Kind& kind : arrays) {
                if (group.startsWith(kind.prefix)) {
                    problem = arrayProblem(settings, kind.array, kind.keys);
                }
            }
        }
        settings.endGroup();
        if (!problem.empty()) {
            return problem;
        }
    }
    return {};
}

/// The digest of every value but the digest itself, each as it reads back from the file.
QString digestOf(const holvex::file_system::SettingsValues& values)
{
    // Length-prefixed, so that no two sets of keys and values give the same bytes; written in one
    // stream, which hashes as the pieces one after another would.
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_5_15);
    for (const auto& [key, value] : values) {
        if (key == QLatin1String(recordDigestKey)) {
            continue;
        }
        stream << key << holvex::file_system::valueAsRead(value);
    }
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

/// Why the record in the settings, read as `state`, is damaged; empty when it is whole.
std::string damageOf(QSettings& settings, holvex::file_system::SettingsFileState state)
{
    using holvex::file_system::SettingsFileState;
    if (state == SettingsFileState::Damaged) {
        return "it holds lines that cannot be parsed";
    }
    const holvex::file_system::SettingsAtTopLevel topLevel(settings);
    const QVariant digest = settings.value(recordDigestKey);
    if (!digest.isValid()) {
        return recordProblem(settings);
    }
    if (digest.toString() != digestOf(holvex::file_system::valuesOf(settings))) {
        return "its values do not match the digest of its record";
    }
    return {};
}

/// Removes every list of the settings: the files, links and pending deletions of each component.
void dropLists(QSettings& settings)
{
    const holvex::file_system::SettingsAtTopLevel topLevel(settings);
    for (const QString& group : settings.childGroups()) {
        for (const char* prefix : {"update-files-", "update-symlinks-", "pending-deletions-"}) {
            if (group.startsWith(QLatin1String(prefix))) {
                settings.remove(group);
            }
        }
    }
}

} // namespace

SelfUpdateSettingsFile::SelfUpdateSettingsFile(std::string path) : path_(std::move(path)) {}

std::string SelfUpdateSettingsFile::damagedCopyPath() const
{
    return path_ + ".damaged";
}

std::string SelfUpdateSettingsFile::takeDamage(QSettings& settings, holvex::file_system::SettingsFileState state) const
{
    const std::string problem = damageOf(settings, state);
    if (problem.empty()) {
        return problem;
    }
    // The settings live over a private copy of the bytes read: the damaged text, before any change.
    const holvex::fundamentals::Optional<std::string> text =
        holvex::file_system::readFile(settings.fileName().toStdString());
    dropLists(settings);
    const std::string damaged = text ? *text : std::string();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (damaged == reported_) {
            return problem;
        }
        reported_ = damaged;
    }
    const holvex::fundamentals::Optional<std::string> kept = holvex::file_system::readFile(damagedCopyPath());
    if (kept && *kept == damaged) {
        // Seen, kept and reported by an earlier run.
        return problem;
    }
    holvex::logging::logError("The self-update settings file '{}' is damaged: {}. Its lists of files are not used, "
                              "its text is kept in '{}', and the next record writes it whole.",
                              path_, holvex::logging::outsideText(problem), damagedCopyPath());
    if (!text || !holvex::file_system::writeFileDurably(damagedCopyPath(), damaged)) {
        holvex::logging::logWarning("The damaged text of '{}' could not be kept.", path_);
    }
    holvex::updater_shared::queueReport<holvex::updater_shared::SelfUpdateParsingErrorReport>(
        path_, "self-update.ini is damaged: " + problem);
    return problem;
}

QString mountPointGroup(const std::string& id)
{
    return utf8("mount-point-" + id);
}

QString updateFilesGroup(const std::string& id)
{
    return utf8("update-files-" + id);
}

QString updateSymlinksGroup(const std::string& id)
{
    return utf8("update-symlinks-" + id);
}

bool SelfUpdateSettingsFile::read(const std::function<void(QSettings&)>& read, SelfUpdateRecord* found) const
{
    const std::lock_guard<std::recursive_mutex> lock(keptMutex_);
    if (!kept_ || !kept_->read.stillCurrent()) {
        kept_.reset();
        auto fresh = std::make_shared<Kept>(path_);
        if (fresh->read.state() == holvex::file_system::SettingsFileState::Unreadable) {
            holvex::logging::logError("The self-update settings '{}' cannot be read.", path_);
            return false;
        }
        fresh->damaged = !takeDamage(*fresh->read.settings(), fresh->read.state()).empty();
        kept_ = std::move(fresh);
    }
    // Held while `read` runs: a write of its own drops the kept read, not the one in use.
    const std::shared_ptr<Kept> kept = kept_;
    QSettings& settings = *kept->read.settings();
    try {
        read(settings);
    } catch (...) {
        // What it left half done is not kept for the next read.
        if (kept_ == kept) {
            kept_.reset();
        }
        throw;
    }
    while (!settings.group().isEmpty()) {
        settings.endGroup();
    }
    if (found != nullptr) {
        *found = kept->damaged ? SelfUpdateRecord::Damaged : SelfUpdateRecord::Whole;
    }
    return true;
}

bool SelfUpdateSettingsFile::edit(const std::function<void(QSettings&)>& edit) const
{
    {
        // What the file will hold is read anew.
        const std::lock_guard<std::recursive_mutex> lock(keptMutex_);
        kept_.reset();
    }
    return holvex::file_system::editSettingsFile(
        path_,
        [&](QSettings& settings, holvex::file_system::SettingsFileState state) {
            takeDamage(settings, state);
            edit(settings);
            const holvex::file_system::SettingsAtTopLevel topLevel(settings);
            settings.setValue(recordDigestKey, digestOf(holvex::file_system::valuesOf(settings)));
            return true;
        },
        holvex::file_system::DamagedSettingsFile::Replace);
}

std::unique_ptr<QSettings> openSelfUpdateSettings(const QString& path)
{
    auto settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    settings->setIniCodec(holvex::file_system::settingsTextCodec());
    return settings;
}

holvex::preferences::SelfUpdateMountpointSetting readMountPoint(const QSettings& settings, const std::string& id)
{
    const QString group = mountPointGroup(id);
    return {text(settings.value(group + "/channel")), text(settings.value(group + "/version"))};
}

std::vector<std::string> readUpdateFiles(QSettings& settings, const std::string& id)
{
    std::vector<std::string> files;
    forEachElement(settings, updateFilesGroup(id) + "/files",
                   [&] { files.push_back(text(settings.value("path"))); });
    return files;
}

holvex::preferences::UpdateSymlinks readUpdateSymlinks(QSettings& settings, const std::string& id)
{
    holvex::preferences::UpdateSymlinks links;
    forEachElement(settings, updateSymlinksGroup(id) + "/symlinks", [&] {
        links.links.emplace(text(settings.value("source")), text(settings.value("target")));
    });
    return links;
}

QString pendingDeletionsGroup(const std::string& id)
{
    return utf8("pending-deletions-" + id);
}

std::vector<PendingDeletion> readPendingDeletions(QSettings& settings, const std::string& id)
{
    std::vector<PendingDeletion> files;
    forEachElement(settings, pendingDeletionsGroup(id) + "/files", [&] {
        files.push_back({text(settings.value("path")), settings.value("dropped").toBool()});
    });
    return files;
}

namespace {

/// Replaces the group with the array "files" of the paths ("path" each); with `keepEmpty` false
/// no array is written for no paths.
void writeFilesGroup(QSettings& settings, const QString& group, const std::vector<std::string>& files, bool keepEmpty)
{
    settings.beginGroup(group);
    settings.remove("");
    if (keepEmpty || !files.empty()) {
        settings.beginWriteArray("files", static_cast<int>(files.size()));
        for (std::size_t index = 0; index < files.size(); ++index) {
            settings.setArrayIndex(static_cast<int>(index));
            settings.setValue("path", utf8(files[index]));
        }
        settings.endArray();
    }
    settings.endGroup();
}

} // namespace

void writeUpdateFiles(QSettings& settings, const std::string& id, const std::vector<std::string>& files)
{
    writeFilesGroup(settings, updateFilesGroup(id), files, true);
}

void writePendingDeletions(QSettings& settings, const std::string& id, const std::vector<PendingDeletion>& files)
{
    std::vector<std::string> paths;
    for (const PendingDeletion& file : files) {
        paths.push_back(file.path);
    }
    writeFilesGroup(settings, pendingDeletionsGroup(id), paths, false);
    if (files.empty()) {
        return;
    }
    settings.beginGroup(pendingDeletionsGroup(id));
    settings.beginWriteArray("files", static_cast<int>(files.size()));
    for (std::size_t index = 0; index < files.size(); ++index) {
        if (files[index].dropped) {
            settings.setArrayIndex(static_cast<int>(index));
            settings.setValue("dropped", true);
        }
    }
    settings.endArray();
    settings.endGroup();
}

void writeUpdateSymlinks(QSettings& settings, const std::string& id, const holvex::preferences::UpdateSymlinks& links)
{
    settings.beginGroup(updateSymlinksGroup(id));
    settings.remove("");
    settings.beginWriteArray("symlinks", static_cast<int>(links.links.size()));
    int index = 0;
    for (const auto& [source, target] : links.links) {
        settings.setArrayIndex(index++);
        settings.setValue("source", utf8(source));
        settings.setValue("target", utf8(target));
    }
    settings.endArray();
    settings.endGroup();
}

} // namespace orv::updater_components
