#include "updater/install/UpdateRecording.h"

#include "foundation/FileOperations.h"
#include "foundation/Path.h"
#include "logging/LogTemplate.h"
#include "updater/install/MoveSteps.h"
#include "updater/install/RedundantFilesRemover.h"
#include "updater/install/SelfUpdateSettings.h"

namespace orv::updater_components {

namespace {

struct ComponentGroup {
    std::vector<RemovalScope> components;
    /// What the record lists for the components: every file and link source.
    std::vector<std::string> kept;
    std::vector<std::string> oldFiles;
    std::vector<std::string> oldSymlinks;
};

QString qtText(const std::string& text)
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
        settings.setValue("path", qtText(files[index]));
    }
    settings.endArray();
    settings.endGroup();
}

} // namespace

holvex::fundamentals::Optional<UpdateRecord> updateRecordOf(const ComponentMap& components,
                                                            const SelfUpdateSettingsFile& selfUpdateSettings)
{
    UpdateRecord record;
    for (const auto& [id, component] : components) {
        RecordedComponent recorded;
        recorded.id = id;
        recorded.installPath = component->installPath;
        recorded.version = component->remoteVersion;
        recorded.channel = component->updateChannel;
        for (const auto& file : component->files) {
            recorded.files.push_back(holvex::file_system::appendPath(component->installPath, file->path));
        }
        for (const auto& link : component->symlinks) {
            recorded.links.emplace(holvex::file_system::appendPath(component->installPath, link->path), link->target);
        }
        recorded.changed = !component->downloadedFiles.empty();
        record.push_back(std::move(recorded));
    }
    const bool read = selfUpdateSettings.read([&record](QSettings& settings) {
        for (RecordedComponent& recorded : record) {
            recorded.previousFiles = readUpdateFiles(settings, recorded.id);
            for (const auto& link : readUpdateSymlinks(settings, recorded.id).links) {
                recorded.previousLinks.push_back(link.first);
            }
        }
    });
    if (!read) {
        holvex::logging::logError("What the components had before the update is unknown; the update is not recorded.");
        return {};
    }
    return record;
}

bool writeUpdateRecord(const holvex::updater_shared::IUpdaterConfiguration& configuration, const UpdateRecord& record,
                       const SelfUpdateSettingsFile& selfUpdateSettings)
{
    const bool recorded = selfUpdateSettings.edit([&](QSettings& settings) {
        for (const RecordedComponent& component : record) {
            writeUpdateFiles(settings, component.id, component.files);
            holvex::preferences::UpdateSymlinks links;
            links.links.insert(component.links.begin(), component.links.end());
            writeUpdateSymlinks(settings, component.id, links);
            settings.setValue(mountPointGroup(component.id) + "/channel", qtText(component.channel));
            settings.setValue(mountPointGroup(component.id) + "/version", qtText(component.version));
        }
    });
    if (!recorded) {
        // The install is new but the record says otherwise: the caller keeps what is needed to
        // write it again.
        holvex::logging::logError("Could not record the update in '{}'.", selfUpdateSettings.path());
        return false;
    }
    moveStepDone("update recorded");

    ComponentGroup desktopClient;
    ComponentGroup others;
    for (const RecordedComponent& component : record) {
        ComponentGroup& group = component.id == desktopClientComponentId ? desktopClient : others;
        group.components.push_back({component.id, component.installPath, component.changed, component.files});
        group.kept.insert(group.kept.end(), component.files.begin(), component.files.end());
        for (const auto& link : component.links) {
            group.kept.push_back(link.first);
        }
        group.oldFiles.insert(group.oldFiles.end(), component.previousFiles.begin(), component.previousFiles.end());
        group.oldSymlinks.insert(group.oldSymlinks.end(), component.previousLinks.begin(),
                                 component.previousLinks.end());
        const std::string downloadFolder =
            holvex::file_system::appendPath(configuration.downloadFolder(), component.id);
        if (!holvex::file_system::deleteFileOrDirectory(downloadFolder)) {
            holvex::logging::logWarning("Failed removing temporary download path at '{}' for '{}' component.",
                                        downloadFolder, component.id);
        }
    }
    const auto& installFolder = configuration.options().clientUpdatePath();
    for (ComponentGroup* group : {&others, &desktopClient}) {
        RedundantFilesRemover remover(group->components, group->oldFiles, group->oldSymlinks, installFolder,
                                      group->kept);
        remover.cleanUp();
    }
    return true;
}

bool recordUpdate(const holvex::updater_shared::IUpdaterConfiguration& configuration, const ComponentMap& components,
                  const SelfUpdateSettingsFile& selfUpdateSettings)
{
    const holvex::fundamentals::Optional<UpdateRecord> record = updateRecordOf(components, selfUpdateSettings);
    return record && writeUpdateRecord(configuration, record.value(), selfUpdateSettings);
}

} // namespace orv::updater_components
