#include "updater/install/SelfUpdateSettings.h"

#include "foundation/SettingsFiles.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "logging/QtFormatters.h"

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

/// Why the settings do not hold a whole record (empty when they do): what another writer cut
/// short parses, but says less than was written. Each mount point must name its version, and each
/// array must hold the elements its "size" counts, each with its keys.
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

} // namespace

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

bool SelfUpdateSettingsFile::read(const std::function<void(QSettings&)>& read) const
{
    using holvex::file_system::SettingsFileState;
    std::string problem;
    const SettingsFileState state =
        holvex::file_system::readSettingsFile(path_, [&](QSettings& settings, SettingsFileState found) {
            if (found != SettingsFileState::Read && found != SettingsFileState::Missing) {
                return;
            }
            problem = recordProblem(settings);
            if (problem.empty()) {
                read(settings);
            }
        });
    if (state != SettingsFileState::Read && state != SettingsFileState::Missing) {
        holvex::logging::logError("The self-update settings '{}' cannot be {}.", path_,
                                  state == SettingsFileState::Damaged ? "parsed whole" : "read");
        return false;
    }
    if (!problem.empty()) {
        holvex::logging::logError("The self-update settings '{}' cannot be read whole: {}.", path_,
                                  holvex::logging::outsideText(problem));
        return false;
    }
    return true;
}

bool SelfUpdateSettingsFile::edit(const std::function<void(QSettings&)>& edit) const
{
    std::string problem;
    const bool written = holvex::file_system::editSettingsFile(
        path_,
        [&](QSettings& settings, holvex::file_system::SettingsFileState) {
            // What a file cut short no longer says would be lost for good by writing over it.
            problem = recordProblem(settings);
            if (!problem.empty()) {
                return false;
            }
            edit(settings);
            return true;
        },
        holvex::file_system::DamagedSettingsFile::Refuse);
    if (!problem.empty()) {
        holvex::logging::logError("The self-update settings '{}' are not changed: they cannot be read whole: {}.",
                                  path_, holvex::logging::outsideText(problem));
        return false;
    }
    return written;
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
