#include "updater/install/SelfUpdateSettings.h"

#include "foundation/SettingsFiles.h"
#include "logging/LogTemplate.h"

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
    const SettingsFileState state =
        holvex::file_system::readSettingsFile(path_, [&read](QSettings& settings, SettingsFileState found) {
            if (found == SettingsFileState::Read || found == SettingsFileState::Missing) {
                read(settings);
            }
        });
    if (state == SettingsFileState::Read || state == SettingsFileState::Missing) {
        return true;
    }
    holvex::logging::logError("The self-update settings '{}' cannot be {}.", path_,
                              state == SettingsFileState::Damaged ? "parsed whole" : "read");
    return false;
}

bool SelfUpdateSettingsFile::edit(const std::function<void(QSettings&)>& edit) const
{
    return holvex::file_system::editSettingsFile(
        path_,
        [&edit](QSettings& settings, holvex::file_system::SettingsFileState) {
            edit(settings);
            return true;
        },
        holvex::file_system::DamagedSettingsFile::Refuse);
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
