// Moving, replacing and copying files: a file takes its new name whole or not at all, and with
// write-through reaches the disk before the call returns.

#include "oslayer/files/Files.h"
#include "oslayer/files/FilesInternal.h"

#include "oslayer/security/AccessListsInternal.h"
#include "oslayer/files/DiskSync.h"
#include "oslayer/files/FileAttributes.h"
#include "oslayer/files/FileAttributesStore.h"
#include "oslayer/files/FileCreation.h"
#include "oslayer/files/FileNamesInternal.h"
#include "oslayer/files/FileSharing.h"
#include "oslayer/machine/FlushSeed.h"
#include "oslayer/files/RedirectionTrustInternal.h"
#include "oslayer/WinError.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oslayer {

using internals::equalWithoutCase;
using internals::failErrno;
using internals::joinPath;
using internals::splitPath;
using internals::succeed;
using internals::withoutTrailingSlashes;

namespace {

bool isReadOnly(const std::string& path)
{
    const std::uint32_t attributes = getFileAttributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

bool sameEntry(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool sameFolder(const std::string& left, const std::string& right)
{
    struct stat a {}, b {};
    return ::stat(left.c_str(), &a) == 0 && ::stat(right.c_str(), &b) == 0 && sameEntry(a, b);
}

bool isFolder(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

/// The data of a file, and then its folder, on the disk before a move of it returns.
int syncFileData(const std::string& path, int openDescriptor)
{
    if (flushesReturnAtOnce()) {
        return 0;
    }
    if (openDescriptor >= 0) {
        return internals::syncDescriptor(openDescriptor);
    }
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        // Not a file that can be opened (a link, or one the process may not read): the whole
        // volume then.
        const int folder = ::open(splitPath(path).first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) {
            return errno;
        }
        const int error = ::syncfs(folder) != 0 ? errno : 0;
        ::close(folder);
        return error;
    }
    const int error = internals::syncDescriptor(descriptor);
    ::close(descriptor);
    return error;
}

/// Syncs the folder's entries; false with the last error when that fails.
bool syncedFolder(const std::string& folder)
{
    if (const int error = internals::syncFolder(folder); error != 0) {
        return failWith(fromErrno(error));
    }
    return true;
}

/// Syncs the folders a move left and entered (once when they are one).
bool syncedFoldersOfMove(const std::string& from, const std::string& to)
{
    const std::string targetFolder = splitPath(to).first;
    const std::string sourceFolder = splitPath(from).first;
    return syncedFolder(targetFolder) && (sameFolder(sourceFolder, targetFolder) || syncedFolder(sourceFolder));
}

/// A name beside the path for a file being put together there.
std::string scratchNameBeside(const std::string& path)
{
    static std::atomic<unsigned> counter{0};
    return path + ".orv-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

/// Copies the content, mode, times and attributes of a file to a new file at `to`; 0 or an errno
/// value (nothing is left at `to` then).
int copyFileData(const std::string& from, const std::string& to, const struct stat& info, bool writeThrough)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        return errno;
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 07777);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        // An open may fail after it made the file (an on-access scanner refusing it): the name,
        // this copy's own, is given up unless it stood before.
        if (error != EEXIST) {
            ::unlink(to.c_str());
        }
        return error;
    }
    int error = 0;
    std::vector<char> buffer(1 << 16);
    while (error == 0) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            error = got < 0 ? errno : 0;
            break;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put < 0) {
                error = errno;
                break;
            }
            done += put;
        }
    }
    if (error == 0) {
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        ::futimens(out, times);
        ::fchmod(out, info.st_mode & 07777);
        if (writeThrough) {
            error = internals::syncDescriptor(out);
        }
    }
    ::close(in);
    if (::close(out) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(to.c_str());
        return error;
    }
    copyFileAttributes(from, to);
    return 0;
}

