#include "foundation/files/FileOperations.h"

#include "foundation/windows/FileAttributes.h"
#include "foundation/files/Path.h"
#include "foundation/time/ScopeTimer.h"
#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "oslayer/files/FileAttributes.h"
#include "oslayer/files/FileCreation.h"
#include "oslayer/files/Files.h"
#include "oslayer/WinError.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>

#include <QDir>
#include <QDirIterator>
#include <QFileDevice>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <exception>
#include <filesystem>
#include <optional>
#include <ios>
#include <vector>

namespace holvex::file_system {
namespace {

constexpr std::uint8_t randomLetterCount = 8;
constexpr std::size_t longestTemporaryPath = 260;

QString q(const std::string& text) { return QString::fromStdString(text); }

/// Removes a file or link the way Windows does (a read-only file is refused). On failure, the
/// error number and text that a file object reports for a failed removal.
bool removeEntry(const std::string& path, int& errorNumber, std::string& errorText)
{
    if (oslayer::deleteFile(path)) {
        return true;
    }
    errorNumber = QFileDevice::RemoveError;
    errorText = oslayer::errorMessage(oslayer::getLastError());
    return false;
}

bool removeEntry(const std::string& path)
{
    int number = 0;
    std::string text;
    return removeEntry(path, number, text);
}

/// Clears the read-only attribute and lends the owner write permission (through the layer, as
/// every change of a file), as a last resort of a removal; failures only mean the removal will fail
/// again.
void forceWritable(const std::string& path)
{
    const std::uint32_t attributes = oslayer::getFileAttributes(path);
    if (attributes != oslayer::INVALID_FILE_ATTRIBUTES && (attributes & oslayer::FILE_ATTRIBUTE_READONLY) != 0) {
        oslayer::setFileAttributes(path, attributes & ~oslayer::FILE_ATTRIBUTE_READONLY);
    }
    unsigned permissions = 0;
    if (attributes != oslayer::INVALID_FILE_ATTRIBUTES && (attributes & oslayer::FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
        oslayer::getHostPermissions(path, &permissions)) {
        constexpr unsigned ownerWrite = 0200;
        oslayer::setHostPermissions(path, permissions | ownerWrite);
    }
}

/// Removes a folder with everything in it, keeping on after failures and answering whether all
/// went. Links inside are removed as links; a link given as the folder is removed itself.
bool removeRecursively(const std::string& path)
{
    const QFileInfo top(q(path));
    if (top.isSymLink()) {
        return removeEntry(path) || (forceWritable(path), removeEntry(path));
    }
    if (!top.isDir()) {
        return true; // nothing of that name to remove as a folder
    }
    bool removedAll = true;
    std::vector<std::string> entries;
    QDirIterator it(q(path), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        entries.push_back(it.next().toStdString());
    }
    for (const std::string& entry : entries) {
        const QFileInfo info(q(entry));
        if (info.isDir() && !info.isSymLink()) {
            removedAll = removeRecursively(entry) && removedAll;
        } else if (!removeEntry(entry)) {
            forceWritable(entry);
            removedAll = removeEntry(entry) && removedAll;
        }
    }
    if (!oslayer::removeDirectory(path)) {
        forceWritable(path);
        removedAll = oslayer::removeDirectory(path) && removedAll;
    }
    return removedAll;
}

/// Removes a symbolic link found inside a tree that is being deleted: the link goes, what it
/// points to stays.
void deleteSymlink(const std::string& path)
{
    logging::logChannelInformation(fileSystemChannel, "Removing the symbolic link '{}'.", path);
    int number = 0;
    std::string text;
    if (removeEntry(path, number, text)) {
        return;
    }
    forceWritable(path);
    if (!removeEntry(path, number, text)) {
        throw FileError(path, fmt::format("Failed to delete file '{}' (code {}): {}", path, number, text));
    }
}

/// What stands at a path that is no folder: "a file", "a symbolic link" or "a special file";
/// null when nothing does.
const char* nonDirectoryKind(const std::string& path)
{
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (error || !std::filesystem::exists(status)) {
        return nullptr;
    }
    if (std::filesystem::is_symlink(status)) {
        return "a symbolic link";
    }
    return std::filesystem::is_regular_file(status) ? "a file" : "a special file";
}

bool sameFolderText(const std::string& left, const std::string& right)
{
    return left.size() == right.size() && fundamentals::toLower(left) == fundamentals::toLower(right);
}

void removeByMoving(const std::string& object, const std::string& targetFolder)
{
    logging::logChannelInformation(fileSystemChannel, "Attempting to remove object '{}' by moving it to '{}' and then deleting.",
                                   object, targetFolder);
    if (sameFolderText(directoryFromPath(object), targetFolder)) {
        logging::logChannelInformation(fileSystemChannel, "Attempting to delete object '{}'.", object);
        if (!removeRecursively(object)) {
            throw DirectoryError(object, "Could not remove '" + object + "'.");
        }
        return;
    }
    const std::string newName = fileNameFromPath(object) + fundamentals::randomCharacters(randomLetterCount);
    const std::string destination = appendPath(targetFolder, newName);
    setHidden(object, true);
    move(object, destination);
    const bool removed = QFileInfo(q(destination)).isDir() ? removeRecursively(destination) : removeEntry(destination);
    if (!removed) {
        throw DirectoryError(destination, "Could not remove '" + destination + "'.");
    }
}

void removeTree(const std::string& current, const std::string& top)
{
    try {
        const std::string targetFolder = directoryFromPath(top);
        // The entries are taken first: they leave the folder while it is being worked on.
        std::vector<std::string> entries;
        QDirIterator it(q(current), QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            entries.push_back(it.next().toStdString());
        }
        for (const std::string& entry : entries) {
            if (isSymLink(entry)) {
                deleteSymlink(entry);
                continue;
            }
            makeWritable(entry);
            if (QFileInfo(q(entry)).isDir()) {
                removeTree(entry, top);
            } else {
                removeByMoving(entry, targetFolder);
            }
        }
        makeWritable(current);
        removeByMoving(current, targetFolder);
    } catch (const std::exception& error) {
        throw DirectoryError(current,
                             fmt::format("Could not remove {} '{}'.", QFileInfo(q(current)).isDir() ? "directory" : "file",
                                         current),
                             error);
    }
}

std::string temporaryPathFor(const std::string& source)
{
    const std::size_t room = 259u - source.size(); // unsigned: a longer source wraps to a large value
    const auto count = room >= randomLetterCount ? randomLetterCount : static_cast<std::uint8_t>(room);
    std::string temporary = source + "-" + fundamentals::randomCharacters(count);
    if (temporary.size() > longestTemporaryPath) {
        throw FileError(source, "Cannot generate the new path as it would be too long.");
    }
    return temporary;
}

/// The folder text of a parent path: without its trailing separator, except for the root.
std::string folderText(const Poco::Path& folder)
{
    std::string text = folder.toString();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

} // namespace

bool fileExists(const std::string& path)
{
    if (path.empty()) {
        logging::logWarning("Empty path passed to fileExists function");
        return false;
    }
    QString local = q(path);
    // A path from the root has no scheme: only other texts may be file URLs.
    if (path.front() != '/') {
        const QUrl url(local, QUrl::TolerantMode);
        if (url.scheme() == QLatin1String("file")) {
            local = url.toLocalFile();
        }
    }
    // One status of the path answers both: a path that is not there is no file.
    return QFileInfo(local).isFile();
}

bool directoryExists(const std::string& path)
{
    if (path.empty()) {
        logging::logWarning("Empty path passed to directoryExists function");
        return false;
    }
    return QFileInfo(q(path)).isDir();
}

bool isMissingEntry(std::uint32_t error) noexcept
{
    return error == oslayer::ERROR_FILE_NOT_FOUND || error == oslayer::ERROR_PATH_NOT_FOUND;
}

bool pathExists(const std::string& path)
{
    if (path.empty()) {
        logging::logWarning("Empty path passed");
        return false;
    }
    return oslayer::getFileAttributes(path) != oslayer::INVALID_FILE_ATTRIBUTES;
}

bool isDirectoryEmpty(const std::string& path)
{
    if (!directoryExists(path)) {
        return true;
    }
    return oslayer::pathIsDirectoryEmpty(path) == 1;
}

bool isSymLink(const std::string& path)
{
    // The layer marks a link as a reparse point, found by the same search as every other look.
    const std::uint32_t attributes = oslayer::getFileAttributes(path);
    return attributes != oslayer::INVALID_FILE_ATTRIBUTES && (attributes & oslayer::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool CreateDirectoryForFile(const std::string& filePath)
{
    if (filePath.empty()) {
        logging::logWarning("Empty path passed to CreateDirectoryForFile function");
        return false;
    }
    Poco::Path parentPath(filePath);
    parentPath.makeParent();
    // A file name without a folder lies in the current folder.
    const std::string parent = parentPath.toString().empty() ? std::string(".") : folderText(parentPath);
    if (pathExists(parent)) {
        if (Poco::File(parent).isDirectory()) {
            return true;
        }
        logging::logWarning("Supplied directory path, {}, is in fact a file.", filePath);
        // Through the layer, which refuses a link on the way where the process asks it to.
        if (!oslayer::deleteFile(parent)) {
            const oslayer::ErrorCode error = oslayer::getLastError();
            logging::logError("Could not create directory for file {}: Error removing file: {} ({})", filePath,
                              oslayer::errorMessage(error), error);
            return false;
        }
    }
    if (!createFolders(parent)) {
        const oslayer::ErrorCode error = oslayer::getLastError();
        logging::logError("Could not create directory for file {}: Error creating directory: {} ({})", filePath,
                          oslayer::errorMessage(error), error);
        return false;
    }
    return true;
}

bool createFolders(const std::string& folder, std::vector<std::string>* made)
{
    std::string path = folder;
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) {
        path.pop_back();
    }
    // The missing folders, the innermost first.
    std::vector<std::string> missing;
    for (std::filesystem::path current(path); !current.empty(); current = current.parent_path()) {
        const std::uint32_t attributes = oslayer::getFileAttributes(current.string());
        if (attributes != oslayer::INVALID_FILE_ATTRIBUTES) {
            if ((attributes & oslayer::FILE_ATTRIBUTE_DIRECTORY) == 0) {
                oslayer::setLastError(oslayer::ERROR_ALREADY_EXISTS);
                return false;
            }
            break;
        }
        missing.push_back(current.string());
        if (current == current.parent_path()) {
            break;
        }
    }
    for (auto created = missing.rbegin(); created != missing.rend(); ++created) {
        // Another process may make the same folder meanwhile.
        if (oslayer::createDirectory(*created)) {
            if (made != nullptr) {
                made->push_back(*created);
            }
        } else if (oslayer::getLastError() != oslayer::ERROR_ALREADY_EXISTS || !directoryExists(*created)) {
            return false;
        }
    }
    oslayer::setLastError(oslayer::ERROR_SUCCESS);
    return true;
}

void createEmptyFile(const std::string& filePath)
{
    if (!CreateDirectoryForFile(filePath)) {
        throw DirectoryError(filePath, "Failed to create directory for the file.");
    }
    try {
        Poco::File file(filePath);
        if (file.exists()) {
            // A folder of that name is never replaced by the file, empty or not.
            if (file.isDirectory()) {
                throw FileError(filePath, "Failed to create the file.The file exists.");
            }
            if (file.getSize() == 0) {
                logging::logInformation("Attempting to create file {} which already exists with proper size; skipping",
                                        filePath);
                return;
            }
            logging::logInformation("Attempting to create file '{}' which already existed with wrong size. Will "
                                    "remove the existing file first.",
                                    filePath);
            file.remove();
        }
        if (!file.createFile()) {
            throw FileError(filePath, std::string("Failed to create the file.") +
                                          (file.exists() ? "The file exists." : "The file does not exist."));
        }
        Poco::FileStream stream(filePath, std::ios::out | std::ios::binary);
        stream.close();
        if (stream.fail()) {
            throw FileError(filePath, "Failed to resize the file. Possibly, out of disk space.");
        }
    } catch (const Poco::Exception& exception) {
        throw FileError(filePath, "Failed creating new file.", exception);
    }
    logging::logChannelInformation(fileSystemChannel, "Created new file '{}' with size {} bytes.", filePath, 0);
}

bool WriteToFile(const std::string& filePath, const std::string& content)
{
    return WriteToFile(filePath, std::string_view(content));
}

bool WriteToFile(const std::string& filePath, std::string_view content)
{
    if (filePath.empty()) {
        logging::logWarning("Empty path passed to WriteToFile function");
        return false;
    }
    if (!fileExists(filePath)) {
        createEmptyFile(filePath);
    }
    try {
        // An existing file is opened for writing, not replaced: Windows refuses that for a
        // read-only file, but not for a hidden one (unlike the replacing open of the JSON writer).
        if (oslayer::checkOpenForWriting(filePath) == oslayer::ERROR_ACCESS_DENIED) {
            throw Poco::FileAccessDeniedException(filePath);
        }
        // Truncated on opening: a shorter content must not leave the old content's tail behind.
        Poco::FileStream stream(filePath, std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary);
        stream.seekp(0);
        stream.write(content.data(), static_cast<std::streamsize>(content.size()));
        stream.flush();
        const bool written = stream.good();
        stream.close();
        if (!written || stream.fail()) {
            logging::logError("Could not write to file '{}'", filePath);
            return false;
        }
    } catch (const Poco::FileException& exception) {
        logging::logError(exception, "Could not write to file '{}'", filePath);
        return false;
    }
    return true;
}

void deleteFile(const std::string& path)
{
    if (path.empty()) {
        throw FileError(path, "Empty path passed.");
    }
    if (!QDir::isAbsolutePath(q(path))) {
        throw FileError(path, "Path is not absolute.");
    }
    const std::string folder = QFileInfo(q(path)).absolutePath().toStdString();
    if (!pathExists(path)) {
        logging::logChannelInformation(fileSystemChannel, "File {} does not exist. Treat as successful delete.", path);
        return;
    }
    int number = 0;
    std::string text;
    if (!removeEntry(path, number, text)) {
        if (!isWritable(folder)) {
            makeWritable(folder);
        }
        if (!isSymLink(path) && !isWritable(path)) {
            makeWritable(path);
        }
        if (!removeEntry(path, number, text)) {
            throw FileError(path, fmt::format("Failed to delete file '{}' (code {}): {}", path, number, text));
        }
    }
    logging::logChannelInformation(fileSystemChannel, "Deleted file: {}", path);
}

void deleteDirectory(const std::string& path, bool mustBeEmpty)
{
    const fundamentals::ScopeTimer timer("deleteDirectory (" + path + ") timer");
    if (path.empty()) {
        throw DirectoryError(path, "Empty path passed.");
    }
    if (!QDir::isAbsolutePath(q(path))) {
        throw DirectoryError(path, "Path is not absolute.");
    }
    if (!QDir(q(path)).exists()) {
        if (const char* what = nonDirectoryKind(path)) {
            throw DirectoryError(path, fmt::format("The path is {}, not a directory.", what));
        }
        logging::logChannelInformation(fileSystemChannel, "Directory '{}' does not exist. Treating as successful delete.", path);
        return;
    }
    // A link to a folder is removed as a link: walking it would empty the folder it points to.
    if (isSymLink(path)) {
        deleteSymlink(path);
        logging::logInformation("The directory '{}' was deleted {}.", path,
                                mustBeEmpty ? "(it was empty)" : "recursively");
        return;
    }
    if (mustBeEmpty && !isDirectoryEmpty(path)) {
        throw DirectoryError(path, "Directory is not empty.");
    }
    if (!isWritable(path)) {
        logging::logChannelInformation(fileSystemChannel, "Making the directory '{}' writable prior to deletion.", path);
        makeWritable(path);
    }
    removeTree(path, path);
    logging::logInformation("The directory '{}' was deleted {}.", path, mustBeEmpty ? "(it was empty)" : "recursively");
}

bool deleteFileOrDirectory(const std::string& path)
{
    if (!pathExists(path)) {
        logging::logChannelInformation(
            fileSystemChannel, "Attempted to delete a non-existent file or directory. Acting as if delete was successful: {}", path);
        return true;
    }
    try {
        const QFileInfo info(q(path));
        if (!info.isDir() || info.isSymLink()) {
            deleteFile(path);
        } else {
            deleteDirectory(path, isDirectoryEmpty(path));
        }
    } catch (const std::exception& error) {
        logging::logError("Could not remove '{}'. Error: {}", path, error.what());
        return false;
    }
    return true;
}

namespace {

/// Where the entry that a path names lies, with links and "." and ".." resolved on the way to it
/// but not in its own name: a link given as the path is the link, which is what a delete removes.
std::optional<std::filesystem::path> entryLocation(std::string text)
{
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    const std::filesystem::path path(text);
    std::error_code error;
    if (path.filename() == "." || path.filename() == "..") {
        const auto resolved = std::filesystem::weakly_canonical(path, error);
        return error ? std::nullopt : std::optional<std::filesystem::path>(resolved);
    }
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const auto folder = std::filesystem::weakly_canonical(parent, error);
    return error ? std::nullopt : std::optional<std::filesystem::path>(folder / path.filename());
}

/// Whether the container is the contained entry itself or a folder that it lies in: deleting the
/// container would delete the contained entry.
bool holdsPath(const std::string& container, const std::string& contained)
{
    const auto outer = entryLocation(container);
    const auto inner = entryLocation(contained);
    if (!outer || !inner) {
        return false;
    }
    auto part = inner->begin();
    for (const auto& component : *outer) {
        if (component.empty()) {
            continue; // the root's trailing separator
        }
        while (part != inner->end() && part->empty()) {
            ++part;
        }
        if (part == inner->end() || *part != component) {
            return false;
        }
        ++part;
    }
    return true;
}

/// The move; `linkRetried` is set on the retry after an existing link target was deleted, so a
/// target that still blocks the move (a name that differs in case only, on a host that tells case)
/// ends in an error instead of endless retries.
void moveImpl(const std::string& source, const std::string& target, bool linkRetried)
{
    if (source == target) {
        return;
    }
    if (source.size() == target.size() && fundamentals::toLower(source) == fundamentals::toLower(target)) {
        const std::string temporary = temporaryPathFor(source);
        logging::logInformation("Detected file/directory move on case insensitive platform with the same name. Will "
                                "first rename the old path to '{}', before renaming to the new path.",
                                temporary);
        moveImpl(source, temporary, false);
        moveImpl(temporary, target, false);
        return;
    }
    // Nothing is deleted or created for a move that cannot happen: a missing source fails as the
    // move itself would, and a target that holds the source is left to the move to refuse.
    if (oslayer::getFileAttributes(source) == oslayer::INVALID_FILE_ATTRIBUTES) {
        throw FileError(source, "Could not move to " + target + "; Error code: " + std::to_string(oslayer::getLastError()));
    }
    const bool targetHoldsSource = holdsPath(target, source);
    if (!targetHoldsSource) {
        if (pathExists(target) && !deleteFileOrDirectory(target)) {
            throw FileError(target, "Failed to remove the file or directory.");
        }
        if (!CreateDirectoryForFile(target)) {
            throw DirectoryError(target, "Failed to create the directories.");
        }
    }
    logging::logInformation("Moving '{}' to '{}'.", source, target);
    if (oslayer::moveFile(source, target)) {
        return;
    }
    const oslayer::ErrorCode error = oslayer::getLastError();
    if (!linkRetried && !targetHoldsSource &&
        (error == oslayer::ERROR_ALREADY_EXISTS || error == oslayer::ERROR_FILE_EXISTS) &&
        fundamentals::endsWith(target, ".lnk")) {
        try {
            deleteFile(target);
            moveImpl(source, target, true);
        } catch (const std::exception& retryError) {
            throw FileError(source,
                            "Could not move Windows link file to " + target + "; Error code: " + std::to_string(error),
                            retryError);
        }
        return;
    }
    throw FileError(source, "Could not move to " + target + "; Error code: " + std::to_string(error));
}

} // namespace

void move(const std::string& source, const std::string& target)
{
    moveImpl(source, target, false);
}

std::uint64_t GetFreeSpace(const std::string& path)
{
    try {
        Poco::Path current(path);
        current.makeAbsolute();
        if (Poco::File(current).exists() && Poco::File(current).isFile()) {
            current.makeParent();
        }
        while (!Poco::File(current).exists()) {
            const Poco::Path parent = current.parent();
            if (parent.toString() == current.toString()) {
                logging::logError("No more parent directories for path {} (reached {}), and it still isn't valid; "
                                  "aborting.",
                                  path, current.toString());
                return 0;
            }
            current = parent;
        }
        // Windows asks for the drive ("C:"); this host's volumes are found from any folder on them.
        const std::string volume = current.getDevice().empty() ? current.toString() : current.getDevice() + ":";
        std::uint64_t freeToCaller = 0;
        if (!oslayer::getDiskFreeSpaceEx(volume, &freeToCaller, nullptr, nullptr)) {
            logging::logError("Could not check free space on path {}, last error {}.", path, oslayer::getLastError());
            return 0;
        }
        return freeToCaller;
    } catch (const Poco::Exception& exception) {
        logging::logError(exception, "GetFreeSpace failed for path {}.", path);
        return 0;
    }
}

} // namespace holvex::file_system
