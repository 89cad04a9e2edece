/*
 * Runs an update of the launcher and the updater as a series of operations that return a
 * ReturnCode: download, prefetch, check, move and roll back. The download fetches manifests into
 * components_, empties the download folder, runs a component updater per entry and records the
 * result in state files. A later run checks that state against the remote version, leaves the
 * instance lock in heldLock_, and the move takes the lock over from there. State files and the
 * move journal carry an interrupted move across processes, so the operations look for one before
 * they change the install. A caller must follow a successful check with the move, or the lock
 * stays taken as long as the manager lives.
 */
#include "updater/app/ComponentManager.h"

#include "updater/shared/UpdaterProblemReports.h"
#include "foundation/files/FileOperations.h"
#include "foundation/files/Path.h"
#include "foundation/TracedError.h"
#include "foundation/Version.h"
#include "installation/LauncherEnvironment.h"
#include "platform/SingleInstanceErrors.h"
#include "logging/LogTemplate.h"
#include "updater/app/ReturnCodes.h"
#include "updater/install/ComponentMover.h"
#include "updater/install/InterruptedMove.h"
#include "updater/install/CrashPointObserver.h"
#include "updater/install/UpdateRecording.h"
#include "updater/install/UpdateStateFile.h"
#include "updater/install/UpdateTransaction.h"
#include "updater/shared/FileHashing.h"
#include "updater/shared/UpdatableComponent.h"

#include <QObject>

#include <algorithm>
#include <filesystem>
#include <random>

namespace orv::updater_components {

namespace {

using holvex::fundamentals::Optional;
using holvex::fundamentals::ReturnCode;
using holvex::fundamentals::ScopedAction;
using holvex::fundamentals::toInt;
using holvex::fundamentals::Version;
using holvex::updater_metadata::MetadataRetrievalResult;
using holvex::updater_metadata::UpdateStateFile;
using holvex::updater_shared::launcherComponentId;
using holvex::updater_shared::ProgressNotificationHandler;
using holvex::updater_shared::exceptionText;
using holvex::updater_shared::updaterComponentId;

using namespace holvex::fundamentals::return_codes;

// The values of a component updater's result.
enum UpdateResultValue {
    // These numbers must agree with the plain int that downloadComponent, prefetch and trampoline
    // return, since codeOfUpdateResult switches on them without any conversion.
    Success = 0,
    NothingUpdated = 1,
    NoMetadata = 2,
    PreparationFailed = 3,
    DownloadFailed = 4,
    VerificationFailed = 5,
    CopyFailed = 6,
    // The list has no 7, so a 7 ends in the default branch of codeOfUpdateResult like any other
    // unknown number.
    PrefetchDirectoryFailed = 8,
};

/// The return code of a component updater's result; empty to go on.
Optional<ReturnCode> codeOfUpdateResult(int result, bool prefetching)
{
    // Results 0 and 1 give an empty code, so the caller's loop goes on; the three failures around
    // fetching the files share downloadFailed. An unknown number is logged and also gives an empty
    // code, which means it does not stop the update.
    switch (result) {
    case Success:
    case NothingUpdated: return {};
    case NoMetadata: return metadataDownloadFailed;
    case PreparationFailed:
    case DownloadFailed:
    case VerificationFailed: return downloadFailed;
    case CopyFailed: return movingFailed;
    case PrefetchDirectoryFailed:
        if (prefetching) {
            return prefetchFailed;
        }
        // Outside a prefetch this result is not expected, so it falls through to the warning and
        // the caller goes on.
        break;
    default: break;
    }
    holvex::logging::logWarning("Unknown ComponentUpdateResult: {}.", result);
    return {};
}

// A missing launcher entry is thrown as a TracedError on purpose, so that it shares one log line
// and one empty answer with a TracedError from the version text. Callers turn the empty answer
// into metadataDownloadFailed.
Optional<Version> remoteLauncherVersion(const ComponentMap& components)
{
    try {
        const auto found = components.find(launcherComponentId);
        if (found == components.end()) {
            throw holvex::error_handling::TracedError("The component is not scheduled.");
        }
        return Version(found->second->remoteVersion);
    } catch (const holvex::error_handling::TracedError& error) {
        holvex::logging::logError("Failed to locate version for component '{}'. {}", launcherComponentId,
                                  error.message());
    }
    return {};
}

// Both ends of the distribution are inclusive, so the text holds capital letters A to Z only.
// isRenamedDownloadFolder accepts exactly this alphabet; widening it here alone would leave
// renamed folders that no later preparation recognises.
std::string randomLetters(std::size_t count)
{
    std::random_device device;
    std::uniform_int_distribution<int> letter('A', 'Z');
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        text += static_cast<char>(letter(device));
    }
    return text;
}

bool fileOrDirectoryExists(const std::string& path)
{
    if (path.empty()) {
        holvex::logging::logWarning("Empty path passed to fileOrDirectoryExists function");
        return false;
    }
    // With an error code the query does not throw: a path that cannot be examined counts as
    // absent, and prepareDownloadFolder then goes straight on to creating the folder.
    std::error_code error;
    // A link counts as there, dangling or not: it is renamed away like anything else.
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found && !error;
}

/// The letters of the name a preparation gives the download folder it renames: "<folder>.<letters>".
constexpr std::size_t renamedFolderLetters = 10;

/// Whether the name is one a preparation gave a download folder named `folderName` when it renamed it.
bool isRenamedDownloadFolder(const std::string& name, const std::string& folderName)
{
    // For a folder named "download" (8 characters) a match has 8 + 1 + 10 = 19 characters, as in
    // "download.ABCDEFGHIJ"; "download.old" has 12 and is refused. The length is tested first,
    // which keeps the index of the dot inside the name.
    if (name.size() != folderName.size() + 1 + renamedFolderLetters ||
        name.compare(0, folderName.size(), folderName) != 0 || name[folderName.size()] != '.') {
        return false;
    }
    // Starts just behind the dot, at index 9 in the "download" example, and checks the ten
    // letters. A single digit or small letter makes the name a stranger's, which must not be
    // deleted.
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(folderName.size() + 1), name.end(),
                       [](char letter) { return letter >= 'A' && letter <= 'Z'; });
}

