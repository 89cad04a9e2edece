#include "updater/install/UpdateRecording.h"

#include "foundation/FileOperations.h"
#include "foundation/Path.h"
#include "logging/LogTemplate.h"
#include "updater/install/MoveSteps.h"
#include "updater/install/RedundantFilesRemover.h"
#include "updater/install/SelfUpdateSettings.h"
#include "updater/shared/ComponentChecks.h"

#include <unordered_set>

namespace orv::updater_components {

namespace {

using holvex::updater_shared::comparablePath;

struct ComponentGroup {
    std::vector<RemovalScope> components;
    std::vector<const RecordedComponent*> recorded;
    /// What the record lists for the components: every file and link source.
    std::vector<std::string> kept;
    std::vector<std::string> oldFiles;
    std::vector<std::string> oldSymlinks;
};

QString qtText(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

/// The paths, each once (as Windows compares names), without those in `listed` (comparable paths).
std::vector<std::string> distinctUnlisted(const std::vector<std::string>& paths,
                                          const std::unordered_set<std::string>& listed)
{
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (const std::string& path : paths) {
        const std::string comparable = comparablePath(path);
        if (listed.count(comparable) == 0 && seen.insert(comparable).second) {
            kept.push_back(path);
        }
    }
    return kept;
}

/// Every file and link source the record lists, as comparable paths.
std::unordered_set<std::string> listedBy(const UpdateRecord& record)
{
    std::unordered_set<std::string> listed;
    for (const RecordedComponent& component : record) {
        for (const std::string& file : component.files) {
            listed.insert(comparablePath(file));
        }
        for (const auto& link : component.links) {
            listed.insert(comparablePath(link.first));
        }
    }
    return listed;
}

/// The component of the group whose earlier files held the path (the first one when none did).
const std::string& ownerOf(const std::string& path, const std::vector<const RecordedComponent*>& components)
{
    const std::string comparable = comparablePath(path);
    for (const RecordedComponent* component : components) {
        for (const std::string& previous : component->previousFiles) {
            if (comparablePath(previous) == comparable) {
                return component->id;
            }
        }
    }
    return components.front()->id;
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

std::string installFolderOf(const holvex::commandline::CmdlineOptions& options, const std::string& id)
{
    const holvex::fundamentals::Optional<std::string>& folder =
        id == holvex::updater_shared::launcherComponentId   ? options.clientUpdatePath()
        : id == holvex::updater_shared::updaterComponentId ? options.redistUpdatePath()
                                                            : holvex::fundamentals::Optional<std::string>();
    return folder ? *folder : std::string();
}

bool writeUpdateRecord(const holvex::updater_shared::IUpdaterConfiguration& configuration, const UpdateRecord& record,
                       const SelfUpdateSettingsFile& selfUpdateSettings, const PendingDeletions& leftCopies)
{
    const std::unordered_set<std::string> listed = listedBy(record);
    const bool recorded = selfUpdateSettings.edit([&](QSettings& settings) {
        for (const RecordedComponent& component : record) {
            writeUpdateFiles(settings, component.id, component.files);
            holvex::preferences::UpdateSymlinks links;
            links.links.insert(component.links.begin(), component.links.end());
            writeUpdateSymlinks(settings, component.id, links);
            settings.setValue(mountPointGroup(component.id) + "/channel", qtText(component.channel));
            settings.setValue(mountPointGroup(component.id) + "/version", qtText(component.version));
            std::vector<std::string> pending = readPendingDeletions(settings, component.id);
            if (const auto left = leftCopies.find(component.id); left != leftCopies.end()) {
                pending.insert(pending.end(), left->second.begin(), left->second.end());
            }
            writePendingDeletions(settings, component.id, distinctUnlisted(pending, listed));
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
        group.recorded.push_back(&component);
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
    PendingDeletions left;
    for (ComponentGroup* group : {&others, &desktopClient}) {
        RedundantFilesRemover remover(group->components, group->oldFiles, group->oldSymlinks, installFolder,
                                      group->kept);
        for (const std::string& path : remover.cleanUp()) {
            left[ownerOf(path, group->recorded)].push_back(path);
        }
    }
    // The update stands; what it could not delete is listed for a later run.
    return left.empty() || addPendingDeletions(selfUpdateSettings, left);
}

bool addPendingDeletions(const SelfUpdateSettingsFile& selfUpdateSettings, const PendingDeletions& files)
{
    const bool added = selfUpdateSettings.edit([&](QSettings& settings) {
        for (const auto& [id, paths] : files) {
            std::vector<std::string> pending = readPendingDeletions(settings, id);
            pending.insert(pending.end(), paths.begin(), paths.end());
            writePendingDeletions(settings, id, distinctUnlisted(pending, {}));
        }
    });
    if (!added) {
        holvex::logging::logError("Could not list the files left to delete in '{}'.", selfUpdateSettings.path());
        return false;
    }
    for (const auto& [id, paths] : files) {
        for (const std::string& path : paths) {
            holvex::logging::logWarning("'{}' of the component '{}' is left for a later run to delete.", path, id);
        }
    }
    return true;
}

void removePendingDeletions(const holvex::updater_shared::IUpdaterConfiguration& configuration,
                            const SelfUpdateSettingsFile& selfUpdateSettings)
{
    const holvex::commandline::CmdlineOptions& options = configuration.options();
    PendingDeletions pending;
    std::map<std::string, std::vector<std::string>> filesOf;
    std::vector<std::string> kept;
    const bool read = selfUpdateSettings.read([&](QSettings& settings) {
        for (const char* id : {holvex::updater_shared::launcherComponentId, holvex::updater_shared::updaterComponentId}) {
            pending[id] = readPendingDeletions(settings, id);
        }
        // Whatever any component lists now is kept, whichever component it is.
        for (const QString& group : settings.childGroups()) {
            const std::string name = group.toStdString();
            for (const std::string prefix : {"update-files-", "update-symlinks-"}) {
                if (name.rfind(prefix, 0) != 0) {
                    continue;
                }
                const std::string id = name.substr(prefix.size());
                if (prefix == "update-files-") {
                    filesOf[id] = readUpdateFiles(settings, id);
                    kept.insert(kept.end(), filesOf[id].begin(), filesOf[id].end());
                } else {
                    for (const auto& link : readUpdateSymlinks(settings, id).links) {
                        kept.push_back(link.first);
                    }
                }
            }
        }
    });
    if (!read) {
        holvex::logging::logWarning("The files left to delete by an earlier update wait for a later run.");
        return;
    }
    PendingDeletions deleted;
    for (const auto& [id, paths] : pending) {
        const std::string folder = installFolderOf(options, id);
        if (paths.empty() || folder.empty()) {
            continue;
        }
        holvex::logging::logInformation("Deleting the files an earlier update of '{}' could not.", id);
        RedundantFilesRemover remover({{id, folder, true, filesOf[id]}}, paths, {}, options.clientUpdatePath(), kept);
        std::unordered_set<std::string> left;
        for (const std::string& path : remover.cleanUp()) {
            left.insert(comparablePath(path));
        }
        for (const std::string& path : paths) {
            if (left.count(comparablePath(path)) == 0) {
                deleted[id].push_back(path);
            }
        }
    }
    if (deleted.empty()) {
        return;
    }
    const bool written = selfUpdateSettings.edit([&](QSettings& settings) {
        for (const auto& [id, paths] : deleted) {
            std::unordered_set<std::string> gone;
            for (const std::string& path : paths) {
                gone.insert(comparablePath(path));
            }
            // What the file lists now, less what is gone: an entry listed meanwhile stays.
            writePendingDeletions(settings, id, distinctUnlisted(readPendingDeletions(settings, id), gone));
        }
    });
    if (!written) {
        // The list still names files that are gone: the next run passes over them.
        holvex::logging::logWarning("Could not take the deleted files off the list in '{}'.",
                                    selfUpdateSettings.path());
    }
}

bool recordUpdate(const holvex::updater_shared::IUpdaterConfiguration& configuration, const ComponentMap& components,
                  const SelfUpdateSettingsFile& selfUpdateSettings)
{
    const holvex::fundamentals::Optional<UpdateRecord> record = updateRecordOf(components, selfUpdateSettings);
    return record && writeUpdateRecord(configuration, record.value(), selfUpdateSettings);
}

} // namespace orv::updater_components
