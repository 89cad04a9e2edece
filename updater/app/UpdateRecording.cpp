/*
 * Turns a finished update into a plain record, saves it in the self-update settings and then
 * clears away what the earlier versions left. updateRecordOf takes the snapshot, including the old
 * file and link lists still held in the settings. writeUpdateRecord overwrites those lists, syncs,
 * and only then deletes download folders and redundant files. The snapshot therefore has to come
 * before the write, or the old lists are lost and the cleanup has nothing to compare.
 */
#include "updater/app/UpdateRecording.h"

#include "foundation/FileOperations.h"
#include "foundation/Path.h"
#include "logging/LogTemplate.h"
#include "updater/app/MoveSteps.h"
#include "updater/app/RedundantFilesRemover.h"
#include "updater/app/SelfUpdateSettings.h"

namespace orv::updater_components {

namespace {

// Input for one RedundantFilesRemover run: the scopes of several components with their previous
// file and link paths merged into one list each.
struct ComponentGroup {
    std::vector<RemovalScope> components;
    std::vector<std::string> oldFiles;
    std::vector<std::string> oldSymlinks;
};

// The size is passed explicitly, so the conversion does not depend on a terminating null
// character.
QString utf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

void writeUpdateFiles(QSettings& settings, const std::string& id, const std::vector<std::string>& files)
{
    settings.beginGroup(updateFilesGroup(id));
    // An empty key removes everything in the current group. Without this, a shorter new list would
    // leave entries of the longer old one behind.
    settings.remove("");
    // The size is written even for an empty list. QSettings stores array entries from 1, so files
    // a and b become files/1/path, files/2/path and files/size = 2.
    settings.beginWriteArray("files", static_cast<int>(files.size()));
    for (std::size_t index = 0; index < files.size(); ++index) {
        settings.setArrayIndex(static_cast<int>(index));
        settings.setValue("path", utf8(files[index]));
    }
    settings.endArray();
    settings.endGroup();
}

} // namespace

UpdateRecord updateRecordOf(const ComponentMap& components, QSettings& selfUpdateSettings)
{
    UpdateRecord record;
    for (const auto& [id, component] : components) {
        RecordedComponent recorded;
        recorded.id = id;
        recorded.installPath = component->installPath;
        recorded.version = component->remoteVersion;
        recorded.channel = component->updateChannel;
        // Manifest paths are relative to the install path; the record holds the joined form.
        for (const auto& file : component->files) {
            recorded.files.push_back(holvex::file_system::appendPath(component->installPath, file->path));
        }
        for (const auto& link : component->symlinks) {
            recorded.links.emplace(holvex::file_system::appendPath(component->installPath, link->path), link->target);
        }
        // Must be read before writeUpdateFiles clears this group for the same id.
        recorded.previousFiles = readUpdateFiles(selfUpdateSettings, id);
        // Only the link paths are kept, since the cleanup is given no old targets.
        for (const auto& link : readUpdateSymlinks(selfUpdateSettings, id).links) {
            recorded.previousLinks.push_back(link.first);
        }
        // Having at least one downloaded file is what counts as changed; an update that fetched
        // nothing gives false.
        recorded.changed = !component->downloadedFiles.empty();
        record.push_back(std::move(recorded));
    }
    return record;
}

bool writeUpdateRecord(const holvex::updater_shared::IUpdaterConfiguration& configuration, const UpdateRecord& record,
                       QSettings& selfUpdateSettings)
{
    for (const RecordedComponent& component : record) {
        writeUpdateFiles(selfUpdateSettings, component.id, component.files);
        holvex::preferences::UpdateSymlinks links;
        links.links.insert(component.links.begin(), component.links.end());
        writeUpdateSymlinks(selfUpdateSettings, component.id, links);
        selfUpdateSettings.setValue(mountPointGroup(component.id) + "/channel", utf8(component.channel));
        selfUpdateSettings.setValue(mountPointGroup(component.id) + "/version", utf8(component.version));
    }
    // setValue may leave changes in memory. Syncing here makes the status below tell whether they
    // reached the file, before anything is deleted.
    selfUpdateSettings.sync();
    // A format error comes from reading a damaged file, which this write replaces; only a write
    // that failed leaves the record unwritten.
    if (selfUpdateSettings.status() == QSettings::AccessError) {
        // The install is new but the record says otherwise: the caller keeps what is needed to
        // write it again.
        holvex::logging::logError("Could not record the update in '{}' (settings status {}).",
                                  selfUpdateSettings.fileName().toStdString(),
                                  static_cast<int>(selfUpdateSettings.status()));
        // Leaves before any deletion, so download folders and old files stay. A retry should pass
        // this same record: the settings object already holds the new lists, and a freshly built
        // record would take them for the previous ones.
        return false;
    }
    moveStepDone("update recorded");

    ComponentGroup desktopClient;
    ComponentGroup others;
    for (const RecordedComponent& component : record) {
        // With components x, y and the desktop client, others collects x and y, and desktopClient
        // holds one scope.
        ComponentGroup& group = component.id == desktopClientComponentId ? desktopClient : others;
        group.components.push_back({component.id, component.installPath, component.changed});
        group.oldFiles.insert(group.oldFiles.end(), component.previousFiles.begin(), component.previousFiles.end());
        group.oldSymlinks.insert(group.oldSymlinks.end(), component.previousLinks.begin(),
                                 component.previousLinks.end());
        const std::string downloadFolder =
            holvex::file_system::appendPath(configuration.downloadFolder(), component.id);
        // A folder that cannot be deleted is only logged; the update is already recorded and the
        // result stays true.
        if (!holvex::file_system::deleteFileOrDirectory(downloadFolder)) {
            holvex::logging::logWarning("Failed removing temporary download path at '{}' for '{}' component.",
                                        downloadFolder, component.id);
        }
    }
    const auto& installFolder = configuration.options().clientUpdatePath();
    // The desktop client's group comes last. A group without components still gets its remover
    // run.
    for (ComponentGroup* group : {&others, &desktopClient}) {
        RedundantFilesRemover remover(group->components, group->oldFiles, group->oldSymlinks, installFolder,
                                      selfUpdateSettings);
        remover.cleanUp();
    }
    return true;
}

bool recordUpdate(const holvex::updater_shared::IUpdaterConfiguration& configuration, const ComponentMap& components,
                  QSettings& selfUpdateSettings)
{
    // The record argument is complete before writeUpdateRecord starts, which keeps the reading of
    // old lists ahead of their overwriting.
    return writeUpdateRecord(configuration, updateRecordOf(components, selfUpdateSettings), selfUpdateSettings);
}

} // namespace orv::updater_components
