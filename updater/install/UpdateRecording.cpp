#include "updater/install/UpdateRecording.h"

#include "foundation/files/FileOperations.h"
#include "foundation/files/Path.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "updater/install/CrashPointObserver.h"
#include "updater/install/RedundantFilesRemover.h"
#include "updater/install/SelfUpdateSettings.h"
#include "updater/shared/ComponentChecks.h"

#include <unordered_map>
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

/// The entries, each path once (as Windows compares names; a mark as dropped on either is kept),
/// without those in `listed` (comparable paths).
std::vector<PendingDeletion> distinctUnlisted(const std::vector<PendingDeletion>& entries,
                                              const std::unordered_set<std::string>& listed)
{
    std::vector<PendingDeletion> kept;
    std::unordered_map<std::string, std::size_t> seen;
    for (const PendingDeletion& entry : entries) {
        const std::string comparable = comparablePath(entry.path);
        if (listed.count(comparable) != 0) {
            continue;
        }
        if (const auto [first, added] = seen.emplace(comparable, kept.size()); !added) {
            kept[first->second].dropped = kept[first->second].dropped || entry.dropped;
        } else {
            kept.push_back(entry);
        }
    }
    return kept;
}

/// The files as pending deletions of the kind.
std::vector<PendingDeletion> entriesOf(const std::vector<std::string>& paths, LeftFile kind)
{
    std::vector<PendingDeletion> entries;
    for (const std::string& path : paths) {
        entries.push_back({path, kind == LeftFile::Dropped});
    }
    return entries;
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

/// The component of the group whose earlier files held each path (the first one that did), by
/// comparable path: made once, so that the files left are not each compared with every earlier file.
std::unordered_map<std::string, const std::string*> earlierOwners(const std::vector<const RecordedComponent*>& components)
{
    std::unordered_map<std::string, const std::string*> owners;
    for (const RecordedComponent* component : components) {
        for (const std::string& previous : component->previousFiles) {
            owners.emplace(comparablePath(previous), &component->id);
        }
    }
    return owners;
}

/// The component of the group whose earlier files held the path (the first one when none did).
const std::string& ownerOf(const std::string& path, const std::unordered_map<std::string, const std::string*>& owners,
                           const std::vector<const RecordedComponent*>& components)
{
    const auto owner = owners.find(comparablePath(path));
    return owner != owners.end() ? *owner->second : components.front()->id;
}

/// What self-update.ini says of the pending deletions and of what the components list now.
struct PendingState {
    /// The pending deletions of the launcher's and the updater's component.
    std::map<std::string, std::vector<PendingDeletion>> pending;
    /// The files each component lists (this and what follows read only when a deletion is pending).
    std::map<std::string, std::vector<std::string>> filesOf;
    /// The files and link sources each component lists, as comparable paths.
    std::map<std::string, std::unordered_set<std::string>> pathsOf;
    /// Every file and link source any component lists, whichever component it is.
    std::vector<std::string> kept;
};

bool readPendingState(const SelfUpdateSettingsFile& selfUpdateSettings, PendingState& state)
{
    return selfUpdateSettings.read([&](QSettings& settings) {
        bool anyPending = false;
        for (const char* id : {holvex::updater_shared::launcherComponentId, holvex::updater_shared::updaterComponentId}) {
            state.pending[id] = readPendingDeletions(settings, id);
            anyPending = anyPending || !state.pending[id].empty();
        }
        if (!anyPending) {
            // What the components list only matters for an entry to delete: most runs have none.
            return;
        }
        for (const QString& group : settings.childGroups()) {
            const std::string name = group.toStdString();
            for (const std::string prefix : {"update-files-", "update-symlinks-"}) {
                if (name.rfind(prefix, 0) != 0) {
                    continue;
                }
                const std::string id = name.substr(prefix.size());
                std::vector<std::string> paths;
                if (prefix == "update-files-") {
                    state.filesOf[id] = paths = readUpdateFiles(settings, id);
                } else {
                    for (const auto& link : readUpdateSymlinks(settings, id).links) {
                        paths.push_back(link.first);
                    }
                }
                state.kept.insert(state.kept.end(), paths.begin(), paths.end());
                for (const std::string& path : paths) {
                    state.pathsOf[id].insert(comparablePath(path));
                }
            }
        }
    });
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
            std::vector<PendingDeletion> pending = readPendingDeletions(settings, component.id);
            if (const auto left = leftCopies.find(component.id); left != leftCopies.end()) {
                const std::vector<PendingDeletion> copies = entriesOf(left->second, LeftFile::KeptCopy);
                pending.insert(pending.end(), copies.begin(), copies.end());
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
        const std::vector<std::string> notDeleted = remover.cleanUp();
        if (notDeleted.empty()) {
            continue;
        }
        const auto owners = earlierOwners(group->recorded);
        for (const std::string& path : notDeleted) {
            left[ownerOf(path, owners, group->recorded)].push_back(path);
        }
    }
    // The update stands; what it could not delete is listed for a later run.
    return left.empty() || addPendingDeletions(selfUpdateSettings, left, LeftFile::Dropped);
}

bool addPendingDeletions(const SelfUpdateSettingsFile& selfUpdateSettings, const PendingDeletions& files,
                         LeftFile kind)
{
    const bool added = selfUpdateSettings.edit([&](QSettings& settings) {
        for (const auto& [id, paths] : files) {
            std::vector<PendingDeletion> pending = readPendingDeletions(settings, id);
            const std::vector<PendingDeletion> left = entriesOf(paths, kind);
            pending.insert(pending.end(), left.begin(), left.end());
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
    PendingState state;
    if (!readPendingState(selfUpdateSettings, state)) {
        holvex::logging::logWarning("The files left to delete by an earlier update wait for a later run.");
        return;
    }
    // Each entry leaves the list once it is settled: deleted, gone, or not the updater's to delete.
    std::map<std::string, std::unordered_set<std::string>> settled;
    std::vector<RemovalScope> components;
    std::vector<std::pair<std::string, std::string>> counted; // component id, path
    for (const auto& [id, entries] : state.pending) {
        const std::string folder = installFolderOf(options, id);
        if (entries.empty() || folder.empty()) {
            continue;
        }
        components.push_back({id, folder, true, state.filesOf[id]});
        for (const PendingDeletion& entry : entries) {
            if (pendingDeletionCounts(entry, folder, state.pathsOf[id])) {
                counted.emplace_back(id, entry.path);
                continue;
            }
            holvex::logging::logWarning("'{}' of the component '{}' is not what the updater lists for deletion; it "
                                        "is taken off the list.",
                                        holvex::logging::outsideText(entry.path), id);
            settled[id].insert(entry.path);
        }
    }
    if (!counted.empty()) {
        holvex::logging::logInformation("Deleting the files that earlier updates could not.");
        std::vector<std::string> paths;
        for (const auto& [id, path] : counted) {
            paths.push_back(path);
        }
        // One remover for all components: programs holding their files are waited for once.
        RedundantFilesRemover remover(components, paths, {}, options.clientUpdatePath(), state.kept);
        const std::vector<std::string> leftOver = remover.cleanUp();
        const std::unordered_set<std::string> left(leftOver.begin(), leftOver.end());
        const std::unordered_set<std::string> passedOver(remover.passedOver().begin(), remover.passedOver().end());
        for (const auto& [id, path] : counted) {
            const bool exists = holvex::file_system::pathExists(path);
            if (left.count(path) != 0 || (exists && passedOver.count(path) == 0)) {
                // Held, or a pass that deleted nothing: a later run tries again.
                continue;
            }
            if (exists) {
                holvex::logging::logWarning("'{}' of the component '{}' is kept; it is taken off the list of files "
                                            "to delete.",
                                            holvex::logging::outsideText(path), id);
            }
            settled[id].insert(path);
        }
    }
    if (settled.empty()) {
        return;
    }
    const bool written = selfUpdateSettings.edit([&](QSettings& settings) {
        for (const auto& [id, paths] : settled) {
            // What the file lists now, less what is settled: an entry listed meanwhile stays.
            std::vector<PendingDeletion> kept;
            for (const PendingDeletion& entry : readPendingDeletions(settings, id)) {
                if (paths.count(entry.path) == 0) {
                    kept.push_back(entry);
                }
            }
            writePendingDeletions(settings, id, kept);
        }
    });
    if (!written) {
        // The list still names files that are settled: the next run passes over them again.
        holvex::logging::logWarning("Could not take the settled files off the list in '{}'.",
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