/// Puts a copy of the file or link `from` at `to` (replacing what stands there only when asked),
/// whole or not at all, then deletes `from`.
bool moveAcrossDevices(const std::string& from, const std::string& to, const struct stat& info, bool replace,
                       bool writeThrough)
{
    if (S_ISDIR(info.st_mode)) {
        return failWith(ERROR_NOT_SAME_DEVICE);
    }
    const std::string scratch = scratchNameBeside(to);
    if (S_ISLNK(info.st_mode)) {
        std::vector<char> target(4096);
        const ssize_t length = ::readlink(from.c_str(), target.data(), target.size() - 1);
        if (length < 0) {
            return failErrno(errno, from);
        }
        if (::symlink(std::string(target.data(), static_cast<std::size_t>(length)).c_str(), scratch.c_str()) != 0) {
            return failErrno(errno, to);
        }
    } else if (const int error = copyFileData(from, scratch, info, writeThrough); error != 0) {
        return failErrno(error, to);
    }
    // The copy takes the name in one step, so a reader never meets it half written.
    const int placed = replace ? ::rename(scratch.c_str(), to.c_str())
                               : ::renameat2(AT_FDCWD, scratch.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (placed != 0) {
        const int error = errno;
        ::unlink(scratch.c_str());
        return failWith(fromErrno(error));
    }
    // Written through: the copy's name is on the disk before the source goes, and then its going.
    if (writeThrough && !syncedFolder(splitPath(to).first)) {
        return false;
    }
    if (::unlink(from.c_str()) != 0) {
        // As MoveFileEx does when the source cannot be deleted after the copy (read-only media, a
        // folder that refuses deletion): the move succeeds, the copy stands, the source stays.
        return succeed();
    }
    if (writeThrough && !syncedFolder(splitPath(from).first)) {
        return false;
    }
    return succeed();
}

/// Whether an existing entry counts as a folder for a move or replacement (a link to a folder
/// does, as a directory junction would on Windows).
bool isFolderEntry(const std::string& path, const struct stat& entry)
{
    if (S_ISDIR(entry.st_mode)) {
        return true;
    }
    struct stat target {};
    return S_ISLNK(entry.st_mode) && ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
}

/// How a move changes the names: a new name, a case-only rename, another name of the same file
/// going, or an existing entry replaced.
enum class MoveKind { NewName, CaseOnlyRename, SameFile, Replace };

/// The move itself, once moveFileEx has checked the names (`source` is the lstat of `from`;
/// `lookedSource` and `lookedTarget` are the lstats of `from` and `to` when the searches looked at
/// those very names, for the delete claims).
bool moveEntry(const std::string& from, const std::string& to, const struct stat& source, MoveKind kind,
               std::uint32_t flags, const struct stat* lookedSource, const struct stat* lookedTarget)
{
    const bool writeThrough = (flags & MOVEFILE_WRITE_THROUGH) != 0;
    // Delete access to the source, and to a target that goes, is held until the move is done.
    internals::DeleteClaim sourceClaim;
    internals::DeleteClaim targetClaim;
    if (const ErrorCode error = sourceClaim.claim(from, lookedSource); error != ERROR_SUCCESS) {
        return failWith(error);
    }
    if (kind == MoveKind::Replace) {
        if (const ErrorCode error = targetClaim.claim(to, lookedTarget); error != ERROR_SUCCESS) {
            return failWith(error);
        }
    }
    if (writeThrough && S_ISREG(source.st_mode)) {
        // The data reaches the disk before the name that leads to it.
        if (const int error = syncFileData(from, sourceClaim.descriptor()); error != 0) {
            return failWith(fromErrno(error));
        }
    }

    int result = 0;
    switch (kind) {
    case MoveKind::SameFile:
        result = ::unlink(from.c_str());
        break;
    case MoveKind::CaseOnlyRename:
    case MoveKind::Replace:
        result = ::rename(from.c_str(), to.c_str());
        break;
    case MoveKind::NewName:
        result = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (result != 0 && errno == EINVAL) {
            // A file system without the no-replace flag: the target is checked once more right
            // before the plain rename.
            struct stat late {};
            if (::lstat(to.c_str(), &late) == 0) {
                return failWith(ERROR_ALREADY_EXISTS);
            }
            result = ::rename(from.c_str(), to.c_str());
        }
        break;
    }
    if (result != 0) {
        const int error = errno;
        if (error == EXDEV) {
            if ((flags & MOVEFILE_COPY_ALLOWED) == 0) {
                return failWith(ERROR_NOT_SAME_DEVICE);
            }
            return moveAcrossDevices(from, to, source, kind == MoveKind::Replace, writeThrough);
        }
        return failErrno(error, from);
    }
    if (writeThrough && !syncedFoldersOfMove(from, to)) {
        return false;
    }
    return succeed();
}

} // namespace

