#include "updater/install/ComponentMover.h"

#include "foundation/files/DurableFile.h"
#include "foundation/files/FileOperations.h"
#include "foundation/files/Path.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "oslayer/files/FileAttributes.h"
#include "oslayer/files/FileHandles.h"
#include "oslayer/files/Files.h"
#include "oslayer/WinError.h"
#include "updater/install/CrashPointObserver.h"
#include "updater/install/SharingRetry.h"
#include "updater/shared/ComponentChecks.h"
#include "updater/shared/FileHashing.h"
#include "updater/shared/UpdaterProblemReports.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_set>

namespace orv::updater_components {

using holvex::updater_shared::comparablePath;
using holvex::updater_shared::exceptionText;
using holvex::updater_shared::FileManipulationType;
using holvex::updater_shared::UpdatableFile;
namespace file_system = holvex::file_system;
namespace fs = std::filesystem;

namespace {

/// The mover never fails because a report could not be built or queued.
void reportFileManipulation(FileManipulationType type, const std::string& destination, const std::string& problematic,
                            const std::string& exception, const std::string& message)
{
    holvex::updater_shared::queueReport<holvex::updater_shared::FailedFileManipulationReport>(
        type, destination, problematic, exception, message);
}

std::string lastErrorText()
{
    const oslayer::ErrorCode error = oslayer::getLastError();
    return fmt::format("{} ({})", oslayer::errorMessage(error), error);
}

bool somethingAt(const std::string& path)
{
    return oslayer::getFileAttributes(path) != oslayer::INVALID_FILE_ATTRIBUTES;
}

/// After somethingAt found nothing: whether its look failed (an input/output or access error)
/// rather than finding the name free, which is logged. Such a name may still hold a file.
bool lookFailed(const std::string& path)
{
    if (holvex::file_system::isMissingEntry(oslayer::getLastError())) {
        return false;
    }
    holvex::logging::logError("Could not look at '{}'. {}", path, lastErrorText());
    return true;
}

/// What stands at the path, links not followed; unknown when the look fails.
fs::file_type typeAt(const std::string& path)
{
    std::error_code error;
    const fs::file_type type = fs::symlink_status(path, error).type();
    return error && type != fs::file_type::not_found ? fs::file_type::unknown : type;
}

std::string parentOf(const std::string& path)
{
    return fs::path(path).parent_path().string();
}

/// Flushes the names in each folder that still stands (a folder that is gone holds no name to
/// keep), so that what was created, deleted, restored or renamed there is on the disk before the
/// next step counts on it. False after a logged warning.
bool flushFolders(const std::set<std::string>& folders)
{
    bool flushed = true;
    for (const std::string& folder : folders) {
        if (!folder.empty() && typeAt(folder) == fs::file_type::directory) {
            flushed = file_system::flushFolder(folder) && flushed;
        }
    }
    return flushed;
}

/// Whether both names lead to one file, as the file's volume and index tell.
bool sameFile(const std::string& left, const std::string& right)
{
    const auto identity = [](const std::string& path) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
        const oslayer::Handle file = oslayer::createFile(
            path, oslayer::FILE_READ_ATTRIBUTES,
            oslayer::FILE_SHARE_READ | oslayer::FILE_SHARE_WRITE | oslayer::FILE_SHARE_DELETE, oslayer::OPEN_EXISTING,
            oslayer::FILE_FLAG_OPEN_REPARSE_POINT);
        if (file == oslayer::INVALID_HANDLE_VALUE) {
            return std::nullopt;
        }
        oslayer::FileInformation information;
        const bool known = oslayer::getFileInformationByHandle(file, &information);
        oslayer::closeHandle(file);
        if (!known) {
            return std::nullopt;
        }
        return std::pair{information.volumeSerialNumber, information.fileIndex};
    };
    const auto first = identity(left);
    return first && first == identity(right);
}

/// Whether a file (a folder never is) carries the read-only attribute.
bool isReadOnly(const std::string& path)
{
    const std::uint32_t attributes = oslayer::getFileAttributes(path);
    return attributes != oslayer::INVALID_FILE_ATTRIBUTES && (attributes & oslayer::FILE_ATTRIBUTE_READONLY) != 0 &&
           (attributes & oslayer::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

/// Sets or clears the read-only attribute, the other attributes kept; false with the last error.
bool setReadOnly(const std::string& path, bool readOnly)
{
    const std::uint32_t attributes = oslayer::getFileAttributes(path);
    if (attributes == oslayer::INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    const std::uint32_t wanted = readOnly ? attributes | oslayer::FILE_ATTRIBUTE_READONLY
                                          : attributes & ~oslayer::FILE_ATTRIBUTE_READONLY;
    return wanted == attributes || oslayer::setFileAttributes(path, wanted);
}

/// Sets the attribute an undo gives back; a failure is no reason to keep the undo from finishing.
void restoreReadOnly(const std::string& path)
{
    if (!setReadOnly(path, true)) {
        holvex::logging::logWarning("Could not make '{}' read-only again. {}", path, lastErrorText());
    }
}

/// Deletes a name the move made (an added file, the spare name of a kept copy): an attribute set on
/// the file since does not keep it. A read-only file loses the attribute first, also under its
/// other names. A program holding the file is waited for (SharingRetry.h).
bool deleteMoveFile(const std::string& path)
{
    if (retryWhileShared(path, [&] { return oslayer::deleteFile(path); })) {
        return true;
    }
    if (oslayer::getLastError() != oslayer::ERROR_ACCESS_DENIED || !isReadOnly(path)) {
        return false;
    }
    return setReadOnly(path, false) && retryWhileShared(path, [&] { return oslayer::deleteFile(path); });
}

/// Moves the file over the target in one step. Across volumes it is copied, and then written
/// through: the folder flush before the commit covers names, not the data of a copy. A program
/// holding either file is waited for (SharingRetry.h).
bool moveOver(const std::string& from, const std::string& to)
{
    return retryWhileShared(
        from,
        [&] {
            if (oslayer::moveFileEx(from, to, oslayer::MOVEFILE_REPLACE_EXISTING)) {
                return true;
            }
            return oslayer::getLastError() == oslayer::ERROR_NOT_SAME_DEVICE &&
                   oslayer::moveFileEx(from, to,
                                       oslayer::MOVEFILE_REPLACE_EXISTING | oslayer::MOVEFILE_COPY_ALLOWED |
                                           oslayer::MOVEFILE_WRITE_THROUGH);
        },
        to);
}

/// The installed file that a move replaces, opened for deletion and sharing everything while the
/// replacement is made: no other program can open it then in a way that refuses deletion, so that
/// nothing takes hold of it (or of its kept copy, the same file) between the copy and the
/// replacement. A program that holds it already is waited for (SharingRetry.h).
class Reservation {
public:
    Reservation() = default;
    ~Reservation() { release(); }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

    /// False, with the layer's last error, when the file stays held.
    bool reserve(const std::string& path)
    {
        release();
        return retryWhileShared(path, [&] {
            handle_ = oslayer::createFile(path, oslayer::DELETE,
                                          oslayer::FILE_SHARE_READ | oslayer::FILE_SHARE_WRITE | oslayer::FILE_SHARE_DELETE,
                                          oslayer::OPEN_EXISTING, oslayer::FILE_FLAG_OPEN_REPARSE_POINT);
            return handle_ != oslayer::INVALID_HANDLE_VALUE;
        });
    }

    void release()
    {
        if (handle_ != oslayer::INVALID_HANDLE_VALUE) {
            oslayer::closeHandle(handle_);
            handle_ = oslayer::INVALID_HANDLE_VALUE;
        }
    }

private:
    oslayer::Handle handle_ = oslayer::INVALID_HANDLE_VALUE;
};

} // namespace

std::string oldFileName(const std::string& path)
{
    return path + ".old";
}

bool renameFile(const std::string& from, const std::string& to)
{
    try {
        file_system::move(from, to);
        return true;
    } catch (const std::exception& error) {
        holvex::logging::logError("An exception has occurred while renaming '{}' to '{}'. Message: {}", from, to,
                                  exceptionText(error));
        return false;
    }
}

namespace {

/// The undo's steps, without the flush that ends them. A step that cannot be done (a file another
/// program holds for longer than a few seconds) is logged and passed, so that every other file is
/// restored; false when one was.
bool undoSteps(const std::vector<Replacement>& replacedFiles, const std::vector<std::string>& addedFiles,
               const std::vector<std::string>& createdFolders)
{
    bool whole = true;
    // What was added goes first: an added path that a later file replaced has no kept copy.
    for (auto path = addedFiles.rbegin(); path != addedFiles.rend(); ++path) {
        if (!somethingAt(*path)) {
            whole = !lookFailed(*path) && whole;
            continue;
        }
        if (typeAt(*path) == fs::file_type::directory) {
            // Never ours: the move adds files only.
            holvex::logging::logWarning("Leaving '{}' alone: a folder stands where the update added a file.", *path);
            continue;
        }
        holvex::logging::logInformation("Deleting updated: '{}'.", *path);
        if (!deleteMoveFile(*path) && oslayer::getLastError() != oslayer::ERROR_FILE_NOT_FOUND) {
            holvex::logging::logError("Could not delete '{}'. {}", *path, lastErrorText());
            whole = false;
            continue;
        }
        moveStepDone("added file removed");
    }
    for (auto replaced = replacedFiles.rbegin(); replaced != replacedFiles.rend(); ++replaced) {
        const std::string& old = replaced->backup;
        if (!somethingAt(old)) {
            if (lookFailed(old)) {
                whole = false;
                continue;
            }
            // Journaled, but the copy was never kept (or is back already): the installed file is
            // the previous version, with its attribute.
            if (replaced->readOnly && somethingAt(replaced->path)) {
                restoreReadOnly(replaced->path);
            }
            continue;
        }
        holvex::logging::logInformation("Restoring from before update: '{}'.", old);
        if (sameFile(old, replaced->path)) {
            // Both names still lead to the previous version: only the spare name goes. (A copy kept
            // by an earlier version of the move may still carry the read-only attribute.)
            const bool readOnly = replaced->readOnly || isReadOnly(old);
            if (!deleteMoveFile(old)) {
                holvex::logging::logError("Could not delete '{}'. {}", old, lastErrorText());
                whole = false;
                continue;
            }
            moveStepDone("spare name removed");
            if (readOnly) {
                restoreReadOnly(replaced->path);
            }
            continue;
        }
        // The file in its place is the update's: an attribute set on it since does not keep it.
        if ((somethingAt(replaced->path) && !setReadOnly(replaced->path, false)) || !moveOver(old, replaced->path)) {
            holvex::logging::logError("An exception has occurred while renaming '{}' to '{}'. Message: {}", old,
                                      replaced->path, lastErrorText());
            whole = false;
            continue;
        }
        moveStepDone("old copy restored");
        if (replaced->readOnly) {
            restoreReadOnly(replaced->path);
        }
    }
    for (auto folder = createdFolders.rbegin(); folder != createdFolders.rend(); ++folder) {
        const fs::file_type standing = typeAt(*folder);
        if (standing == fs::file_type::unknown) {
            holvex::logging::logError("Could not look at the folder '{}'.", *folder);
            whole = false;
            continue;
        }
        if (standing != fs::file_type::directory) {
            continue;
        }
        if (oslayer::pathIsDirectoryEmpty(*folder) == 0) {
            // Someone else's files went in meanwhile (or one of ours could not go): they stay, and
            // so does the folder.
            holvex::logging::logWarning("Leaving the folder '{}' that the update created: it is not empty.", *folder);
            continue;
        }
        if (!retryWhileShared(*folder, [&] { return oslayer::removeDirectory(*folder); })) {
            holvex::logging::logError("Could not remove the folder '{}'. {}", *folder, lastErrorText());
            whole = false;
            continue;
        }
        moveStepDone("created folder removed");
    }
    return whole;
}

} // namespace

bool undoMoveSteps(const std::vector<Replacement>& replacedFiles, const std::vector<std::string>& addedFiles,
                   const std::vector<std::string>& createdFolders)
{
    const bool whole = undoSteps(replacedFiles, addedFiles, createdFolders);
    // What was undone is put on the disk even when a step was left: the journal stays for that one.
    std::set<std::string> folders;
    for (const Replacement& replaced : replacedFiles) {
        folders.insert(parentOf(replaced.path));
        folders.insert(parentOf(replaced.backup));
    }
    for (const std::string& path : addedFiles) {
        folders.insert(parentOf(path));
    }
    for (const std::string& folder : createdFolders) {
        folders.insert(parentOf(folder));
    }
    return flushFolders(folders) && whole;
}

bool deleteOldCopies(const std::vector<Replacement>& replacedFiles, std::vector<std::string>& left)
{
    for (const Replacement& replaced : replacedFiles) {
        const std::string& old = replaced.backup;
        // The layer finds the copy whatever the case of its name and refuses a folder standing
        // there (which is not ours): only a failed deletion needs a look at what stands there.
        if (deleteMoveFile(old)) {
            moveStepDone("old copy deleted");
            holvex::logging::logInformation("Deleted '{}' after successful update.", old);
            continue;
        }
        if (holvex::file_system::isMissingEntry(oslayer::getLastError())) {
            continue;
        }
        holvex::logging::logWarning("Could not delete '{}' after successful update.", old);
        left.push_back(old);
    }
    std::set<std::string> folders;
    for (const Replacement& replaced : replacedFiles) {
        folders.insert(parentOf(replaced.backup));
    }
    return flushFolders(folders);
}

bool flushCleanedFolders(const UpdateRecord& record)
{
    std::set<std::string> folders;
    for (const RecordedComponent& component : record) {
        std::string installFolder = comparablePath(fs::path(component.installPath).lexically_normal().string());
        while (installFolder.size() > 1 && installFolder.back() == '/') {
            installFolder.pop_back();
        }
        for (const std::string& file : component.previousFiles) {
            // The file's folder and those above it, up to the install folder, that a removal changed.
            for (fs::path folder = fs::path(file).lexically_normal().parent_path();
                 !folder.empty() && folder != folder.parent_path(); folder = folder.parent_path()) {
                const std::string comparable = comparablePath(folder.string());
                const bool inside = comparable.size() > installFolder.size() &&
                                    comparable.compare(0, installFolder.size(), installFolder) == 0 &&
                                    comparable[installFolder.size()] == '/';
                if (comparable != installFolder && !inside) {
                    break;
                }
                folders.insert(folder.string());
                if (!inside) {
                    break;
                }
            }
        }
    }
    return flushFolders(folders);
}

ComponentMover::ComponentMover(const holvex::updater_shared::IUpdaterConfiguration& configuration,
                               std::shared_ptr<holvex::updater_shared::UpdatableComponent> component)
    : configuration_(configuration), component_(std::move(component)),
      downloadFolder_(file_system::appendPath(configuration_.downloadFolder(), component_->id)),
      journal_(component_->installPath, component_->id)
{
}

ComponentMoverResult ComponentMover::moveComponent(const Files& files)
{
    holvex::logging::logInformation("Moving files of the component: '{}'.", component_->id);
    if (journal_.exists()) {
        // An earlier move is unresolved: its journal must never be mixed with this one's.
        holvex::logging::logError("The move journal '{}' of an earlier move is still there.", journal_.path());
        holvex::logging::logWarning("Updater failed moving files for component '{}'.", component_->id);
        return ComponentMoverResult::MoveFailed;
    }
    // One open for the move's records; closed before the commit, which opens the journal again.
    const std::shared_ptr<void> keptJournal = journal_.keepOpen();
    componentPaths_.clear();
    for (const std::shared_ptr<UpdatableFile>& file : component_->files) {
        componentPaths_.insert(comparablePath(file_system::appendPath(component_->installPath, file->path)));
    }
    for (const auto& link : component_->symlinks) {
        componentPaths_.insert(comparablePath(file_system::appendPath(component_->installPath, link->path)));
    }
    if (!checkTargets(files)) {
        holvex::logging::logWarning("Updater failed moving files for component '{}'.", component_->id);
        return ComponentMoverResult::MoveFailed;
    }
    const ComponentMoverResult result = moveFiles(files);
    if (result != ComponentMoverResult::Success) {
        holvex::logging::logWarning("Updater failed moving files for component '{}'.", component_->id);
        undo();
        return result;
    }
    if (!createSymlinks(component_->symlinks)) {
        holvex::logging::logWarning("Updater failed creating symbolic links for component '{}'.", component_->id);
        undo();
        return ComponentMoverResult::SymlinkFailed;
    }
    holvex::logging::logInformation("Moving files complete for component '{}', total {} files moved", component_->id,
                                    files.size());
    return ComponentMoverResult::Success;
}

ComponentMoverResult ComponentMover::moveFiles(const Files& files)
{
    for (const std::shared_ptr<UpdatableFile>& file : files) {
        const std::string target = file_system::appendPath(component_->installPath, file->path);
        try {
            holvex::logging::logChannelDebug("FileIntegrity", "currentlyUpdatedFile: {}", target);
            const ComponentMoverResult result = moveFile(*file, target);
            if (result != ComponentMoverResult::Success) {
                return result;
            }
            bytesMoved_ += file->size;
            emit bytesUpdated(bytesMoved_);
        } catch (const Poco::Exception& exception) {
            if (dynamic_cast<const Poco::FileAccessDeniedException*>(&exception) != nullptr) {
                holvex::logging::logError("Access denied exception during moving files: {}, {}",
                                          exception.className(), exception.message());
            } else {
                holvex::logging::logError("Exception during moving files: {} ({})", exception.className(),
                                          exception.message());
            }
            reportFileManipulation(FileManipulationType::FailedMovingFiles, target, file->path, exception.className(),
                                   exception.message());
            return ComponentMoverResult::MoveFailed;
        }
    }

    // The downloaded copies are all in place: what is left of the folder is of no further use, and
    // failing to delete it does not fail the update.
    const std::string folder = componentDownloadFolder();
    if (file_system::directoryExists(folder)) {
        try {
            file_system::deleteDirectory(folder, false);
        } catch (const holvex::error_handling::TracedError& error) {
            holvex::logging::logError("File Exception when trying to remove directory: {}", folder);
            reportFileManipulation(FileManipulationType::FailedRemovingFiles, folder, folder,
                                   "holvex::error_handling::TracedError", error.message());
        } catch (const std::exception& error) {
            holvex::logging::logError("Exception when trying to remove directory: {}", folder);
            reportFileManipulation(FileManipulationType::FailedRemovingFiles, folder, folder, "std::exception",
                                   exceptionText(error));
        }
    }
    return ComponentMoverResult::Success;
}

ComponentMoverResult ComponentMover::moveFile(const UpdatableFile& file, const std::string& installed)
{
    const std::string source = file_system::appendPath(componentDownloadFolder(), file.path);
    // Windows finds an installed file whatever the case of its name: that file is the one replaced
    // (the name as spelt, when it stands).
    fs::file_type standing = typeAt(installed);
    std::string target = installed;
    if (standing == fs::file_type::not_found) {
        target = oslayer::existingCaseOf(installed);
        standing = target == installed ? standing : typeAt(target);
    }
    holvex::logging::logInformation("Moving '{}' to '{}'.", source, target);
    if (!holvex::updater_shared::isContainedRelativePath(file.path)) {
        holvex::logging::logError("Could not move file '{}' to '{}'. {}", source, target,
                                  "The file path leaves the component's folder.");
        return ComponentMoverResult::MoveFailed;
    }
    if (standing != fs::file_type::not_found && standing != fs::file_type::regular) {
        // A folder (or a link, a pipe...) is not ours to replace: whatever it holds stays.
        holvex::logging::logError("Could not move file '{}' to '{}'. {}", source, target,
                                  "Something other than a file stands in its place; it is left alone.");
        return ComponentMoverResult::MoveFailed;
    }

    const std::string folder = parentOf(target);
    try {
        // A file standing at the target has its folders.
        if (standing == fs::file_type::not_found) {
            createFolders(folder);
        }
    } catch (const holvex::error_handling::TracedError& error) {
        // The folder itself, or the journal record announcing it, could not be written.
        holvex::logging::logError("Could not create directory {}: {} ({})", folder, "TracedError", error.message());
        return ComponentMoverResult::MoveFailed;
    }

    try {
        // Checked before the installed file is touched: a bad download changes nothing.
        if (!verifyDownloaded(source, file.sha256)) {
            holvex::logging::logError("File '{}' failed verification.", source);
            if (!file_system::deleteFileOrDirectory(source)) {
                holvex::logging::logError("Failed to delete the file that failed to verify: '{}'.", source);
            }
            return ComponentMoverResult::VerificationFailed;
        }
        holvex::logging::logInformation("File '{}' passed verification.", source);
        return placeFile(source, target, standing != fs::file_type::not_found) ? ComponentMoverResult::Success
                                                                                : ComponentMoverResult::MoveFailed;
    } catch (const std::exception& error) {
        holvex::logging::logError("Could not move file '{}' to '{}'. {}", source, target, exceptionText(error));
        return ComponentMoverResult::MoveFailed;
    }
}

void ComponentMover::createFolders(const std::string& folder)
{
    std::vector<std::string> missing;
    for (std::string current = folder; comparablePath(current) != comparablePath(component_->installPath) &&
                                       !current.empty() && !somethingAt(current);
         current = parentOf(current)) {
        missing.push_back(current);
    }
    for (auto created = missing.rbegin(); created != missing.rend(); ++created) {
        journal_.appendCreatedFolder(*created);
        createdFolders_.push_back(*created);
        moveStepDone("folder creation journaled");
        if (!oslayer::createDirectory(*created)) {
            throw holvex::error_handling::TracedError(lastErrorText());
        }
        touchedFolders_.insert(parentOf(*created));
        moveStepDone("folder created");
    }
}

std::string ComponentMover::backupNameFor(const std::string& target) const
{
    // The layer finds a name whatever its case.
    const auto free = [&](const std::string& name) {
        return componentPaths_.count(comparablePath(name)) == 0 && !somethingAt(name);
    };
    std::string name = oldFileName(target);
    // Something at the ".old" name is not ours (a copy of ours is journaled and cleared): it stays.
    for (unsigned number = 1; !free(name); ++number) {
        name = fmt::format("{}.{}.old", target, number);
    }
    return name;
}

bool ComponentMover::keepInstalledFile(const Replacement& replacement)
{
    const std::string& target = replacement.path;
    const std::string& backup = replacement.backup;
    // Windows refuses to replace a read-only file (users and tools set the attribute): it goes
    // before the second name is made, so that neither name carries it; an undo sets it again.
    if (replacement.readOnly) {
        if (!setReadOnly(target, false)) {
            holvex::logging::logError("Could not clear the read-only attribute of '{}'. {}", target, lastErrorText());
            return false;
        }
        moveStepDone("read-only attribute cleared");
    }
    // The installed file keeps a second name, so that its own name never stands empty; where the
    // volume has no hard links, it moves to the backup name instead.
    if (oslayer::createHardLink(backup, target) ||
        retryWhileShared(target, [&] { return oslayer::moveFileEx(target, backup, 0); }, backup)) {
        return true;
    }
    holvex::logging::logError("An exception has occurred while renaming '{}' to '{}'. Message: {}", target, backup,
                              lastErrorText());
    return false;
}

bool ComponentMover::placeFile(const std::string& source, const std::string& target, bool targetStands)
{
    const std::string key = comparablePath(target);
    // Held from before its copy is kept until it is replaced (see Reservation).
    Reservation reservation;
    if (placed_.count(key) == 0) {
        if (!targetStands) {
            journal_.appendAdded(target);
            addedFiles_.push_back(target);
            moveStepDone("addition journaled");
        } else {
            // A file that another program keeps holding cannot be replaced: the move stops before
            // anything of it changed. (Any other failure to reserve it is left to the steps below
            // to report.)
            if (!reservation.reserve(target) && lastErrorIsSharingViolation()) {
                holvex::logging::logError("Could not move file '{}' to '{}'. {}", source, target, lastErrorText());
                return false;
            }
            const Replacement replacement{target, backupNameFor(target), isReadOnly(target)};
            journal_.appendReplaced(replacement);
            replacedFiles_.push_back(replacement);
            moveStepDone("replacement journaled");
            if (!keepInstalledFile(replacement)) {
                return false;
            }
            moveStepDone("installed file kept");
        }
        placed_.insert(key);
    }
    if (!moveOver(source, target)) {
        holvex::logging::logError("An exception has occurred while renaming '{}' to '{}'. Message: {}", source,
                                  target, lastErrorText());
        return false;
    }
    reservation.release();
    touchedFolders_.insert(parentOf(target));
    // The component's download folder goes once its files are moved out; the folder holding it
    // keeps the names that tell what is left of the download.
    touchedFolders_.insert(configuration_.downloadFolder());
    moveStepDone("file placed");
    return true;
}

bool ComponentMover::createSymlinks(
    const std::vector<std::shared_ptr<holvex::updater_shared::UpdatableSymlink>>& links)
{
    for (const auto& link : links) {
        const std::string linkPath = file_system::appendPath(component_->installPath, link->path);
        try {
            if (!holvex::updater_shared::isContainedRelativePath(link->path)) {
                throw holvex::error_handling::TracedError(
                    fmt::format("The link path '{}' leaves the component's folder.", link->path));
            }
            if (somethingAt(linkPath) && placed_.count(comparablePath(linkPath)) == 0) {
                if (typeAt(linkPath) == fs::file_type::directory) {
                    throw holvex::error_handling::TracedError(
                        fmt::format("A folder stands at the link path '{}'; it is left alone.", linkPath));
                }
                const Replacement replacement{linkPath, backupNameFor(linkPath)};
                journal_.appendReplaced(replacement);
                replacedFiles_.push_back(replacement);
                placed_.insert(comparablePath(linkPath));
                if (!renameFile(linkPath, replacement.backup)) {
                    return false;
                }
            }
            file_system::CreateSymlink(linkPath, link->target);
        } catch (const std::exception& error) {
            // Links cannot be created here (see CreateSymlink): the component fails with the reason
            // and is undone like any other failed move.
            holvex::logging::logError("{}", exceptionText(error));
            return false;
        }
    }
    return true;
}

bool ComponentMover::undo()
{
    if (replacedFiles_.empty() && addedFiles_.empty() && createdFolders_.empty()) {
        holvex::logging::logInformation("Nothing to undo for component: '{}'.", component_->id);
        return removeJournal();
    }
    holvex::logging::logInformation("Undoing update of component: '{}'.", component_->id);
    if (!undoMoveSteps(replacedFiles_, addedFiles_, createdFolders_)) {
        // The journal stays: the next Rollback run tries again.
        return false;
    }
    holvex::logging::logInformation("Finished undoing update of component: '{}'.", component_->id);
    replacedFiles_.clear();
    addedFiles_.clear();
    createdFolders_.clear();
    placed_.clear();
    return removeJournal();
}

bool ComponentMover::flushTouchedFolders() const
{
    return flushFolders(touchedFolders_);
}

AppendOutcome ComponentMover::commit(const UpdateRecord& record) const
{
    return journal_.appendCommit(record);
}

bool ComponentMover::deleteOldFiles(std::vector<std::string>& left)
{
    return deleteOldCopies(replacedFiles_, left);
}

bool ComponentMover::removeJournal() const
{
    return journal_.remove();
}

} // namespace orv::updater_components
