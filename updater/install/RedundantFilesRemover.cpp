#include "updater/install/RedundantFilesRemover.h"

#include "foundation/files/FileOperations.h"
#include "foundation/files/Path.h"
#include "foundation/StringUtils.h"
#include "installation/LauncherFolders.h"
#include "logging/LogTemplate.h"
#include "oslayer/files/FileAttributes.h"
#include "oslayer/files/Files.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/WinError.h"
#include "updater/install/LinkPolicy.h"
#include "updater/install/CrashPointObserver.h"
#include "updater/install/SharingRetry.h"
#include "updater/shared/ComponentChecks.h"

#include <algorithm>
#include <filesystem>

namespace orv::updater_components {

namespace fs = std::filesystem;
using holvex::updater_shared::comparablePath;
using holvex::updater_shared::liesBelow;

namespace {

/// The uninstaller's files in the folder ("unins", digits, a dot and anything), the folder itself
/// taken literally.
std::regex uninstallerPattern(const std::string& folder)
{
    std::string literal;
    for (const char character : folder) {
        if (std::string_view(R"(\^$.|?*+()[]{})").find(character) != std::string_view::npos) {
            literal += '\\';
        }
        literal += character;
    }
    return std::regex(literal + R"([\\/]+unins[0-9]+\..*)", std::regex::ECMAScript | std::regex::icase);
}

/// Whether the path lies inside the folder (not the folder itself) as written, ".." resolved as text
/// and letter case ignored as the layer ignores it: the folder the command line spells in another
/// case than the lists is the folder the layer finds.
bool liesInsideAsWritten(const std::string& path, const std::string& folder)
{
    return !path.empty() && liesBelow(path, folder);
}

/// Whether, where links are not followed, one stands at some level of the way to the file as
/// written, the install folder and those above it included (LinkPolicy.h).
bool behindARefusedLink(const std::string& path)
{
    return !linksAreFollowed() && !linkOnPath(fs::path(path).parent_path().string()).empty();
}

void skip(const std::string& path, const char* reason, std::vector<std::string>& passedOver)
{
    holvex::logging::logDebug("Skipping '{}'. Reason: {}.", path, reason);
    passedOver.push_back(path);
}

/// The files whose kept copy the name may be: "<file>" of "<file>.old", and of "<file>.<n>.old"
/// also "<file>" before the number; none for a name that does not end in ".old".
std::vector<std::string> keptCopyOriginals(const std::string& comparable)
{
    const std::string suffix = ".old";
    if (!holvex::fundamentals::endsWith(comparable, suffix) || comparable.size() == suffix.size()) {
        return {};
    }
    std::vector<std::string> originals{comparable.substr(0, comparable.size() - suffix.size())};
    const std::string& first = originals.front();
    const std::size_t dot = first.find_last_of("./");
    if (dot != std::string::npos && first[dot] == '.' && dot + 1 < first.size() &&
        first.find_first_not_of("0123456789", dot + 1) == std::string::npos) {
        originals.push_back(first.substr(0, dot));
    }
    return originals;
}

} // namespace

bool pendingDeletionCounts(const PendingDeletion& entry, const std::string& folder,
                           const std::unordered_set<std::string>& componentPaths)
{
    if (folder.empty() || !liesBelow(entry.path, folder)) {
        return false;
    }
    if (entry.dropped) {
        return true;
    }
    const std::vector<std::string> originals = keptCopyOriginals(comparablePath(entry.path));
    return std::any_of(originals.begin(), originals.end(),
                       [&](const std::string& original) { return componentPaths.count(original) != 0; });
}

void RedundantFilesRemover::removeEmptiedFolders(const std::string& deletedFile) const
{
    // Only folders that the deleted file left empty go, up to (not including) the install folder
    // that holds it: an empty folder the deletion did not empty was someone's choice.
    fs::path folder = fs::path(deletedFile).parent_path();
    // A linked folder is the user's (a folder moved to another drive): it stays, emptied or not.
    while (holvex::file_system::directoryExists(folder.string()) && !holvex::file_system::isSymLink(folder.string()) &&
           holvex::file_system::isDirectoryEmpty(folder.string()) &&
           std::any_of(components_.begin(), components_.end(), [&](const RemovalScope& component) {
               return liesInsideFolder(folder.string(), component.installPath);
           })) {
        try {
            holvex::file_system::deleteDirectory(folder.string(), true);
        } catch (const std::exception& error) {
            holvex::logging::logWarning("Could not delete the emptied folder '{}'. {}", folder.string(), error.what());
            return;
        }
        holvex::logging::logInformation("Deleted the emptied folder '{}'.", folder.string());
        folder = folder.parent_path();
    }
}

RedundantFilesRemover::RedundantFilesRemover(std::vector<RemovalScope> components, std::vector<std::string> oldFiles,
                                             std::vector<std::string> oldSymlinks,
                                             const holvex::fundamentals::Optional<std::string>& installFolder,
                                             const std::vector<std::string>& kept)
    : components_(std::move(components)), oldFiles_(std::move(oldFiles)), oldSymlinks_(std::move(oldSymlinks))
{
    for (const std::string& path : kept) {
        blackList_.insert(comparablePath(path));
    }
    std::string program;
    if (oslayer::getModuleFileName(program) != 0) {
        ownFiles_.insert(comparablePath(program));
    }
    for (const RemovalScope& component : components_) {
        ownFiles_.insert(comparablePath(holvex::file_system::appendPath(component.installPath, "ORVupdater.exe")));
    }
    configFolder_ = orv::launcher::configDirectory().toStdString();
    if (installFolder && !installFolder->empty()) {
        uninstallerFiles_ = uninstallerPattern(comparablePath(*installFolder));
    }
    for (const std::string& path : oldFiles_) {
        whiteList_.insert(comparablePath(path));
    }
}

bool RedundantFilesRemover::neverDeleted(const std::string& comparable) const
{
    return ownFiles_.count(comparable) != 0 || liesBelow(comparable, configFolder_);
}

bool liesInsideFolder(const std::string& path, const std::string& folder)
{
    return liesInsideAsWritten(path, folder) && !behindARefusedLink(path);
}

std::vector<std::string> RedundantFilesRemover::cleanUp()
{
    std::vector<std::string> left;
    passedOver_.clear();
    holvex::logging::logInformation("Cleaning up redundant files...");
    if (oldFiles_.empty() && oldSymlinks_.empty()) {
        holvex::logging::logInformation("No old files or symlinks to remove, aborting RedundantFilesRemover.");
        return left;
    }
    const bool changed = std::any_of(components_.begin(), components_.end(),
                                     [](const RemovalScope& component) { return component.changed; });
    if (!changed) {
        holvex::logging::logInformation("No changes to components, aborting RedundantFilesRemover.");
        return left;
    }
    // Deleting on a list that does not hold what the new version needs would widen the deletion.
    if (blackList_.empty()) {
        holvex::logging::logError("There are no files to keep; no file is deleted.");
        return left;
    }
    for (const RemovalScope& component : components_) {
        for (const std::string& file : component.files) {
            if (blackList_.count(comparablePath(file)) == 0) {
                holvex::logging::logError("The files to keep do not name '{}' of the component '{}'; no file is "
                                          "deleted.",
                                          file, component.id);
                return left;
            }
        }
    }
    SharedSharingWait heldFiles;
    for (const std::string& path : oldFiles_) {
        // The layer's look, without case as its deletion finds the file: the host's own look would
        // take a file listed in another case for one that is gone, and forget it.
        const std::uint32_t attributes =
            path.empty() ? oslayer::INVALID_FILE_ATTRIBUTES : oslayer::getFileAttributes(path);
        if (attributes == oslayer::INVALID_FILE_ATTRIBUTES && !path.empty() &&
            !holvex::file_system::isMissingEntry(oslayer::getLastError())) {
            // A look that failed says nothing of the file: it stays listed for a later run.
            holvex::logging::logWarning("Could not look at '{}'. {}", path,
                                        oslayer::errorMessage(oslayer::getLastError()));
            left.push_back(path);
            continue;
        }
        if (attributes == oslayer::INVALID_FILE_ATTRIBUTES ||
            (attributes & (oslayer::FILE_ATTRIBUTE_DIRECTORY | oslayer::FILE_ATTRIBUTE_REPARSE_POINT)) ==
                oslayer::FILE_ATTRIBUTE_DIRECTORY) {
            skip(path, "file doesn't exist or is a directory", passedOver_);
            continue;
        }
        if ((attributes & oslayer::FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            skip(path, "file is a symbolic link", passedOver_);
            continue;
        }
        const bool inside = std::any_of(components_.begin(), components_.end(), [&](const RemovalScope& component) {
            return liesInsideAsWritten(path, component.installPath);
        });
        if (!inside) {
            skip(path, "file is outside the component's install folder", passedOver_);
            continue;
        }
        const std::string comparable = comparablePath(path);
        const bool uninstaller =
            uninstallerFiles_ && std::regex_match(comparable, *uninstallerFiles_);
        if (neverDeleted(comparable)) {
            skip(path, "file is the updater's own", passedOver_);
        } else if (uninstaller || blackList_.count(comparable) != 0) {
            skip(path, "file is blacklisted", passedOver_);
        } else if (whiteList_.count(comparable) != 0 && behindARefusedLink(path)) {
            // Not forgotten: a run with the user's own rights follows the link and deletes it.
            holvex::logging::logWarning("'{}' lies behind a symbolic link or junction, which an elevated update does "
                                        "not follow; it waits for a run with the user's own rights.",
                                        path);
            left.push_back(path);
        } else if (whiteList_.count(comparable) != 0) {
            holvex::logging::logInformation("Deleting file '{}'.", path);
            try {
                // Programs holding files are waited for once in the pass; a read-only file and
                // other failures are the file operations' to handle and word.
                if (!heldFiles.retry(path, [&] { return oslayer::deleteFile(path); })) {
                    if (lastErrorIsSharingViolation()) {
                        throw std::runtime_error(oslayer::errorMessage(oslayer::getLastError()));
                    }
                    holvex::file_system::deleteFile(path);
                }
                moveStepDone("redundant file deleted");
                removeEmptiedFolders(path);
            } catch (const holvex::error_handling::TracedError& error) {
                holvex::logging::logWarning("Could not delete file: '{}'. {}", path, error.message());
                left.push_back(path);
            } catch (const std::exception& error) {
                holvex::logging::logWarning("Could not delete file: '{}'. {}", path, error.what());
                left.push_back(path);
            }
        } else {
            holvex::logging::logDebug("File not white-listed: '{}'. Cannot delete.", path);
            passedOver_.push_back(path);
        }
    }
    return left;
}

} // namespace orv::updater_components