/// Deletes what earlier preparations renamed beside the folder and could not delete then (a file
/// another program held): nothing else would, and each holds a whole download. `keep` is the one
/// this preparation has just tried.
void deleteEarlierRenamedFolders(const std::string& folder, const std::string& keep)
{
    const std::filesystem::path path(folder);
    std::error_code error;
    // The error-code forms of the iterator end the loop quietly when the parent folder cannot be
    // read. This clean-up is optional, so it must not make the preparation fail.
    for (std::filesystem::directory_iterator entry(path.parent_path(), error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string found = entry->path().string();
        // The folder in `keep` has had its deletion attempt and, if need be, its warning in
        // prepareDownloadFolder, so it is not tried twice in one run.
        if (found == keep || !isRenamedDownloadFolder(entry->path().filename().string(), path.filename().string())) {
            continue;
        }
        holvex::logging::logInformation("Deleting the earlier download folder '{}'.", found);
        if (!holvex::file_system::deleteFileOrDirectory(found)) {
            holvex::logging::logWarning("Could not delete the earlier download folder '{}'.", found);
        }
    }
}

} // namespace

ComponentManager::ComponentManager(const holvex::updater_shared::IUpdaterConfiguration& configuration,
                                   const SelfUpdateSettingsFile& selfUpdateSettings, ComponentManagerServices services)
    : configuration_(configuration), selfUpdateSettings_(selfUpdateSettings), services_(std::move(services))
{
}

// Returns the lock as a ScopedAction that unlocks when it goes, so the caller must keep the value
// for the whole operation. `failure` is written only when the result is empty. The two specific
// handlers stand before the general one because only the LockFileError case means that no other
// updater is running.
Optional<ScopedAction> ComponentManager::lockInstance(ReturnCode& failure)
{
    instance::UpdaterInstance& guard = services_.instance ? *services_.instance : instance::UpdaterInstance::instance();
    try {
        guard.lock();
    } catch (const holvex::single_instance::LockFileOwned& exception) {
        holvex::logging::logInformation("Could not lock process. Assuming another Updater is running. {}",
                                        exceptionText(exception));
        failure = updaterRunning;
        return {};
    } catch (const holvex::single_instance::LockFileError& exception) {
        // The mutex was ours: no other updater runs, the lock file itself could not be written.
        holvex::logging::logError("Could not write the Updater's lock file. {}", exceptionText(exception));
        failure = setUpFailed;
        return {};
    } catch (const std::exception& exception) {
        holvex::logging::logInformation("Could not lock process. Assuming another Updater is running. {}",
                                        exceptionText(exception));
        failure = updaterRunning;
        return {};
    }
    // The action keeps a reference to the guard, so a guard passed in through the services must
    // outlive every lock taken here, including one parked in heldLock_.
    return ScopedAction("Unlock Updater instance global mutex", [&guard] { guard.unlock(); });
}