bool moveFile(const std::string& from, const std::string& to) noexcept
{
    return moveFileEx(from, to, MOVEFILE_COPY_ALLOWED);
}

bool moveFileEx(const std::string& fromAsGiven, const std::string& toAsGiven, std::uint32_t flags) noexcept
{
    try {
        if ((flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) != 0) {
            return failWith(ERROR_INVALID_PARAMETER);
        }
        const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
        // Each search's own look at the name it found serves the checks below.
        const internals::FoundEntry source = internals::findEntry(fromAsGiven);
        const internals::FoundEntry target = internals::findEntry(toAsGiven);
        const std::string& from = source.path;
        const std::string& resolvedTarget = target.path;
        const std::string targetFolder = splitPath(resolvedTarget).first;
        const std::string givenName = splitPath(toAsGiven).second;
        // The name the moved entry takes: in the folder as it exists, spelt as the caller asked.
        std::string to = joinPath(targetFolder, givenName);
        // Both names as the host's calls below get them (RedirectionTrustInternal.h).
        internals::TrustedPath trustedFrom;
        internals::TrustedPath trustedTo;
        const ErrorCode fromTrust = trustedFrom.open(from);
        const ErrorCode toTrust = toAsGiven.empty() ? ERROR_SUCCESS : trustedTo.open(to);
        if (fromTrust == ERROR_UNTRUSTED_MOUNT_POINT || toTrust == ERROR_UNTRUSTED_MOUNT_POINT) {
            return failWith(ERROR_UNTRUSTED_MOUNT_POINT);
        }
        if (source.error != 0) {
            return failWith(internals::notFoundErrorOf(source));
        }
        if (toAsGiven.empty()) {
            return failWith(ERROR_PATH_NOT_FOUND);
        }

        MoveKind kind = MoveKind::NewName;
        if (target.error == 0) {
            if (sameEntry(target.info, source.info)) {
                if (withoutTrailingSlashes(from) == withoutTrailingSlashes(to)) {
                    return succeed();
                }
                const std::string sourceName = splitPath(from).second;
                const bool inTheSameFolder = sameFolder(splitPath(from).first, targetFolder);
                if (inTheSameFolder && sourceName == givenName) {
                    // The source itself, spelt otherwise: an existing target, with nothing to replace.
                    return replace ? succeed() : failWith(ERROR_ALREADY_EXISTS);
                }
                // The same entry under a name that differs only in case is a case-only rename;
                // another name of the same file (a hard link) is a target like any other.
                kind = inTheSameFolder && equalWithoutCase(sourceName, givenName) ? MoveKind::CaseOnlyRename
                                                                                  : MoveKind::SameFile;
            } else {
                kind = MoveKind::Replace;
            }
            if (kind != MoveKind::CaseOnlyRename) {
                if (!replace) {
                    return failWith(ERROR_ALREADY_EXISTS);
                }
                if (isFolderEntry(resolvedTarget, target.info) || S_ISDIR(source.info.st_mode) ||
                    (internals::attributesOfFound(target) & FILE_ATTRIBUTE_READONLY) != 0) {
                    return failWith(ERROR_ACCESS_DENIED);
                }
                // An existing entry is replaced under its own name.
                if (to != resolvedTarget) {
                    to = resolvedTarget;
                    if (const ErrorCode trust = trustedTo.open(to); trust != ERROR_SUCCESS) {
                        return failWith(trust);
                    }
                }
            }
        } else if (target.error == ENOENT) {
            if (!target.inFolder) {
                return failWith(ERROR_PATH_NOT_FOUND);
            }
        } else {
            return failWith(internals::notFoundErrorOf(target));
        }

        for (const ErrorCode trust : {fromTrust, toTrust}) {
            if (trust != ERROR_SUCCESS) {
                return failWith(trust);
            }
        }
        // The searches' looks are of the names the host gets where no folder is held for them.
        return moveEntry(trustedFrom.path(), trustedTo.path(), source.info, kind, flags,
                         trustedFrom.path() == from ? &source.info : nullptr,
                         trustedTo.path() == resolvedTarget && target.error == 0 ? &target.info : nullptr);
    } catch (...) {
        return failWith(ERROR_NOT_ENOUGH_MEMORY);
    }
}

