#include "updater/app/ComponentMover.h"

#include "foundation/FileOperations.h"
#include "foundation/Path.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "updater/app/ComponentChecks.h"
#include "updater/app/FileHashing.h"
#include "updater/app/MoveSteps.h"
#include "updater/app/UpdaterProblemReports.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <algorithm>
#include <filesystem>
#include <unordered_set>

namespace orv::updater_components {

using holvex::updater_shared::exceptionText;
using holvex::updater_shared::FileIntegrityState;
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

bool somethingAt(const std::string& path)
{
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

fs::file_type typeAt(const std::string& path)
{
    std::error_code error;
    const fs::file_type type = fs::symlink_status(path, error).type();
    return error && type != fs::file_type::not_found ? fs::file_type::unknown : type;
}

/// Replaces `to` by `from` in one step; across file systems it falls back to a copying move.
void renameOver(const std::string& from, const std::string& to)
{
    std::error_code error;
    fs::rename(from, to, error);
    if (error == std::errc::cross_device_link) {
        file_system::move(from, to);
    } else if (error) {
        throw fs::filesystem_error("rename", from, to, error);
    }
}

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

bool undoMoveSteps(const std::vector<std::string>& replacedFiles, const std::vector<std::string>& addedFiles)
{
    // What was added goes first: an added path that a later file replaced has no ".old" copy.
    for (auto path = addedFiles.rbegin(); path != addedFiles.rend(); ++path) {
        if (!somethingAt(*path)) {
            continue;
        }
        if (typeAt(*path) == fs::file_type::directory) {
            // Never ours: the move adds files only.
            holvex::logging::logWarning("Leaving '{}' alone: a folder stands where the update added a file.", *path);
            continue;
        }
        holvex::logging::logInformation("Deleting updated: '{}'.", *path);
        std::error_code error;
        if (!fs::remove(*path, error) && error) {
            holvex::logging::logError("Could not delete '{}'. {}", *path, error.message());
            return false;
        }
        moveStepDone("added file removed");
    }
    for (auto path = replacedFiles.rbegin(); path != replacedFiles.rend(); ++path) {
        const std::string old = oldFileName(*path);
        if (!somethingAt(old)) {
            // Journaled, but the copy was never kept (or is back already): the installed file is
            // the previous version.
            continue;
        }
        holvex::logging::logInformation("Restoring from before update: '{}'.", old);
        std::error_code error;
        if (fs::equivalent(old, *path, error)) {
            // Both names still lead to the previous version: only the spare name goes.
            if (!fs::remove(old, error) && error) {
                holvex::logging::logError("Could not delete '{}'. {}", old, error.message());
                return false;
            }
            moveStepDone("spare name removed");
            continue;
        }
        try {
            renameOver(old, *path);
        } catch (const std::exception& exception) {
            holvex::logging::logError("An exception has occurred while renaming '{}' to '{}'. Message: {}", old, *path,
                                      exceptionText(exception));
            return false;
        }
        moveStepDone("old copy restored");
    }
    return true;
}

bool deleteOldCopies(const std::vector<std::string>& replacedFiles)
{
    bool deletedAll = true;
    for (const std::string& path : replacedFiles) {
        const std::string old = oldFileName(path);
        if (!somethingAt(old)) {
            continue;
        }
        std::error_code error;
        if (typeAt(old) != fs::file_type::directory && fs::remove(old, error)) {
            moveStepDone("old copy deleted");
            holvex::logging::logInformation("Deleted '{}' after successful update.", old);
        } else {
            holvex::logging::logWarning("Could not delete '{}' after successful update.", old);
            deletedAll = false;
        }
    }
    return deletedAll;
}

ComponentMover::ComponentMover(const holvex::updater_shared::IUpdaterConfiguration& configuration,
                               std::shared_ptr<holvex::updater_shared::UpdatableComponent> component)
    : configuration_(configuration), component_(std::move(component)),
      journal_(component_->installPath, component_->id)
{
}

std::string ComponentMover::componentDownloadFolder() const
{
    return file_system::appendPath(configuration_.downloadFolder(), component_->id);
}

bool ComponentMover::collectDownloadedFiles()
{
    component_->downloadedFiles.clear();
    for (const std::shared_ptr<UpdatableFile>& file : component_->files) {
        try {
            file->checkFileIntegrity(component_->installPath, componentDownloadFolder());
        } catch (const std::exception& error) {
            holvex::logging::logError("ComponentMover could not check file '{}' for component '{}'. {}", file->path,
                                      component_->id, exceptionText(error));
            return false;
        }
        if (file->integrityState == FileIntegrityState::NeedsDownload) {
            holvex::logging::logError(
                "ComponentMover found that file '{}' for component '{}' needs to be downloaded. Aborting.", file->path,
                component_->id);
            return false;
        }
        if (file->integrityState == FileIntegrityState::Downloaded) {
            component_->downloadedFiles.push_back(file);
        }
    }
    return true;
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
            const ComponentMoverResult result = moveFile(*file);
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

ComponentMoverResult ComponentMover::moveFile(const UpdatableFile& file)
{
    const std::string source = file_system::appendPath(componentDownloadFolder(), file.path);
    const std::string target = file_system::appendPath(component_->installPath, file.path);
    holvex::logging::logInformation("Moving '{}' to '{}'.", source, target);
    if (!holvex::updater_shared::isContainedRelativePath(file.path)) {
        holvex::logging::logError("Could not move file '{}' to '{}'. {}", source, target,
                                  "The file path leaves the component's folder.");
        return ComponentMoverResult::MoveFailed;
    }
    const fs::file_type standing = typeAt(target);
    if (standing != fs::file_type::not_found && standing != fs::file_type::regular) {
        // A folder (or a link, a pipe...) is not ours to replace: whatever it holds stays.
        holvex::logging::logError("Could not move file '{}' to '{}'. {}", source, target,
                                  "Something other than a file stands in its place; it is left alone.");
        return ComponentMoverResult::MoveFailed;
    }

    const std::string folder = fs::path(target).parent_path().string();
    try {
        if (!file_system::directoryExists(folder)) {
            Poco::File(folder).createDirectories();
        }
    } catch (const Poco::Exception& exception) {
        holvex::logging::logError("Could not create directory {}: {} ({})", folder, exception.className(),
                                  exception.message());
        return ComponentMoverResult::MoveFailed;
    }

    try {
        // A link in the download folder would put whatever it points to into the install.
        if (typeAt(source) != fs::file_type::regular) {
            throw holvex::error_handling::TracedError("The downloaded file is no regular file.");
        }
        // Checked before the installed file is touched: a bad download changes nothing.
        if (!holvex::fundamentals::verifyFile(source, file.sha256, holvex::fundamentals::neverRaisedAbortSignal(),
                                              holvex::fundamentals::HashingFunction::Sha256)) {
            holvex::logging::logError("File '{}' failed verification.", source);
            if (!file_system::deleteFileOrDirectory(source)) {
                holvex::logging::logError("Failed to delete the file that failed to verify: '{}'.", source);
            }
            return ComponentMoverResult::VerificationFailed;
        }
        holvex::logging::logInformation("File '{}' passed verification.", source);
        return placeFile(source, target) ? ComponentMoverResult::Success : ComponentMoverResult::MoveFailed;
    } catch (const std::exception& error) {
        holvex::logging::logError("Could not move file '{}' to '{}'. {}", source, target, exceptionText(error));
        return ComponentMoverResult::MoveFailed;
    }
}

bool ComponentMover::placeFile(const std::string& source, const std::string& target)
{
    if (placed_.count(target) == 0) {
        const std::string old = oldFileName(target);
        if (!somethingAt(target)) {
            journal_.appendAdded(target);
            addedFiles_.push_back(target);
            moveStepDone("addition journaled");
        } else {
            // A ".old" copy left by an earlier update is no backup of this one: undo relies on a
            // ".old" copy existing only after its file was journaled.
            if (somethingAt(old)) {
                if (typeAt(old) == fs::file_type::directory || !file_system::deleteFileOrDirectory(old)) {
                    holvex::logging::logError("Could not move file '{}' to '{}'. {}", source, target,
                                              fmt::format("'{}' is in the way and is left alone.", old));
                    return false;
                }
            }
            journal_.appendReplaced(target);
            replacedFiles_.push_back(target);
            moveStepDone("replacement journaled");
            // The installed file keeps a second name, so that its own name never stands empty.
            std::error_code error;
            fs::create_hard_link(target, old, error);
            if (error && !renameFile(target, old)) {
                return false;
            }
            moveStepDone("installed file kept");
        }
        placed_.insert(target);
    }
    renameOver(source, target);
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
            if (somethingAt(linkPath) && placed_.count(linkPath) == 0) {
                if (typeAt(linkPath) == fs::file_type::directory) {
                    throw holvex::error_handling::TracedError(
                        fmt::format("A folder stands at the link path '{}'; it is left alone.", linkPath));
                }
                journal_.appendReplaced(linkPath);
                replacedFiles_.push_back(linkPath);
                placed_.insert(linkPath);
                if (!renameFile(linkPath, oldFileName(linkPath))) {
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
    if (replacedFiles_.empty() && addedFiles_.empty()) {
        holvex::logging::logInformation("Nothing to undo for component: '{}'.", component_->id);
        return removeJournal();
    }
    holvex::logging::logInformation("Undoing update of component: '{}'.", component_->id);
    if (!undoMoveSteps(replacedFiles_, addedFiles_)) {
        // The journal stays: the next Rollback run tries again.
        return false;
    }
    holvex::logging::logInformation("Finished undoing update of component: '{}'.", component_->id);
    replacedFiles_.clear();
    addedFiles_.clear();
    placed_.clear();
    return removeJournal();
}

void ComponentMover::commit(const UpdateRecord& record) const
{
    journal_.appendCommit(record);
}

bool ComponentMover::deleteOldFiles()
{
    return deleteOldCopies(replacedFiles_);
}

bool ComponentMover::removeJournal() const
{
    return journal_.remove();
}

} // namespace orv::updater_components