std::string ComponentManager::environmentName() const
{
    if (services_.environment) {
        return services_.environment();
    }
    launcher::LauncherEnvironment& environment = launcher::launcherEnvironment();
    // The returned string is copied while the mutex is held, so the caller never reads the
    // launcher's environment during a change.
    std::lock_guard<std::mutex> lock(environment.mutex);
    return environment.environment;
}

// Fills components_ for the operations that follow. On failure the map is emptied, so hasComponent
// and the loops over the components cannot work on a half-filled schedule.
ReturnCode ComponentManager::retrieveComponents()
{
    const std::unique_ptr<holvex::updater_shared::IWebConfigClient> client = services_.makeManifestClient();
    const ReturnCode code =
        scheduleComponents(configuration_.options(), *client, components_, selfUpdateSettings_, environmentName());
    if (toInt(code) != 0) {
        components_.clear();
    }
    return code;
}

// Answers upToDate when the run is skipped, updatePending when files were downloaded or an
// interrupted update has to wait, and success when there was nothing to download. An exception
// from prepareDownloadFolder is not caught here; it passes to the caller and the lock is released
// on the way.
ReturnCode ComponentManager::downloadAllComponents(holvex::updater_shared::IProgressVisualization& visualization)
{
    const holvex::commandline::CmdlineOptions& options = configuration_.options();
    // prefetchUpdater sets this flag for the copy it starts when neither component needs an
    // update. The test stands before the lock and the manifests, so such a run costs nothing; a
    // forced update overrides the flag.
    if (!options.forceUpdate() && options.noUpdatePending()) {
        holvex::logging::logInformation("Skipping update as it's not forced and 'no update pending' flag is set.");
        return upToDate;
    }
    holvex::logging::logInformation("Update is starting...");
    ReturnCode lockFailure = updaterRunning;
    const Optional<ScopedAction> lock = lockInstance(lockFailure);
    if (!lock) {
        return lockFailure;
    }
    UpdateStateFile(configuration_.downloadFolder()).removeStrayTemporaries();
    if (interruptedUpdateWaits()) {
        if (options.updateStrategy().valueOrDefault() != "Normal") {
            // The launcher is running: nothing is moved now. It starts Ready when it quits, and
            // Ready picks Rollback, which finishes or undoes the interrupted update.
            markInterruptedUpdate();
            holvex::logging::logInformation(
                "An interrupted update waits to be finished or undone; it is resolved when the launcher quits.");
            return updatePending;
        }
        // With the "Normal" strategy the interrupted move is resolved on the spot and the same run
        // goes on to download. If it cannot be resolved, nothing further is touched.
        if (!resolveInterruptedUpdate()) {
            return rollbackFailed;
        }
    }
    removePendingDeletions(configuration_, selfUpdateSettings_);

    // A failed retrieval says nothing about the pending update: it stays for a later run.
    const ReturnCode retrieved = retrieveComponents();
    if (toInt(retrieved) != 0) {
        return retrieved;
    }

    const UpdateStateFile stateFile(configuration_.downloadFolder());
    const Optional<Version> remoteVersion = remoteLauncherVersion(components_);
    if (hasComponent(launcherComponentId) && stateFile.exists()) {
        try {
            const holvex::updater_metadata::PendingVersion pending = stateFile.readVersion();
            if (remoteVersion && pending.version == remoteVersion.value() &&
                pending.generation == UpdateStateFile::currentGeneration) {
                holvex::logging::logInformation("Found state file with up-to-date version '{}'.", pending.version);
            } else {
                holvex::logging::logInformation("Found old state file with version '{}'.", pending.version);
                stateFile.deleteStateFiles();
            }
        } catch (const std::exception& exception) {
            holvex::logging::logWarning("Exception while reading state file version. State file will be removed. {}",
                                        exceptionText(exception));
            stateFile.deleteStateFiles();
        }
    }
    // The version is needed to record the download, so without one the run stops before the
    // download folder is renamed or deleted.
    if (!remoteVersion) {
        return metadataDownloadFailed;
    }

    prepareDownloadFolder();
    const ReturnCode updated = updateComponents(visualization);
    if (toInt(updated) != 0) {
        return updated;
    }
    // One component with downloaded files is enough to make the update pending, and the loop
    // returns at the first one. The recorded version is the launcher's even if only updater files
    // came down, because the pending check compares against the launcher's remote version.
    for (const auto& [name, component] : components_) {
        if (!component->downloadedFiles.empty()) {
            try {
                stateFile.createStateFiles(remoteVersion.value());
            } catch (const std::exception& exception) {
                // Without its state the download is no pending update: the next run fetches what
                // is missing and tries again.
                holvex::logging::logError("Could not record the downloaded update: {}", exceptionText(exception));
                return downloadFailed;
            }
            return updatePending;
        }
    }
    return success;
}

