/*
 * Turns one component's manifest file list into checked files on disk, either left in the download
 * folder or assembled into a runnable copy in the prefetch folder. Files are first sorted by
 * integrity state; those to fetch go through a loop that sends requests, sleeps on a shared book
 * and resends failures, while the downloader's callbacks change that book and wake the loop.
 * Fetched files are checked again before use. A prefetch copy grows in a staging folder and is
 * published last, so a publication cut short earlier must be finished before staging begins.
 */
#include "updater/app/ComponentUpdater.h"

#include "foundation/files/FileOperations.h"
#include "foundation/ScopedAction.h"
#include "foundation/TracedError.h"
#include "foundation/Version.h"
#include "logging/LogTemplate.h"
#include "oslayer/files/Files.h"
#include "oslayer/WinError.h"
#include "environment/Environment.h"
#include "updater/shared/ComponentChecks.h"
#include "updater/shared/FileHashing.h"
#include "updater/shared/UpdaterProblemReports.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>

namespace orv::updater_components {

using holvex::updater_shared::FileIntegrityState;
using holvex::updater_shared::FileManipulationType;
using holvex::updater_shared::UpdatableFile;
using FilePointer = std::shared_ptr<UpdatableFile>;

namespace {

/// `folder` joined with a manifest path, native separators.
std::string joined(const std::string& folder, const std::string& relative)
{
    // The last part of `folder` counts as a directory even without a trailing separator, so the
    // relative path lands below it: "app" with "bin/a.dll" names a.dll inside app's bin folder,
    // not beside app.
    Poco::Path path(folder);
    path.makeDirectory();
    path.append(Poco::Path(relative));
    return path.toString();
}

// Only queues a report; it does not log or stop anything, so callers do their own logging and
// return their own failure.
void reportFileManipulation(FileManipulationType type, const std::string& destination, const std::string& problematic,
                            const std::string& exception, const std::string& message)
{
    holvex::updater_shared::queueReport<holvex::updater_shared::FailedFileManipulationReport>(
        type, destination, problematic, exception, message);
}

} // namespace

// Both versions are parsed before the environment is looked at, so a parsing error leaves this
// function even outside production; isUpdateNeeded turns it into a yes.
bool updateNeeded(const holvex::updater_shared::UpdatableComponent& component, bool testEnvironment)
{
    const holvex::fundamentals::Version local(component.currentVersion);
    const holvex::fundamentals::Version remote(component.remoteVersion);
    const bool newer = local < remote;
    // This lets a channel switch go backwards: local 2.1.0 and remote 2.0.0 are not `newer`, but
    // with differing channels the older version is still installed. With equal versions a channel
    // change alone triggers nothing.
    const bool channelChange = local != remote && component.mountPointChannel != component.updateChannel;
    const bool needed = testEnvironment || newer || channelChange;
    // A channel change without a newer version is logged as needed with no reason in brackets,
    // which tells it apart from the other two cases.
    holvex::logging::logInformation("Update for component '{}' is {} {}{}", component.id,
                                    needed ? "needed" : "not needed",
                                    testEnvironment ? "(user on test environment)" : "",
                                    newer ? "(new version available)" : "");
    return needed;
}

ComponentUpdater::ComponentUpdater(std::shared_ptr<holvex::updater_shared::UpdatableComponent> component,
                                   const holvex::updater_shared::IUpdaterConfiguration& configuration,
                                   holvex::updater_shared::IFileDownloadClient& downloader,
                                   holvex::http::RequestSender& requestSender)
    : configuration_(configuration), downloader_(downloader), requestSender_(requestSender),
      component_(std::move(component))
{
    // AutoConnection calls the slot directly when the signal comes from this object's own thread
    // and otherwise queues it for that thread's event loop, so the slot runs in this object's
    // thread either way.
    connect(&downloader_, &holvex::updater_shared::IFileDownloadClient::downloadedBytes, this,
            &ComponentUpdater::onBytesDownloaded, Qt::AutoConnection);
}

bool ComponentUpdater::isUpdateNeeded() const
{
    const auto& component = *component_;
    // Checked before any version is parsed, so a forced component is updated even when its
    // versions are equal or unreadable.
    if (component.forceUpdate) {
        holvex::logging::logInformation("Forcing update for component '{}'.", component.id);
        return true;
    }
    holvex::logging::logInformation("Checking component '{}' if update is needed (local: {}, remote: {})",
                                    component.id, component.currentVersion,
                                    holvex::logging::outsideText(component.remoteVersion));
    try {
        return updateNeeded(component, !holvex::environment::isProductionEnvironment());
    } catch (const holvex::error_handling::TracedError& error) {
        holvex::logging::logError("Error while comparing versions for component: {}",
                                  holvex::logging::outsideText(error.message()));
        holvex::logging::logWarning(
            "Failed to compare versions (local: {}, remote: {}). Assuming that update is needed.",
            component.currentVersion, holvex::logging::outsideText(component.remoteVersion));
        // An unreadable version must not leave a component stuck on its old state, so the doubt is
        // settled in favour of updating. Only TracedError is handled this way; other exceptions
        // pass to the caller.
        return true;
    }
}

// `downloadedFiles` is appended to, never cleared. Files an earlier run left in the download
// folder enter it during preparation, so it can hold entries even when a later step fails; freshly
// fetched ones join only after verification.
ComponentUpdateResult ComponentUpdater::downloadComponent(const std::string& baseUri, Files& downloadedFiles)
{
    const auto& component = *component_;
    holvex::logging::logInformation("Starting download of the component '{}'. Remote version: {}, current version: {}",
                                    component.id, holvex::logging::outsideText(component.remoteVersion),
                                    component.currentVersion);
    // Copies the list but not the files: the pointers are shared with the component, so integrity
    // states and failure counts set below are visible there too.
    const Files files = component.files;
    Files missing;
    if (!prepareFiles(files, missing, downloadedFiles)) {
        holvex::logging::logWarning("Updater failed preparing files for component '{}'.", component.id);
        return ComponentUpdateResult::PreparationFailed;
    }
    // Preparation has already counted the files that need no download, so listeners start from
    // that amount instead of zero.
    emitBytesUpdated();
    if (!downloadFiles(baseUri, missing)) {
        holvex::logging::logWarning("Updater failed downloading files for component '{}'.", component.id);
        return ComponentUpdateResult::DownloadFailed;
    }
    emitBytesUpdated();
    if (!verifyFiles(missing)) {
        holvex::logging::logWarning("Updater failed verifying files for component '{}'.", component.id);
        return ComponentUpdateResult::VerificationFailed;
    }
    downloadedFiles.insert(downloadedFiles.end(), missing.begin(), missing.end());
    holvex::logging::logInformation("Download files complete for component '{}'. Total files downloaded: {}.",
                                    component.id, missing.size());
    return ComponentUpdateResult::Success;
}

ComponentUpdateResult ComponentUpdater::prefetch(const std::string& baseUri)
{
    const auto& component = *component_;
    holvex::logging::logInformation("Starting the prefetch. Remote version: {}, current version: {}",
                                    holvex::logging::outsideText(component.remoteVersion), component.currentVersion);
    // Whatever ends the prefetch early, an exception included, takes the partial copy with it; the
    // published copy, which the launcher starts, is not touched until the new one is whole.
    holvex::fundamentals::ScopedAction cleanup("Remove incomplete prefetch", [this] { removePrefetchDirectory(); });

    // The order matters: preparing deletes the staging folder, which belongs to the publication an
    // earlier run may have left half done, so that one has to be settled first.
    if (!finishInterruptedPublish() || !preparePrefetchDirectory()) {
        return ComponentUpdateResult::PrefetchDirectoryFailed;
    }
    const Files files = component.files;
    Files missing;
    Files downloaded;
    if (!prepareFiles(files, missing, downloaded)) {
        holvex::logging::logWarning("Updater failed preparing files for component '{}'.", component.id);
        return ComponentUpdateResult::PreparationFailed;
    }
    // When every file is already at hand no progress is signalled, and downloadFiles below returns
    // at once for the empty list.
    if (!missing.empty()) {
        emitBytesUpdated();
    }
    if (!downloadFiles(baseUri, missing)) {
        holvex::logging::logWarning("Updater failed downloading files for component '{}'.", component.id);
        return ComponentUpdateResult::DownloadFailed;
    }
    // Checked before anything is copied, so that the copy never holds a file that failed.
    if (!verifyFiles(missing)) {
        holvex::logging::logWarning("Updater failed verifying files for component '{}'.", component.id);
        return ComponentUpdateResult::VerificationFailed;
    }
    // From here `downloaded` means everything to take from the download folder, whether fetched
    // now or left by an earlier run.
    downloaded.insert(downloaded.end(), missing.begin(), missing.end());
    if (!copyFiles(downloaded, componentDownloadFolder(), stagingFolder())) {
        holvex::logging::logWarning("Updater failed copying files during prefetch for component '{}'.", component.id);
        return ComponentUpdateResult::CopyFailed;
    }
    Files rest;
    // Compares pointers, not paths, which works because both lists were filled from `files`. Of 10
    // files with 2 already downloaded and 3 fetched now, 5 come from the download folder and the
    // other 5 from the install.
    std::copy_if(files.begin(), files.end(), std::back_inserter(rest), [&downloaded](const FilePointer& file) {
        return std::find(downloaded.begin(), downloaded.end(), file) == downloaded.end();
    });
    if (!copyFiles(rest, component.installPath, stagingFolder())) {
        holvex::logging::logWarning("Updater failed copying files during prefetch for component '{}'.", component.id);
        return ComponentUpdateResult::CopyFailed;
    }
    // The links belong to the copy, never to the install it was made from.
    if (!createSymlinks(component.symlinks, configuration_.prefetchFolder())) {
        holvex::logging::logWarning("Updater failed creating symbolic links for component '{}'.", component.id);
        return ComponentUpdateResult::SymlinkFailed;
    }
    if (!verifyStagedCopy(files)) {
        holvex::logging::logWarning("Updater failed verifying files for component '{}'.", component.id);
        return ComponentUpdateResult::VerificationFailed;
    }
    // Comes after every check because it replaces the copy the launcher starts; a failure up to
    // here costs only the staging folder.
    if (!publishPrefetchedCopy()) {
        return ComponentUpdateResult::CopyFailed;
    }
    holvex::logging::logInformation("Prefetch complete, total {} files updated", downloaded.size());
    cleanup.disarm();
    // NothingUpdated still means that a complete copy was built and published, made from installed
    // files alone.
    return downloaded.empty() ? ComponentUpdateResult::NothingUpdated : ComponentUpdateResult::Success;
}

// Shares the staging and publishing steps with prefetch but downloads nothing. The manifest only
// says which files to copy and their content is taken as installed, so a listed file missing from
// the install ends in PreparationFailed.
ComponentUpdateResult ComponentUpdater::trampoline()
{
    const auto& component = *component_;
    const Files files = component.files;
    holvex::logging::logInformation("Parsed metadata of {} files", files.size());
    holvex::fundamentals::ScopedAction cleanup("Remove incomplete prefetch", [this] { removePrefetchDirectory(); });

    if (!finishInterruptedPublish() || !preparePrefetchDirectory()) {
        return ComponentUpdateResult::PrefetchDirectoryFailed;
    }
    if (!copyFiles(files, component.installPath, stagingFolder())) {
        holvex::logging::logWarning("Updater failed trampolining files for component '{}'.", component.id);
        return ComponentUpdateResult::PreparationFailed;
    }
    if (!createSymlinks(component.symlinks, configuration_.prefetchFolder())) {
        holvex::logging::logWarning("Updater failed creating symbolic links for component '{}'.", component.id);
        return ComponentUpdateResult::SymlinkFailed;
    }
    if (!publishPrefetchedCopy()) {
        // A failed publication is reported as PreparationFailed here, whereas prefetch reports
        // CopyFailed for the same step.
        return ComponentUpdateResult::PreparationFailed;
    }
    cleanup.disarm();
    return ComponentUpdateResult::Success;
}

// Sum of the sizes of files that needed no download and the bytes the downloader reported. It is
// never reset, so a second pass on the same object adds to the first.
std::uint64_t ComponentUpdater::bytesUpdatedSoFar() const
{
    return bytesUpdated_;
}

// Takes an increment and passes on the running total; feeding a total into this slot would count
// the same bytes repeatedly.
void ComponentUpdater::onBytesDownloaded(std::uint64_t bytes)
{
    bytesUpdated_ += bytes;
    emitBytesUpdated();
}

// Sorts the files by what the integrity check finds. With an installed file of 100 bytes, a
// downloaded one of 40 and a missing one of 60, the counter grows by 140, `downloaded` and
// `missing` get one entry each, and the installed file is in neither list.
bool ComponentUpdater::prepareFiles(const Files& files, Files& missing, Files& downloaded)
{
    const std::string folder = componentDownloadFolder();
    if (!holvex::file_system::createFolders(folder)) {
        // Read straight after the failed call, before logging or another system call can overwrite
        // the thread's last error.
        const std::string error = oslayer::errorMessage(oslayer::getLastError());
        holvex::logging::logError("Exception during creating download directory '{}': {}", folder, error);
        reportFileManipulation(FileManipulationType::FailedCreatingDirectoriesForPath, folder, folder,
                               "DirectoryError", error);
        return false;
    }
    for (const FilePointer& file : files) {
        // Looks at both the install and the download folder and stores its verdict in the shared
        // file object, where the switch reads it.
        file->checkFileIntegrity(component_->installPath, folder);
        switch (file->integrityState) {
        // Not counted yet: its bytes arrive through onBytesDownloaded, and adding the size here
        // would count them twice.
        case FileIntegrityState::NeedsDownload: missing.push_back(file); break;
        case FileIntegrityState::Downloaded:
            downloaded.push_back(file);
            bytesUpdated_ += file->size;
            break;
        // Every other state needs no transfer, so the size counts as done although the file joins
        // no list.
        default: bytesUpdated_ += file->size; break;
        }
    }
    return true;
}

void ComponentUpdater::requestDownload(const std::string& baseUri, const FilePointer& file)
{
    {
        // The entry must exist before the request goes out. A callback that came first would erase
        // nothing, and the later insert would leave the file in progress until the deadline. The
        // lock ends with this block because the mutex is not recursive and a callback on this
        // thread takes it again.
        const std::lock_guard lock(book_->mutex);
        book_->filesInProgress.insert(file);
    }
    const std::string downloadFolder = componentDownloadFolder();
    // The callbacks capture the shared book and copies of the folder names, not `this`, so one
    // that arrives after this object is gone still works on live data.
    downloader_.downloadFile(
        baseUri, downloadFolder, file, 1,
        [book = book_, installFolder = component_->installPath, downloadFolder](const FilePointer& done) {
            onDownloadSucceeded(*book, installFolder, downloadFolder, done);
        },
        [book = book_](const FilePointer& failed) { onDownloadFailed(*book, failed); },
        [book = book_](const FilePointer& aborted) { onDownloadAborted(*book, aborted); });
}

bool ComponentUpdater::downloadFiles(const std::string& baseUri, const Files& files)
{
    // Leaves before the base address is resolved, so a component with nothing to fetch succeeds
    // without using the request sender.
    if (files.empty()) {
        return true;
    }
    try {
        // Resolved once and reused for all files and retries. A failure can return directly, as no
        // request has been sent that would need draining.
        const auto resolved = UpdateFileDownloader::resolveBaseUri(requestSender_, baseUri);
        if (!resolved) {
            return false;
        }
        for (const FilePointer& file : files) {
            holvex::logging::logInformation("Scheduling download for file '{}'",
                                            holvex::logging::outsideText(file->path));
            requestDownload(*resolved, file);
        }
        std::optional<Files> retry;
        // Three outcomes steer the loop: a filled list is sent again, an empty list means
        // everything has settled, and no value means the run has failed.
        while ((retry = awaitRound()) && !retry->empty()) {
            for (const FilePointer& file : *retry) {
                requestDownload(*resolved, file);
            }
        }
        if (!retry) {
            // One file has given up or the deadline has passed, but others may still be writing to
            // the download folder, so they are stopped before returning.
            abortAndDrain("Download has failed. Waiting for remaining requests to finish.");
        }
        holvex::logging::logDebug("Finished waiting for downloads");
        // True just for the empty list that ended the loop; no value gives false.
        return retry.has_value();
    } catch (const Poco::RuntimeException& exception) {
        holvex::logging::logError("Runtime Exception during downloading files: {} ({})", exception.name(),
                                  exception.message());
    } catch (const Poco::Exception& exception) {
        holvex::logging::logError("Exception during downloading files: {} ({})", exception.name(),
                                  exception.message());
    }
    // Reached only after a caught exception, which may have struck with some requests already
    // sent; those are drained as well.
    abortAndDrain({});
    return false;
}

// Does not wait for a whole round: a single failure wakes it, so that file is requested again
// while the others are still running. An empty result needs both sets to be empty.
std::optional<ComponentUpdater::Files> ComponentUpdater::awaitRound()
{
    internals::DownloadBook& book = *book_;
    std::unique_lock lock(book.mutex);
    if (!awaitBook(lock, [&] { return !book.failedFiles.empty() || book.filesInProgress.empty(); })) {
        return std::nullopt;
    }
    // A download that fails at once reports on the requesting thread while the retries are sent, so
    // failures may be waiting even when nothing is in progress.
    Files retry;
    bool failed = false;
    for (const FilePointer& file : book.failedFiles) {
        holvex::logging::logDebug("Processing error for file '{}'", holvex::logging::outsideText(file->path));
        // The callback has already counted the failure seen here. Counts of 1 and 2 are sent
        // again, while 3 exceeds the limit and ends the run.
        if (file->downloadFailureCount > 2) {
            holvex::logging::logWarning("Download failure count exceeded for file '{}'",
                                        holvex::logging::outsideText(file->path));
            failed = true;
            // The remaining failures no longer matter, since the whole run ends and their retries
            // would only be aborted.
            break;
        }
        holvex::logging::logInformation("Rescheduling download for file '{}' after {} failures",
                                        holvex::logging::outsideText(file->path),
                                        file->downloadFailureCount);
        retry.push_back(file);
    }
    // Cleared under the same lock that read the set, so no failure reported in between is lost.
    // Without it the next wait would return at once with the same files.
    book.failedFiles.clear();
    if (failed) {
        return std::nullopt;
    }
    return retry;
}

void ComponentUpdater::abortAndDrain(std::string_view waitingNote)
{
    // No lock held: the aborted callbacks may run on this thread.
    downloader_.abortAll();
    if (!waitingNote.empty()) {
        holvex::logging::logDebug(waitingNote);
    }
    internals::DownloadBook& book = *book_;
    std::unique_lock lock(book.mutex);
    // The result is not used: after the deadline the run goes on without the missing callbacks,
    // which still find the book alive. The predicate also logs, once each time it is evaluated.
    awaitBook(lock, [&] {
        holvex::logging::logDebug("Files in progress: {}", book.filesInProgress.size());
        return book.filesInProgress.empty();
    });
}

bool ComponentUpdater::awaitBook(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done)
{
    // The condition is tested before the deadline, so work that finished just as time ran out
    // still counts as finished.
    while (!done()) {
        // Asked anew on each pass, so a deadline the downloader has moved meanwhile takes effect.
        const auto deadline = downloader_.outcomeDeadline();
        if (std::chrono::steady_clock::now() >= deadline) {
            holvex::logging::logError("No download of component '{}' called back in time; {} are given up.",
                                      component_->id, book_->filesInProgress.size());
            return false;
        }
        // Releases the mutex while sleeping, without which no callback could change the book.
        // Spurious wakeups and timeouts need no handling of their own, as the loop tests both
        // conditions again.
        book_->changed.wait_until(lock, deadline);
    }
    return true;
}

void ComponentUpdater::onDownloadSucceeded(internals::DownloadBook& book, const std::string& installFolder,
                                           const std::string& downloadFolder, const FilePointer& file)
{
    holvex::logging::logDebug("Download successful callback for file '{}'", holvex::logging::outsideText(file->path));
    // Done before the file leaves the in-progress set, because from then on the engine may verify
    // and copy it. It also keeps file access outside the mutex.
    adoptInstalledMode(joined(installFolder, file->path), joined(downloadFolder, file->path));
    const std::lock_guard lock(book.mutex);
    book.filesInProgress.erase(file);
    book.changed.notify_all();
}

void ComponentUpdater::onDownloadFailed(internals::DownloadBook& book, const FilePointer& file)
{
    holvex::logging::logDebug("Download failed callback for file '{}'", holvex::logging::outsideText(file->path));
    const std::lock_guard lock(book.mutex);
    book.filesInProgress.erase(file);
    // The set is keyed by pointer, so a file waits here at most once. Count and set change under
    // one lock, and awaitRound therefore sees them in step.
    book.failedFiles.insert(file);
    ++file->downloadFailureCount;
    book.changed.notify_all();
}

// An abort is neither counted nor entered as a failure, so the file just leaves the book and
// draining starts no new retries.
void ComponentUpdater::onDownloadAborted(internals::DownloadBook& book, const FilePointer& file)
{
    holvex::logging::logDebug("Download aborted callback for file '{}'", holvex::logging::outsideText(file->path));
    const std::lock_guard lock(book.mutex);
    book.filesInProgress.erase(file);
    book.changed.notify_all();
}

bool ComponentUpdater::verifyFiles(const Files& files)
{
    const std::string folder = componentDownloadFolder();
    try {
        for (const FilePointer& file : files) {
            // Replaces the verdict from preparation, which said that the file needed a download,
            // with one on what is now on disk.
            file->checkFileIntegrity(component_->installPath, folder);
            if (file->integrityState == FileIntegrityState::Downloaded) {
                holvex::logging::logInformation("File {} downloaded and verified",
                                                holvex::logging::outsideText(file->path));
                continue;
            }
            holvex::logging::logWarning("File {} failed verification after download and unzipping, aborting",
                                        holvex::logging::outsideText(file->path));
            holvex::updater_shared::queueReport<holvex::updater_shared::SelfUpdateFailedReport>(
                holvex::updater_shared::SelfUpdateFailureReason::HashMismatch, file->path,
                holvex::commandline::toReportText(configuration_.options()));
            // The first bad file ends the check; later ones keep their old state. Any state but
            // Downloaded counts as bad here, and an empty list passes.
            return false;
        }
        return true;
    } catch (const Poco::Exception& exception) {
        holvex::logging::logError(exception, "Exception during verifying file");
        return false;
    }
}

// Stops at the first failure and leaves what was already copied in `to`; the callers' scoped
// clean-up removes the staging folder. A plain false from copyFile is only logged, whereas
// exceptions also queue a report.
bool ComponentUpdater::copyFiles(const Files& files, const std::string& from, const std::string& to)
{
    try {
        for (const FilePointer& file : files) {
            if (!copyFile(*file, from, to)) {
                return false;
            }
        }
        return true;
    } catch (const Poco::FileAccessDeniedException& exception) {
        // This handler has to stand before the general one, since the exception derives from
        // Poco::Exception and would otherwise be caught there.
        holvex::logging::logError("Access denied exception during moving files: {}, {}", exception.name(),
                                  exception.message());
        reportFileManipulation(FileManipulationType::FailedMovingFiles, to, from, exception.name(),
                               exception.message());
    } catch (const Poco::Exception& exception) {
        holvex::logging::logError("Exception during moving files: {} ({})", exception.name(), exception.message());
        reportFileManipulation(FileManipulationType::FailedMovingFiles, to, from, exception.name(),
                               exception.message());
    }
    return false;
}

bool ComponentUpdater::copyFile(const UpdatableFile& file, const std::string& from, const std::string& to)
{
    // The path comes from the manifest and is tested before it is joined: "../other/a.dll" would
    // name a file outside both the source and the target folder.
    if (!holvex::updater_shared::isContainedRelativePath(file.path)) {
        holvex::logging::logError("Could not copy file {}: the path leaves the component's folder",
                                  holvex::logging::outsideText(file.path));
        return false;
    }
    const std::string source = joined(from, file.path);
    const std::string target = joined(to, file.path);
    holvex::logging::logInformation("Copying '{}' to '{}'.", source, target);
    // Manifest paths may have folders of their own: for "bin/plugins/a.dll" both levels must exist
    // in the target before the file can be copied.
    const Poco::Path parent = Poco::Path(target).parent();
    if (!holvex::file_system::createFolders(parent.toString())) {
        holvex::logging::logError("Could not create directory '{}'.", parent.toString());
        return false;
    }
    if (!oslayer::copyFile(source, target, false)) {
        holvex::logging::logError("Could not copy file {} to {}", source, target);
        return false;
    }
    return true;
}

bool ComponentUpdater::createSymlinks(
    const std::vector<std::shared_ptr<holvex::updater_shared::UpdatableSymlink>>& symlinks,
    const std::string& folder)
{
    if (symlinks.empty()) {
        return true;
    }
    const std::string base = joined(folder, component_->id);
    for (const auto& link : symlinks) {
        // Links are not created by the updater: this throws, and the caller learns why.
        holvex::file_system::CreateSymlink(joined(base, link->path), link->target);
    }
    return true;
}

bool ComponentUpdater::preparePrefetchDirectory()
{
    const std::string folder = stagingFolder();
    // A failed removal is only a warning; whether staging can begin is decided by creating the
    // folder below.
    if (!holvex::file_system::deleteFileOrDirectory(folder)) {
        holvex::logging::logWarning("Failed removing temporary prefetch path at {}", folder);
    }
    holvex::logging::logDebug("Creating prefetch directory at {}", folder);
    try {
        holvex::file_system::createDirectoryPaths(folder);
    } catch (const holvex::error_handling::TracedError& error) {
        holvex::logging::logError("Failed preparing temporary prefetch directory at '{}': {}", folder, error.message());
        return false;
    }
    return true;
}

// Runs from the scoped action when prefetch or trampoline ends early, where no result can be
// returned, so a failure is just logged. It touches the staging folder and not the published copy.
void ComponentUpdater::removePrefetchDirectory()
{
    const std::string folder = stagingFolder();
    if (holvex::file_system::deleteFileOrDirectory(folder)) {
        holvex::logging::logInformation("Removed the incomplete prefetch folder at {}", folder);
    } else {
        holvex::logging::logError("Failed removing the incomplete prefetch folder at {}", folder);
    }
}

bool ComponentUpdater::verifyStagedCopy(const Files& files)
{
    // The MD5 digests chose what to download; the signed SHA-256 values decide what may run.
    for (const FilePointer& file : files) {
        // Hashes the staged file rather than its source, so damage done while copying is found
        // too, and files taken from the install are held to the same standard as downloaded ones.
        const std::string staged = joined(stagingFolder(), file->path);
        // Starts as false so that a file whose hashing throws, for instance because it cannot be
        // read, is treated like a mismatch.
        bool matches = false;
        try {
            matches = holvex::fundamentals::verifyFile(staged, file->sha256,
                                                       holvex::fundamentals::neverRaisedAbortSignal(),
                                                       holvex::fundamentals::HashingFunction::Sha256);
        } catch (const std::exception& error) {
            holvex::logging::logError("Could not check '{}': {}", staged, holvex::updater_shared::exceptionText(error));
        }
        if (!matches) {
            holvex::logging::logError("File '{}' of the prefetched copy does not match its SHA-256 value.", staged);
            return false;
        }
    }
    return true;
}

bool ComponentUpdater::publishPrefetchedCopy()
{
    return publishStagedCopy(publication());
}

bool ComponentUpdater::finishInterruptedPublish()
{
    return finishInterruptedPublication(publication());
}

PrefetchPublication ComponentUpdater::publication() const
{
    // Filled by position with four strings, so the compiler would not notice a swap: published
    // copy, staging, previous copy, marker.
    return {componentPrefetchFolder(), stagingFolder(), previousCopyFolder(), publishMarker()};
}

std::string ComponentUpdater::stagingFolder() const
{
    // For the id "updater" the prefetch folder holds "updater", "updater.staging",
    // "updater.previous" and "updater.publishing" side by side. A later run finds an interrupted
    // publication by these names, so changing a suffix would orphan what an earlier run left.
    return joined(configuration_.prefetchFolder(), component_->id + ".staging");
}

std::string ComponentUpdater::previousCopyFolder() const
{
    return joined(configuration_.prefetchFolder(), component_->id + ".previous");
}

std::string ComponentUpdater::publishMarker() const
{
    return joined(configuration_.prefetchFolder(), component_->id + ".publishing");
}

std::string ComponentUpdater::componentDownloadFolder() const
{
    // One subfolder for each component id, so equal relative paths in two components do not
    // overwrite each other.
    return joined(configuration_.downloadFolder(), component_->id);
}

std::string ComponentUpdater::componentPrefetchFolder() const
{
    return joined(configuration_.prefetchFolder(), component_->id);
}

void ComponentUpdater::emitBytesUpdated()
{
    // Sends the total so far, not the last step, so a listener can show the value as it is.
    emit bytesUpdated(bytesUpdated_);
}

} // namespace orv::updater_components
