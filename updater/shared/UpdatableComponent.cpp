/*
 * Decides for one file of a component whether it must be downloaded, is ready to move or is
 * already installed. checkFileIntegrity joins the file's relative path to both folders, tests each
 * copy against the MD5 digest and stores the result in integrityState. The state from the previous
 * check also controls logging, and the failure count carries over from check to check.
 */
#include "updater/shared/UpdatableComponent.h"

#include "foundation/files/FileOperations.h"
#include "foundation/files/Path.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "updater/shared/ComponentChecks.h"
#include "updater/shared/UnrecognisedConversion.h"

#include <fmt/format.h>

namespace holvex::updater_shared {

std::string toString(FileIntegrityState state)
{
    // Without a default label a compiler can warn about an enumerator left out; a number cast to
    // the type falls through to the throw.
    switch (state) {
    case FileIntegrityState::Unchecked: return "Unchecked";
    case FileIntegrityState::NeedsDownload: return "NeedsDownload";
    case FileIntegrityState::Downloaded: return "Downloaded";
    case FileIntegrityState::UpToDate: return "UpToDate";
    }
    throwUnrecognisedConversion("FileIntegrityState", static_cast<int>(state));
}

namespace {

void removeObsoleteCopy(const std::string& path, bool unreadable)
{
    // A copy that could not be read is not known to differ: a download that replaces it renames
    // over it, and a later check may read it whole.
    if (unreadable) {
        logging::logWarning("Leaving '{}' as it is: it could not be read.", logging::outsideText(path));
        return;
    }
    // A link at the path is removed like a file. When neither is there, as after a check that
    // found no download, nothing is logged or deleted.
    if (file_system::fileExists(path) || file_system::isSymLink(path)) {
        logging::logInformation("Removing obsolete file: {}", logging::outsideText(path));
        file_system::deleteFile(path);
    }
}

} // namespace

void UpdatableFile::checkFileIntegrity(const std::string& installFolder, const std::string& downloadFolder)
{
    if (!isContainedRelativePath(path)) {
        throw error_handling::TracedError(fmt::format("The file path '{}' leaves the component's folder.", path));
    }
    const std::string downloadedPath = file_system::appendPath(downloadFolder, path);
    const std::string installedPath = file_system::appendPath(installFolder, path);
    logging::logChannelDebug("FileIntegrity", "downloadedFilePath: {}, updatedFilePath: {}", downloadedPath,
                             installedPath);

    // An installed copy that differs is the normal case before an update, so its mismatch is
    // counted here and dropped, not added to the failed downloads.
    int ignoredCount = 0;
    // Outcomes for the installed copy are logged on the first check only; the state must be read
    // here, before it is overwritten below.
    const bool installedMatches =
        fileMatchesDigest(installedPath, hash, ignoredCount, integrityState == FileIntegrityState::Unchecked);
    bool downloadedUnreadable = false;
    // Tested even when the installed copy matches, because a stale download has to be found and
    // removed in that case too.
    const bool downloadedMatches =
        fileMatchesDigest(downloadedPath, hash, downloadFailureCount, true, &downloadedUnreadable);

    if (installedMatches) {
        integrityState = FileIntegrityState::UpToDate;
        if (!downloadedMatches) {
            removeObsoleteCopy(downloadedPath, downloadedUnreadable);
        }
    } else if (downloadedMatches) {
        integrityState = FileIntegrityState::Downloaded;
    } else {
        integrityState = FileIntegrityState::NeedsDownload;
        removeObsoleteCopy(downloadedPath, downloadedUnreadable);
    }
}

} // namespace holvex::updater_shared