// Leaves an existing empty real folder alone, and otherwise renames away whatever has the name, be
// it a folder, a file or a link, and creates a new folder. A failure is logged and thrown on,
// since no download can start without the folder.
void ComponentManager::prepareDownloadFolder()
{
    const std::string folder = configuration_.downloadFolder();
    holvex::logging::logInformation("Preparing download directory '{}'.", folder);
    try {
        // An empty folder of its own is what the preparation makes: it is left as it is, so that a
        // run that downloads nothing (every up-to-date check) does not rename, delete and make it.
        if (holvex::file_system::directoryExists(folder) && !holvex::file_system::isSymLink(folder) &&
            holvex::file_system::isDirectoryEmpty(folder)) {
            holvex::logging::logInformation("Successfully prepared download directory.");
            return;
        }
        if (fileOrDirectoryExists(folder)) {
            holvex::logging::logInformation("Moving and deleting file or directory '{}'.", folder);
            // Renamed first, so that a folder still held open somewhere never blocks the new one.
            const std::string renamed = fmt::format("{}.{}", folder, randomLetters(renamedFolderLetters));
            // For example "download" becomes "download.QWERTYUIOP". Only this rename has to
            // succeed; if the deletion after it fails, the run goes on, and the ending lets a
            // later preparation find the remains.
            holvex::file_system::move(folder, renamed);
            if (!holvex::file_system::deleteFileOrDirectory(renamed)) {
                holvex::logging::logWarning("Could not delete the earlier download folder '{}'.", renamed);
            }
            // Reached only when something was renamed in this run: an empty folder has returned
            // above and a missing one skips the block.
            deleteEarlierRenamedFolders(folder, renamed);
        }
        holvex::file_system::createDirectoryPaths(folder);
        holvex::logging::logInformation("Successfully prepared download directory.");
    } catch (const std::exception& exception) {
        holvex::logging::logError("Failed to prepare download directory: {}", exceptionText(exception));
        throw;
    }
}

// Goes through the components in map order and stops at the first result that has a return code,
// leaving the later ones undownloaded. The files of earlier components stay in the download
// folder, but no state is recorded for them.
ReturnCode ComponentManager::updateComponents(holvex::updater_shared::IProgressVisualization& visualization)
{
    // Declared before the component updaters so that it is destroyed after them; they report
    // progress to it.
    ProgressNotificationHandler handler(components_, visualization);
    const std::unique_ptr<ComponentUpdateWorkFactory> updaters = services_.makeComponentUpdaters();
    const bool force = configuration_.options().forceUpdate();
    for (const auto& [name, component] : components_) {
        handler.setCurrentComponent(name);
        const std::unique_ptr<ComponentUpdateWork> updater = updaters->make(component);
        // isUpdateNeeded is called even in a forced run, because it is the left operand;
        // prefetchUpdater has the order reversed and skips the call when forced.
        if (!updater->isUpdateNeeded() && !force) {
            continue;
        }
        updater->connectProgress(handler);
        if (const Optional<ReturnCode> code = codeOfUpdateResult(updater->downloadComponent(), false)) {
            return code.value();
        }
    }
    return success;
}

