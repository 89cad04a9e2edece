#include "updater/app/ComponentMover.h"

#include "foundation/FileOperations.h"
#include "foundation/Path.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "updater/app/ComponentChecks.h"
#include "updater/app/FileHashing.h"
#include "updater/app/RedundantFilesRemover.h"
#include "updater/app/UpdaterProblemReports.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <algorithm>
#include <filesystem>

namespace orv::updater_components {

using holvex::updater_shared::exceptionText;
using holvex::updater_shared::FileIntegrityState;
using holvex::updater_shared::FileManipulationType;
using holvex::updater_shared::UpdatableFile;
namespace file_system = holvex::file_system;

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
    return file_system::directoryExists(path) || file_system::isSymLink(path) || file_system::pathExists(path);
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
    if (!adoptJournal()) {
        return false;
    }
    // A move taken over cannot finish without every file: the install goes back to what it was.
    const auto giveUp = [this] {
        if (!replacedFiles_.empty()) {
            undo();
        }
        return false;
    };
    component_->downloadedFiles.clear();
    for (const std::shared_ptr<UpdatableFile>& file : component_->files) {
        try {
            file->checkFileIntegrity(component_->installPath, componentDownloadFolder());
        } catch (const std::exception& error) {
            holvex::logging::logError("ComponentMover could not check file '{}' for component '{}'. {}", file->path,
                                      component_->id, exceptionText(error));
            return giveUp();
        }
        if (file->integrityState == FileIntegrityState::NeedsDownload) {
            holvex::logging::logError(
                "ComponentMover found that file '{}' for component '{}' needs to be downloaded. Aborting.", file->path,
                component_->id);
            return giveUp();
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
    if (!adoptJournal()) {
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

    const std::string folder = std::filesystem::path(target).parent_path().string();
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
        if (somethingAt(target) && !replaceExisting(target)) {
            return ComponentMoverResult::MoveFailed;
        }
        // A link in the download folder would put whatever it points to into the install.
        if (file_system::isSymLink(source)) {
            throw holvex::error_handling::TracedError("The downloaded file is a symbolic link.");
        }
        if (holvex::fundamentals::verifyFile(source, file.sha256, holvex::fundamentals::neverRaisedAbortSignal(),
                                             holvex::fundamentals::HashingFunction::Sha256)) {
            holvex::logging::logInformation("File '{}' passed verification.", source);
            file_system::move(source, target);
            return ComponentMoverResult::Success;
        }
        holvex::logging::logError("File '{}' failed verification.", source);
        if (!file_system::deleteFileOrDirectory(source)) {
            holvex::logging::logError("Failed to delete the file that failed to verify: '{}'.", source);
        }
        return ComponentMoverResult::VerificationFailed;
    } catch (const std::exception& error) {
        holvex::logging::logError("Could not move file '{}' to '{}'. {}", source, target, exceptionText(error));
        return ComponentMoverResult::MoveFailed;
    }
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
            if (somethingAt(linkPath) && !replaceExisting(linkPath)) {
                return false;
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

bool ComponentMover::replaceExisting(const std::string& target)
{
    const std::string old = oldFileName(target);
    // Replaced once already in this move: what stands there is ours, and the ".old" copy is the
    // previous version's, which must stay.
    if (std::find(replacedFiles_.begin(), replacedFiles_.end(), target) != replacedFiles_.end()) {
        return file_system::deleteFileOrDirectory(target);
    }
    // A ".old" copy left by an earlier update is no backup of this one: the journal's rule that a
    // ".old" copy exists only after its rename depends on it being gone.
    if (somethingAt(old) && !file_system::deleteFileOrDirectory(old)) {
        return false;
    }
    std::vector<std::string> journaled = replacedFiles_;
    journaled.push_back(target);
    try {
        writeJournal(MovePhase::Moving, journaled);
    } catch (const std::exception& error) {
        holvex::logging::logError("{}", exceptionText(error));
        return false;
    }
    if (!renameFile(target, old)) {
        return false;
    }
    replacedFiles_.push_back(target);
    return true;
}

void ComponentMover::writeJournal(MovePhase phase, const std::vector<std::string>& files) const
{
    journal_.write({phase, files});
}

bool ComponentMover::adoptJournal()
{
    if (journalState_ != JournalState::Unchecked) {
        return journalState_ == JournalState::Taken;
    }
    journalState_ = JournalState::Taken;
    if (!journal_.exists()) {
        return true;
    }
    MoveJournalContent content;
    try {
        content = journal_.read();
    } catch (const std::exception& error) {
        // Without knowing which files were replaced nothing can be done safely: the journal stays
        // for whoever looks at the install.
        holvex::logging::logError("{}", exceptionText(error));
        journalState_ = JournalState::Unusable;
        return false;
    }
    holvex::logging::logInformation("Found an interrupted move of component '{}' in '{}'.", component_->id,
                                    journal_.path());
    // A path whose ".old" copy is missing was journaled but never renamed (or already restored):
    // what stands there is the previous version.
    for (const std::string& path : content.replacedFiles) {
        // The journal is a file in the install folder: it never leads the mover outside it.
        if (!liesInsideFolder(path, component_->installPath)) {
            holvex::logging::logWarning("Ignoring '{}' of the move journal: it is outside the install folder.", path);
            continue;
        }
        if (somethingAt(oldFileName(path)) &&
            std::find(replacedFiles_.begin(), replacedFiles_.end(), path) == replacedFiles_.end()) {
            replacedFiles_.push_back(path);
        }
    }
    if (content.phase == MovePhase::Committing) {
        commit();
    }
    return true;
}

bool ComponentMover::undo()
{
    if (replacedFiles_.empty()) {
        if (!adoptJournal()) {
            return false;
        }
    }
    if (replacedFiles_.empty()) {
        holvex::logging::logInformation("Nothing to undo for component: '{}'.", component_->id);
        journal_.remove();
        return true;
    }
    holvex::logging::logInformation("Undoing update of component: '{}'.", component_->id);
    for (const std::string& path : replacedFiles_) {
        holvex::logging::logInformation("Deleting updated: '{}'.", path);
        if (!file_system::deleteFileOrDirectory(path)) {
            return false;
        }
        const std::string old = oldFileName(path);
        if (somethingAt(old)) {
            holvex::logging::logInformation("Restoring from before update: '{}'.", old);
            if (!renameFile(old, path)) {
                return false;
            }
        }
    }
    holvex::logging::logInformation("Finished undoing update of component: '{}'.", component_->id);
    replacedFiles_.clear();
    journal_.remove();
    return true;
}

bool ComponentMover::finish(bool failed)
{
    if (failed) {
        return undo();
    }
    commit();
    return true;
}

void ComponentMover::commit()
{
    // Once one ".old" copy is gone the move can only go forward: the journal says so first.
    if (!replacedFiles_.empty()) {
        try {
            writeJournal(MovePhase::Committing, replacedFiles_);
        } catch (const std::exception& error) {
            holvex::logging::logWarning("{}", exceptionText(error));
        }
    }
    bool deletedAll = true;
    for (const std::string& path : replacedFiles_) {
        const std::string old = oldFileName(path);
        if (file_system::deleteFileOrDirectory(old)) {
            holvex::logging::logInformation("Deleted '{}' after successful update.", old);
        } else {
            holvex::logging::logWarning("Could not delete '{}' after successful update.", old);
            deletedAll = false;
        }
    }
    replacedFiles_.clear();
    // A journal kept has the next run try the remaining ".old" copies again.
    if (deletedAll) {
        journal_.remove();
    }
}

} // namespace orv::updater_components
