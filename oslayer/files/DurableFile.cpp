#include "oslayer/files/DurableFile.h"

#include "oslayer/security/AccessListsInternal.h"
#include "oslayer/files/DurableFileInternal.h"
#include "oslayer/files/FileAttributes.h"
#include "oslayer/files/FileHandles.h"
#include "oslayer/files/FileHandlesInternal.h"
#include "oslayer/files/FileNames.h"
#include "oslayer/files/Files.h"
#include "oslayer/files/RedirectionTrustInternal.h"
#include "oslayer/WinError.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include <sys/stat.h>

namespace oslayer {
namespace {

/// The host's permission bits of the existing file the path names (found without regard to case),
/// or nothing.
std::optional<unsigned> hostPermissionsOf(const std::string& path) noexcept
{
    try {
        struct stat info {};
        if (::stat(existingCaseOf(path).c_str(), &info) != 0) {
            return std::nullopt;
        }
        return static_cast<unsigned>(info.st_mode & 07777);
    } catch (...) {
        return std::nullopt;
    }
}

/// Writes every byte and flushes them.
bool writeAllAndFlush(Handle file, std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto chunk = static_cast<std::uint32_t>(
            std::min<std::size_t>(bytes.size(), std::numeric_limits<std::int32_t>::max()));
        std::uint32_t written = 0;
        if (!writeFile(file, bytes.data(), chunk, &written)) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return flushFileBuffers(file);
}

/// Whether `name` still leads to the held file. A temporary renamed into the file's place (by a move
/// that then failed in its folder flush, or by another writer) has given the name up, and a newer
/// writer may have made its own temporary there since; deletion goes by name, so it asks this first.
bool namesHeldFile(const std::string& name, Handle held)
{
    const ErrorCode error = getLastError();
    FileInformation heldInformation;
    FileInformation namedInformation;
    const Handle named = createFile(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    bool same = false;
    if (named != INVALID_HANDLE_VALUE) {
        same = getFileInformationByHandle(held, &heldInformation)
               && getFileInformationByHandle(named, &namedInformation)
               && heldInformation.volumeSerialNumber == namedInformation.volumeSerialNumber
               && heldInformation.fileIndex == namedInformation.fileIndex;
        closeHandle(named);
    }
    setLastError(error);
    return same;
}

/// Clears a temporary that a crash left, unless a writer holds it now (ERROR_SHARING_VIOLATION).
/// Held while it is deleted, so that no writer can take it meanwhile. True also when the name has
/// passed to another writer's temporary since, which the caller's own creation then meets.
bool clearLeftTemporary(const std::string& temporary)
{
    const Handle left = createFile(temporary, DELETE, FILE_SHARE_DELETE, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (left == INVALID_HANDLE_VALUE) {
        switch (getLastError()) {
        case ERROR_FILE_NOT_FOUND:
            return true;
        case ERROR_CANT_ACCESS_FILE:
            // A link (or a pipe) in its place, which nobody can hold: it goes.
            return deleteFile(temporary) || getLastError() == ERROR_FILE_NOT_FOUND;
        default:
            return false;
        }
    }
    // What was opened may be another writer's temporary that has since taken the file's place, its
    // name now a newer writer's temporary: only the file still under the name goes.
    if (!namesHeldFile(temporary, left)) {
        closeHandle(left);
        return true;
    }
    const bool deleted = deleteFile(temporary) || getLastError() == ERROR_FILE_NOT_FOUND;
    const ErrorCode error = getLastError();
    closeHandle(left);
    setLastError(error);
    return deleted;
}

/// The caller's last look before the move; false with ERROR_CANCELLED when it withdraws the write.
bool stillMeant(const std::function<bool()>& beforeMove)
{
    bool meant = true;
    if (beforeMove) {
        try {
            meant = beforeMove();
        } catch (...) {
            meant = false;
        }
    }
    return meant || failWith(ERROR_CANCELLED);
}

/// The move right after the caller's last look: the data is on the disk already, so nothing but the
/// rename comes between the look and the new name, whose folder is flushed after it.
bool moveAfterLook(const std::string& temporary, const std::string& path)
{
    if (!moveFileEx(temporary, path, MOVEFILE_REPLACE_EXISTING)) {
        return false;
    }
    const std::size_t slash = path.rfind('/');
    return flushFolder(slash == std::string::npos ? std::string(".") : path.substr(0, std::max<std::size_t>(slash, 1)));
}

} // namespace

std::string durableTemporaryOf(const std::string& path)
{
    return path + ".tmp";
}

bool writeFileDurably(const std::string& path, std::string_view bytes) noexcept
{
    return internals::writeFileDurably(path, bytes, std::nullopt);
}

bool writeFileDurably(const std::string& path, std::string_view bytes, const std::function<bool()>& beforeMove) noexcept
{
    return internals::writeFileDurably(path, bytes, std::nullopt, beforeMove);
}

bool flushFolder(const std::string& folder) noexcept
{
    const Handle handle =
        createFile(folder, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                   FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE) {
        const ErrorCode error = getLastError();
        return failWith(error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error);
    }
    FileInformation information;
    if (!getFileInformationByHandle(handle, &information) || (information.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        closeHandle(handle);
        return failWith(ERROR_DIRECTORY);
    }
    const bool flushed = flushFileBuffers(handle);
    const ErrorCode error = getLastError();
    closeHandle(handle);
    setLastError(error);
    return flushed;
}

namespace internals {

bool writeFileDurably(const std::string& path, std::string_view bytes, std::optional<unsigned> permissions,
                      const std::function<bool()>& beforeMove) noexcept
{
    try {
        const std::string temporary = durableTemporaryOf(path);
        if (!clearLeftTemporary(temporary)) {
            return false;
        }
        // The new file is as hidden or system as the one it replaces (and, on this host, as
        // readable), since it takes its place.
        std::uint32_t attributes = getFileAttributes(path);
        attributes = attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        if (!permissions) {
            permissions = hostPermissionsOf(path);
        }
        // Held from its creation until it has taken the file's place: another writer meets a
        // sharing violation and never takes it over half written. Sharing deletion lets the move
        // (and the clean-up of a failure) take it while it is held.
        const Handle file = createFileWithPermissions(temporary, GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_NEW,
                                                      attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes,
                                                      permissions);
        if (file == INVALID_HANDLE_VALUE) {
            // Another writer made it since: it holds the temporary.
            return failWith(getLastError() == ERROR_FILE_EXISTS ? ERROR_SHARING_VIOLATION : getLastError());
        }
        // It takes the security of the file it replaces, as a replaced file keeps its access list.
        const std::string existing = existingCaseOf(path);
        const int securityError =
            getFileAttributes(existing) == INVALID_FILE_ATTRIBUTES ? 0 : internals::copySecurity(existing, temporary);
        const bool secured = securityError == 0
                             || failWith(securityError == ELOOP && internals::redirectionTrustEnforced()
                                             ? ERROR_UNTRUSTED_MOUNT_POINT
                                             : fromErrno(securityError));
        const bool replaced = secured && writeAllAndFlush(file, bytes)
                              && (beforeMove ? stillMeant(beforeMove) && moveAfterLook(temporary, path)
                                             : moveFileEx(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
        const ErrorCode error = getLastError();
        if (!replaced && namesHeldFile(temporary, file)) {
            deleteFile(temporary);
        }
        closeHandle(file);
        return replaced || failWith(error);
    } catch (...) {
        return failWith(ERROR_NOT_ENOUGH_MEMORY);
    }
}

} // namespace internals
} // namespace oslayer