// Puts a runnable updater into the prefetch folder and, if asked, starts it. It schedules the
// updater in a map of its own, so components_ and hasComponent stay as they were.
ReturnCode ComponentManager::prefetchUpdater(holvex::updater_shared::IProgressVisualization& visualization,
                                             bool startPrefetchedUpdater)
{
    holvex::logging::logInformation("Prefetch is starting...");
    ReturnCode lockFailure = updaterRunning;
    Optional<ScopedAction> lock = lockInstance(lockFailure);
    if (!lock) {
        return lockFailure;
    }
    const holvex::commandline::CmdlineOptions& options = configuration_.options();

    ComponentMap updaterMap;
    {
        const std::unique_ptr<holvex::updater_shared::IWebConfigClient> client = services_.makeManifestClient();
        const MetadataRetrievalResult retrieved =
            scheduleComponent(updaterComponentId, options.redistUpdatePath() ? options.redistUpdatePath().value() : "",
                              *client, updaterMap, selfUpdateSettings_, environmentName());
        if (retrieved != MetadataRetrievalResult::OK) {
            return holvex::updater_metadata::toReturnCode(retrieved);
        }
    }

    bool updaterUpdated = false;
    {
        const std::unique_ptr<ComponentUpdateWorkFactory> updaters = services_.makeComponentUpdaters();
        const std::unique_ptr<ComponentUpdateWork> updater = updaters->make(updaterMap.at(updaterComponentId));
        int result = Success;
        // Both branches end with a copy in the prefetch folder: prefetch builds the new version,
        // trampoline copies the installed one. The start below therefore works the same with or
        // without an updater update.
        if (options.forceUpdate() || updater->isUpdateNeeded()) {
            ProgressNotificationHandler handler(updaterMap, visualization);
            handler.setCurrentComponent(updaterComponentId);
            updater->connectProgress(handler);
            result = updater->prefetch();
            updaterUpdated = true;
        } else {
            result = updater->trampoline();
        }
        if (const Optional<ReturnCode> code = codeOfUpdateResult(result, true)) {
            return code.value();
        }
    }
    if (!startPrefetchedUpdater) {
        return success;
    }

    const std::string copyFolder = holvex::file_system::appendPath(configuration_.prefetchFolder(), updaterComponentId);
    // Checked right before the start and after the copy is complete; a copy that fails is not
    // started, and the caller gets prefetchFailed.
    if (!services_.verifyUpdater(copyFolder, updaterExecutableName)) {
        return prefetchFailed;
    }
    holvex::commandline::CmdlineOptions newOptions(options);
    newOptions.setUpdateStrategy("Normal");
    // When the updater was just renewed the flag stays off and no second manifest request is made.
    // Otherwise both components are asked about, and only if neither needs an update is the new
    // copy told to skip its download.
    if (!updaterUpdated && !anyUpdateAvailable()) {
        newOptions.setNoUpdatePending();
    }

    // The new copy takes the lock as soon as it starts.
    lock.reset();

    try {
        const holvex::process_launching::LaunchedInfo launched = services_.startDetached(
            holvex::updater_shared::updaterStartInfo(copyFolder, updaterExecutableName, newOptions,
                                                     holvex::process_launching::ElevationMode::DontChange, false));
        // A pid of 0 gives no process to bring forward, so the call is left out. A window that
        // stays in the background is only worth a warning, because the updater is running by then.
        if (launched.pid.value() != 0 && !services_.bringToForeground(launched.pid)) {
            holvex::logging::logWarning("Failed to bring process {} to the top.", launched.pid);
        }
        return success;
    } catch (const std::exception& exception) {
        holvex::logging::logError("Could not launch prefetched Updater!");
        holvex::logging::logDebug("{}", exceptionText(exception));
        return prefetchFailed;
    }
}