bool replaceFile(const std::string& replacedAsGiven, const std::string& replacementAsGiven,
                 const std::string& backupAsGiven, std::uint32_t flags) noexcept
{
    try {
        if ((flags & ~REPLACEFILE_IGNORE_MERGE_ERRORS) != 0) {
            return failWith(ERROR_INVALID_PARAMETER);
        }
        const std::string replacedFound = existingCaseOf(replacedAsGiven);
        const std::string replacementFound = existingCaseOf(replacementAsGiven);
        const std::string backupFound = backupAsGiven.empty() ? std::string() : existingCaseOf(backupAsGiven);
        // Every name as the host's calls below get them (RedirectionTrustInternal.h).
        internals::TrustedPath trusted[3];
        ErrorCode trust = ERROR_SUCCESS;
        const std::string* const found[3] = {&replacedFound, &replacementFound, &backupFound};
        for (int index = 0; index < 3; ++index) {
            const ErrorCode error = found[index]->empty() ? ERROR_SUCCESS : trusted[index].open(*found[index]);
            if (error == ERROR_UNTRUSTED_MOUNT_POINT) {
                return failWith(error);
            }
            trust = trust == ERROR_SUCCESS ? error : trust;
        }
        const std::string& replaced = trusted[0].path();
        const std::string& replacement = trusted[1].path();
        const std::string& backup = trusted[2].path();
        struct stat replacedInfo {}, replacementInfo {};
        if (replacedFound.empty() || ::lstat(replacedFound.c_str(), &replacedInfo) != 0) {
            return failErrno(replacedFound.empty() ? ENOENT : errno, replacedFound);
        }
        if (replacementFound.empty() || ::lstat(replacementFound.c_str(), &replacementInfo) != 0) {
            return failErrno(replacementFound.empty() ? ENOENT : errno, replacementFound);
        }
        if (trust != ERROR_SUCCESS) {
            return failWith(trust);
        }
        if (!S_ISREG(replacedInfo.st_mode) || sameEntry(replacedInfo, replacementInfo) || isReadOnly(replaced)) {
            return failWith(ERROR_UNABLE_TO_REMOVE_REPLACED);
        }
        if (!S_ISREG(replacementInfo.st_mode)) {
            return failWith(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
        }
        internals::DeleteClaim replacedClaim, replacementClaim, backupClaim;
        if (replacedClaim.claim(replaced) != ERROR_SUCCESS) {
            return failWith(ERROR_UNABLE_TO_REMOVE_REPLACED);
        }
        if (replacementClaim.claim(replacement) != ERROR_SUCCESS) {
            return failWith(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
        }
        if (!backup.empty()) {
            struct stat backupInfo {};
            if (::lstat(backup.c_str(), &backupInfo) == 0) {
                if (!S_ISREG(backupInfo.st_mode) || sameEntry(backupInfo, replacementInfo) || isReadOnly(backup)
                    || backupClaim.claim(backup) != ERROR_SUCCESS) {
                    return failWith(ERROR_UNABLE_TO_REMOVE_REPLACED);
                }
            } else if (errno != ENOENT || !isFolder(splitPath(backup).first)) {
                return failWith(ERROR_UNABLE_TO_REMOVE_REPLACED);
            }
        }

        // The replacement takes on what the replaced file had: its attributes, its security and its
        // permissions (its own, whatever a link put at its name since leads to).
        copyFileAttributes(replaced, replacement);
        internals::copySecurity(replaced, replacement);
        internals::changeMode(replacement, replacedInfo.st_mode & 07777);

        if (backup.empty()) {
            if (::rename(replacement.c_str(), replaced.c_str()) != 0) {
                return failWith(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
            }
            return succeed();
        }
        // With a backup: the replaced file gets its second name first (a hard link put in place in
        // one step), so that its own name never goes missing; then the replacement takes that name.
        const std::string link = scratchNameBeside(backup);
        if (::link(replaced.c_str(), link.c_str()) == 0) {
            if (::rename(link.c_str(), backup.c_str()) != 0) {
                ::unlink(link.c_str());
                return failWith(ERROR_UNABLE_TO_REMOVE_REPLACED);
            }
            if (::rename(replacement.c_str(), replaced.c_str()) != 0) {
                ::unlink(backup.c_str());
                return failWith(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
            }
            return succeed();
        }
        // A volume without hard links, or a backup on another volume: the replaced file moves to
        // the backup name, then the replacement to its place.
        if (!moveFileEx(replaced, backup, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
            return failWith(ERROR_UNABLE_TO_REMOVE_REPLACED);
        }
        if (::rename(replacement.c_str(), replaced.c_str()) != 0) {
            return failWith(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2);
        }
        return succeed();
    } catch (...) {
        return failWith(ERROR_NOT_ENOUGH_MEMORY);
    }
}

bool copyFile(const std::string& fromAsGiven, const std::string& toAsGiven, bool failIfExists) noexcept
{
    try {
        const std::string from = existingCaseOf(fromAsGiven);
        struct stat source {};
        if (from.empty() || ::stat(from.c_str(), &source) != 0) {
            return failErrno(from.empty() ? ENOENT : errno, from);
        }
        if (!S_ISREG(source.st_mode)) {
            return failWith(ERROR_ACCESS_DENIED);
        }
        if (toAsGiven.empty()) {
            return failWith(ERROR_PATH_NOT_FOUND);
        }
        const std::string resolvedTarget = existingCaseOf(toAsGiven);
        // The copy's name as the host's calls below get it (RedirectionTrustInternal.h).
        internals::TrustedPath trustedTo;
        ErrorCode trust = trustedTo.open(joinPath(splitPath(resolvedTarget).first, splitPath(toAsGiven).second));
        if (trust == ERROR_UNTRUSTED_MOUNT_POINT) {
            return failWith(trust);
        }
        std::string to = trustedTo.path();
        internals::DeleteClaim targetClaim;
        struct stat target {};
        if (::lstat(resolvedTarget.c_str(), &target) == 0) {
            if (failIfExists) {
                return failWith(ERROR_FILE_EXISTS);
            }
            // Replaced as CREATE_ALWAYS with the source's attributes replaces a file.
            const std::uint32_t attributes = getFileAttributes(from);
            if (isFolderEntry(resolvedTarget, target) ||
                checkCreateAlways(resolvedTarget, attributes == INVALID_FILE_ATTRIBUTES ? FILE_ATTRIBUTE_NORMAL
                                                                                         : attributes) !=
                    ERROR_SUCCESS) {
                return failWith(ERROR_ACCESS_DENIED);
            }
            trust = trustedTo.open(resolvedTarget);
            to = trustedTo.path();
            if (trust != ERROR_SUCCESS) {
                return failWith(trust);
            }
            if (const ErrorCode error = targetClaim.claim(to); error != ERROR_SUCCESS) {
                return failWith(error);
            }
        } else if (errno != ENOENT || !isFolder(splitPath(resolvedTarget).first)) {
            return failWith(errno == ENOENT ? ERROR_PATH_NOT_FOUND : fromErrno(errno));
        } else if (trust != ERROR_SUCCESS) {
            return failWith(trust);
        }
        // The source is read as Windows reads it: a holder that writes without sharing it refuses.
        const int held = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (held < 0) {
            return failErrno(errno, from);
        }
        const ErrorCode shared = internals::claimSharing(held, internals::shareRead, internals::shareWrite);
        if (shared != ERROR_SUCCESS) {
            ::close(held);
            return failWith(shared);
        }
        // Put together beside the target, then given its name in one step.
        const std::string scratch = scratchNameBeside(to);
        const int copied = copyFileData(from, scratch, source, false);
        ::close(held);
        if (copied != 0) {
            return failErrno(copied, to);
        }
        const int placed = failIfExists
                               ? ::renameat2(AT_FDCWD, scratch.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE)
                               : ::rename(scratch.c_str(), to.c_str());
        if (placed != 0) {
            const int error = errno;
            ::unlink(scratch.c_str());
            return failWith(error == EEXIST ? ERROR_FILE_EXISTS : fromErrno(error));
        }
        return succeed();
    } catch (...) {
        return failWith(ERROR_NOT_ENOUGH_MEMORY);
    }
}

} // namespace oslayer
