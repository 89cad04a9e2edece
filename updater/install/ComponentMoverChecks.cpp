// What the mover checks before it changes anything: which downloaded files are to be moved, and
// whether every target is one this run may write, and whether a downloaded copy is the one announced
// (ComponentMover.h).

#include "updater/install/ComponentMover.h"

#include "foundation/files/Path.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "updater/install/LinkPolicy.h"
#include "updater/shared/ComponentChecks.h"
#include "updater/shared/FileHashing.h"
#include "updater/shared/UpdaterProblemReports.h"

#include <filesystem>
#include <unordered_set>

namespace orv::updater_components {

using holvex::updater_shared::exceptionText;
using holvex::updater_shared::FileIntegrityState;
using holvex::updater_shared::UpdatableFile;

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

std::string ComponentMover::refusedLink(const Files& files) const
{
    if (linksAreFollowed()) {
        return {};
    }
    // The install and download folders themselves and every folder above them, then the folders
    // below them on the way to each file.
    for (const std::string& folder : {component_->installPath, componentDownloadFolder()}) {
        if (std::string link = linkOnPath(folder); !link.empty()) {
            return link;
        }
    }
    // Within this one look, a folder on the way to many files is looked at once.
    std::unordered_set<std::string> noLinks;
    for (const std::shared_ptr<UpdatableFile>& file : files) {
        if (!holvex::updater_shared::isContainedRelativePath(file->path)) {
            continue;
        }
        for (const std::string& folder : {component_->installPath, componentDownloadFolder()}) {
            if (std::string link = holvex::updater_shared::linkOnTheWay(folder, file->path, &noLinks); !link.empty()) {
                return link;
            }
        }
    }
    return {};
}

bool ComponentMover::checkTargets(const Files& files) const
{
    for (const std::shared_ptr<UpdatableFile>& file : files) {
        if (!holvex::updater_shared::isContainedRelativePath(file->path)) {
            holvex::logging::logError("Could not move file '{}' to '{}'. {}",
                                      holvex::file_system::appendPath(componentDownloadFolder(), file->path),
                                      holvex::file_system::appendPath(component_->installPath, file->path),
                                      "The file path leaves the component's folder.");
            return false;
        }
    }
    if (const std::string link = refusedLink(files); !link.empty()) {
        // Whatever it leads to is not the install (or the download) as this elevated run may
        // change it: nothing is written through it or taken from it.
        holvex::logging::logError("Could not move the files of the component '{}'. '{}' on its way is a symbolic "
                                  "link or junction; it is left alone.",
                                  component_->id, link);
        return false;
    }
    return true;
}

bool ComponentMover::verifyDownloaded(const std::string& source, const std::string& sha256)
{
    // A link in the download folder would put whatever it leads to into the install: the hasher's
    // own open refuses it, as it refuses anything else that is no regular file, so only a failed
    // open needs a look at what stands there.
    try {
        return holvex::fundamentals::verifyFile(source, sha256, holvex::fundamentals::neverRaisedAbortSignal(),
                                                holvex::fundamentals::HashingFunction::Sha256,
                                                holvex::fundamentals::LinkAtPath::Refused);
    } catch (const std::exception&) {
        std::error_code error;
        if (std::filesystem::symlink_status(source, error).type() != std::filesystem::file_type::regular) {
            throw holvex::error_handling::TracedError("The downloaded file is no regular file.");
        }
        throw;
    }
}

} // namespace orv::updater_components