// Leans towards true: a manifest that cannot be had counts as an available update, so the started
// copy does its own full check instead of skipping it on an unproven answer.
bool ComponentManager::anyUpdateAvailable()
{
    const holvex::commandline::CmdlineOptions& options = configuration_.options();
    struct Source {
        const char* id;
        const Optional<std::string>& path;
    };
    const Source sources[] = {{launcherComponentId, options.clientUpdatePath()},
                              {updaterComponentId, options.redistUpdatePath()}};
    const std::unique_ptr<holvex::updater_shared::IWebConfigClient> client = services_.makeManifestClient();
    const std::unique_ptr<ComponentUpdateWorkFactory> updaters = services_.makeComponentUpdaters();
    for (const Source& source : sources) {
        // A new map for each source keeps the launcher's entry from being tested again with the
        // updater's.
        ComponentMap map;
        const MetadataRetrievalResult retrieved = scheduleComponent(
            source.id, source.path ? source.path.value() : "", *client, map, selfUpdateSettings_, environmentName());
        if (retrieved != MetadataRetrievalResult::OK) {
            return true;
        }
        for (const auto& [name, component] : map) {
            if (updaters->make(component)->isUpdateNeeded()) {
                return true;
            }
        }
    }
    return false;
}

// Wraps the real check so that each failing return code releases the lock in one place. After
// success heldLock_ stays filled until moveAllComponents takes it.
ReturnCode ComponentManager::checkPendingUpdate()
{
    const ReturnCode code = checkPendingUpdateLocked();
    if (toInt(code) != 0) {
        // No move follows a failed check.
        heldLock_.reset();
    }
    return code;
}

ReturnCode ComponentManager::checkPendingUpdateLocked()
{
    // Taken here and held through the move that follows, so that no other updater changes the
    // files in between.
    if (!heldLock_) {
        ReturnCode lockFailure = updaterRunning;
        Optional<ScopedAction> lock = lockInstance(lockFailure);
        if (!lock) {
            return lockFailure;
        }
        heldLock_ = std::make_unique<ScopedAction>(std::move(lock.value()));
    }
    // Returns success without filling components_. That is enough, because moveAllComponents makes
    // the same test first and resolves the old move without looking at the components.
    if (UpdateTransaction::unfinishedMoveWaits(configuration_.options())) {
        // Files of the download are in the install already: the move resolves that first.
        holvex::logging::logInformation("An interrupted move is there; the pending update is not checked.");
        return success;
    }
    const ReturnCode retrieved = retrieveComponents();
    if (toInt(retrieved) != 0) {
        return retrieved;
    }
    try {
        const holvex::updater_metadata::PendingVersion pending =
            UpdateStateFile(configuration_.downloadFolder()).readVersion();
        const Optional<Version> remote = remoteLauncherVersion(components_);
        if (!remote || remote.value() != pending.version ||
            pending.generation != UpdateStateFile::currentGeneration) {
            holvex::logging::logError("Version mismatch: {} (pending) vs {} (remote). Aborting update.",
                                      pending.version, remote ? remote.value().toString() : std::string());
            return metadataDownloadFailed;
        }
    } catch (const holvex::error_handling::TracedError& error) {
        holvex::logging::logError("Failed to obtain metadata. {}", error.message());
        return metadataDownloadFailed;
    }
    for (const auto& [name, component] : components_) {
        ComponentMover mover(configuration_, component);
        // The mover is dropped after each pass. moveAllComponents makes its own and works from the
        // downloadedFiles of the shared component.
        if (!mover.collectDownloadedFiles()) {
            return metadataParsingFailed;
        }
    }
    return success;
}

