#include "updater/app/UpdateRecording.h"

#include "foundation/FileOperations.h"
#include "foundation/Path.h"
#include "logging/LogTemplate.h"
#include "updater/app/RedundantFilesRemover.h"
#include "updater/app/SelfUpdateSettings.h"

namespace orv::updater_components {

namespace {

struct ComponentGroup {
    RedundantFilesRemover::Components components;
    std::vector<std::string> oldFiles;
    std::vector<std::string> oldSymlinks;
};

QString utf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

void writeUpdateFiles(QSettings& settings, const std::string& id, const std::vector<std::string>& files)
{
    settings.beginGroup(updateFilesGroup(id));
    settings.remove("");
    settings.beginWriteArray("files", static_cast<int>(files.size()));
    for (std::size_t index = 0; index < files.size(); ++index) {
        settings.setArrayIndex(static_cast<int>(index));
        settings.setValue("path", utf8(files[index]));
    }
    settings.endArray();
    settings.endGroup();
}

void record(const holvex::updater_shared::IUpdaterConfiguration& configuration,
            const holvex::updater_shared::UpdatableComponent& component, ComponentGroup& group, QSettings& settings)
{
    for (std::string& path : readUpdateFiles(settings, component.id)) {
        group.oldFiles.push_back(std::move(path));
    }
    for (const auto& link : readUpdateSymlinks(settings, component.id).links) {
        group.oldSymlinks.push_back(link.first);
    }

    std::vector<std::string> files;
    for (const auto& file : component.files) {
        files.push_back(holvex::file_system::appendPath(component.installPath, file->path));
    }
    holvex::preferences::UpdateSymlinks links;
    for (const auto& link : component.symlinks) {
        links.links.emplace(holvex::file_system::appendPath(component.installPath, link->path), link->target);
    }
    writeUpdateFiles(settings, component.id, files);
    writeUpdateSymlinks(settings, component.id, links);
    settings.setValue(mountPointGroup(component.id) + "/channel", utf8(component.updateChannel));
    settings.setValue(mountPointGroup(component.id) + "/version", utf8(component.remoteVersion));
    settings.sync();

    const std::string downloadFolder = holvex::file_system::appendPath(configuration.downloadFolder(), component.id);
    if (!holvex::file_system::deleteFileOrDirectory(downloadFolder)) {
        holvex::logging::logWarning("Failed removing temporary download path at '{}' for '{}' component.",
                                    downloadFolder, component.id);
    }
}

} // namespace

void recordUpdate(const holvex::updater_shared::IUpdaterConfiguration& configuration, const ComponentMap& components,
                  QSettings& selfUpdateSettings)
{
    ComponentGroup desktopClient;
    ComponentGroup others;
    for (const auto& [id, component] : components) {
        ComponentGroup& group = id == desktopClientComponentId ? desktopClient : others;
        group.components.push_back(component);
        record(configuration, *component, group, selfUpdateSettings);
    }
    const auto& installFolder = configuration.options().clientUpdatePath();
    for (ComponentGroup* group : {&others, &desktopClient}) {
        RedundantFilesRemover remover(group->components, group->oldFiles, group->oldSymlinks, installFolder,
                                      selfUpdateSettings);
        remover.cleanUp();
    }
}

} // namespace orv::updater_components