// Works in a fixed order: lock, older interrupted move, links, record, in-progress mark, files,
// hooks, commit. Everything up to the mark can fail without a change to the install; after it a
// failure goes through undo.
ReturnCode ComponentManager::moveAllComponents(holvex::updater_shared::IProgressVisualization& visualization)
{
    // Moving the lock into a local releases it on every way out. When no check came before,
    // heldLock_ is empty and the lock is taken here instead.
    std::unique_ptr<ScopedAction> lock = std::move(heldLock_);
    if (!lock) {
        ReturnCode lockFailure = updaterRunning;
        Optional<ScopedAction> taken = lockInstance(lockFailure);
        if (!taken) {
            return lockFailure;
        }
        lock = std::make_unique<ScopedAction>(std::move(taken.value()));
    }
    const UpdateStateFile stateFile(configuration_.downloadFolder());
    stateFile.removeStrayTemporaries();
    if (UpdateTransaction::unfinishedMoveWaits(configuration_.options())) {
        holvex::logging::logWarning("An interrupted move must be resolved before another one; resolving it.");
        // This call then only settles the old move. Success means the install is consistent again,
        // not that the components now scheduled were moved.
        return resolveInterruptedUpdate() ? success : rollbackFailed;
    }
    // A link in the install that this elevated run may not follow (LinkPolicy.h) waits for a run
    // with the user's own rights, before anything is marked or moved.
    for (const auto& [name, component] : components_) {
        if (const std::string link = ComponentMover(configuration_, component).refusedLink(component->downloadedFiles);
            !link.empty()) {
            holvex::logging::logError("'{}' in the install is a symbolic link or junction, which an elevated update "
                                      "does not follow; the update waits for a run with the user's own rights.",
                                      link);
            return deelevationNeeded;
        }
    }
    // What the install had before, which the record's clean-up needs, is read before anything
    // changes: when it cannot be, the update waits as it is for the next run.
    const Optional<UpdateRecord> record = updateRecordOf(components_, selfUpdateSettings_);
    // An empty record stands for an install whose earlier contents could not be read. The return
    // comes before markInProgress, so the next run does not mistake the update for an interrupted
    // move.
    if (!record) {
        return movingFailed;
    }
    try {
        stateFile.markInProgress();
    } catch (const std::exception& exception) {
        // Nothing is moved unmarked: a move interrupted later must be found in progress.
        holvex::logging::logError("Could not mark the update in progress: {}", exceptionText(exception));
        return movingFailed;
    }
    moveStepDone("marked in progress");

    ReturnCode result = success;
    UpdateTransaction transaction(configuration_, selfUpdateSettings_, record.value());
    {
        // The handler lives only in this block, while the movers given to the transaction live
        // longer. Qt drops a connection when its receiver is destroyed, so later work of those
        // movers cannot reach a dead handler.
        ProgressNotificationHandler handler(components_, visualization);
        for (const auto& [name, component] : components_) {
            handler.setCurrentComponent(name);
            auto mover = std::make_unique<ComponentMover>(configuration_, component);
            QObject::connect(mover.get(), &ComponentMover::bytesUpdated, &handler,
                             &ProgressNotificationHandler::handleComponentBytesUpdated);
            const ComponentMoverResult moved = mover->moveComponent(component->downloadedFiles);
            if (moved == ComponentMoverResult::Success) {
                // The transaction takes ownership of the mover, which it needs to undo or commit
                // that component later. A mover that failed is not added and is gone before undo
                // runs.
                transaction.add(std::move(mover));
            } else if (moved == ComponentMoverResult::MoveFailed || moved == ComponentMoverResult::SymlinkFailed) {
                result = movingFailed;
                break;
            } else if (moved == ComponentMoverResult::VerificationFailed) {
                result = hashVerificationFailed;
                break;
            } else {
                holvex::logging::logWarning("Unknown ComponentMoverResult: {}.", static_cast<int>(moved));
                // An unknown result counts as moved: the component joins the transaction, so a
                // later undo or commit covers it, and the loop goes on.
                transaction.add(std::move(mover));
            }
        }
    }
    if (toInt(result) == 0) {
        // The mutex stays locked while the hooks run, so a hook must not call addPostMoveHook on
        // this manager: std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> hooksLock(hooksMutex_);
        // Hooks run in the order they were added, after all files are moved and before the commit.
        // The first non-zero code skips the remaining hooks and undoes the whole move.
        for (const PostMoveHook& hook : postMoveHooks_) {
            result = hook();
            if (toInt(result) != 0) {
                break;
            }
        }
    }
    if (toInt(result) != 0) {
        transaction.undo();
        // The state is cleared only if the hash was wrong and undo left no unfinished move. After
        // any other failure the state files stay, so the next run still finds the update in
        // progress and resolves it first.
        if (result == hashVerificationFailed && !UpdateTransaction::unfinishedMoveWaits(configuration_.options())) {
            // The install is as it was and the download is bad: the next run downloads again
            // instead of rolling back a move that left nothing.
            try {
                stateFile.deleteStateFiles();
                stateFile.deleteInProgressMarker();
            } catch (const std::exception& exception) {
                holvex::logging::logError("Failed to delete updater state files: {}.", exceptionText(exception));
            }
        }
        // The caller gets the code of the original failure, whatever undo achieved.
        return result;
    }
    return transaction.commit() ? success : movingFailed;
}

// Resolves the interrupted move first and drops its state last, so that a failure in between
// leaves the state for another attempt. No progress is shown, hence the unnamed parameter.
ReturnCode ComponentManager::rollbackAllComponents(holvex::updater_shared::IProgressVisualization&)
{
    ReturnCode lockFailure = updaterRunning;
    const Optional<ScopedAction> lock = lockInstance(lockFailure);
    if (!lock) {
        return lockFailure;
    }
    const UpdateStateFile stateFile(configuration_.downloadFolder());
    stateFile.removeStrayTemporaries();
    if (!resolveInterruptedUpdate()) {
        // The state stays, so that the next start tries again.
        return rollbackFailed;
    }
    removePendingDeletions(configuration_, selfUpdateSettings_);
    // The install is already settled here, so state files that cannot be deleted are logged and
    // the answer is still success.
    try {
        stateFile.deleteStateFiles();
        stateFile.deleteInProgressMarker();
    } catch (const std::exception& exception) {
        holvex::logging::logError("Failed to delete updater state files: {}.", exceptionText(exception));
    }
    return success;
}

bool ComponentManager::interruptedUpdateWaits() const
{
    // An unfinished move is enough by itself, whatever the state files say, so they are read only
    // when there is none.
    if (UpdateTransaction::unfinishedMoveWaits(configuration_.options())) {
        return true;
    }
    const UpdateStateFile stateFile(configuration_.downloadFolder());
    try {
        // The existence tests come first so that an install with no state at all answers false
        // without trying to read one.
        return (stateFile.exists() || holvex::file_system::pathExists(stateFile.inProgressMarkerPath())) &&
               stateFile.readState() == holvex::updater_metadata::UpdateState::InProgress;
    } catch (const std::exception&) {
        // A state that cannot be read belongs to no move: the download replaces it.
        return false;
    }
}

void ComponentManager::markInterruptedUpdate() const
{
    // Ready reads the state to choose Rollback: it must exist and say InProgress.
    const UpdateStateFile stateFile(configuration_.downloadFolder());
    // Tries the cheap way first, which needs state files that are already there. The handler for
    // an unreadable file must stay ahead of the general one, which would replace that file with a
    // new one.
    try {
        stateFile.markInProgress();
    } catch (const holvex::updater_metadata::UnreadableStateFile& error) {
        // What the file holds is unknown, so it stays: Ready reads it again, and a Move it starts
        // resolves the interrupted move before anything else.
        holvex::logging::logError("Could not mark the interrupted update in the state files: {}",
                                  exceptionText(error));
    } catch (const std::exception&) {
        try {
            // The version is a placeholder: the interrupted move is found through the InProgress
            // state, not through the version. markInProgress is then repeated because the first
            // attempt failed.
            stateFile.createStateFiles(Version(0, 0, 0, 0));
            stateFile.markInProgress();
        } catch (const std::exception& exception) {
            holvex::logging::logError("Could not mark the interrupted update in the state files: {}",
                                      exceptionText(exception));
        }
    }
}

// Takes no lock itself; its callers here all hold the instance lock already, and a new caller must
// do the same.
bool ComponentManager::resolveInterruptedUpdate()
{
    if (resolveInterruptedMove(configuration_, selfUpdateSettings_)) {
        return true;
    }
    holvex::logging::logError("The interrupted update could not be finished or undone.");
    return false;
}

// Answers from the last successful retrieval, so it is false before the first one and after a
// failed one.
bool ComponentManager::hasComponent(const std::string& name) const
{
    return components_.count(name) != 0;
}

// The mutex allows adding from another thread. A hook added while the hooks are running waits for
// them and takes part from the next move on; hooks are not removed after a move.
void ComponentManager::addPostMoveHook(PostMoveHook hook)
{
    std::lock_guard<std::mutex> lock(hooksMutex_);
    postMoveHooks_.push_back(std::move(hook));
}

} // namespace orv::updater_components
