// Creating, deleting and linking single entries, and measuring folders and volumes; the moves,
// replacements and copies are in FileMoves.cpp.

#include "oslayer/files/Files.h"
#include "oslayer/files/FilesInternal.h"

#include "oslayer/machine/DiskSpaceSeed.h"
#include "oslayer/files/FileAttributes.h"
#include "oslayer/files/FileAttributesStore.h"
#include "oslayer/files/FileNamesInternal.h"
#include "oslayer/files/FileSharing.h"
#include "oslayer/files/RedirectionTrustInternal.h"
#include "oslayer/WinError.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace oslayer::internals {

// ENOENT alone cannot tell a missing file from a missing folder, which Windows reports as two
// different errors, so that one case is settled from the path by notFoundError; every other errno
// is translated directly. The error comes in as a value, so later calls that change errno do not
// matter.
bool failErrno(int error, const std::string& path)
{
    return failWith(error == ENOENT ? notFoundError(path) : fromErrno(error));
}

// Resets the last error too, so that a caller who reads it after a success does not see the code
// of an earlier failure.
bool succeed()
{
    setLastError(ERROR_SUCCESS);
    return true;
}

} // namespace oslayer::internals

namespace oslayer {

using internals::failErrno;
using internals::joinPath;
using internals::splitPath;
using internals::succeed;

namespace {

/// Whether an entry the name search found is read-only, from what the search learnt of it.
bool isReadOnly(const internals::FoundEntry& found)
{
    return (internals::attributesOfFound(found) & FILE_ATTRIBUTE_READONLY) != 0;
}

} // namespace

// One search supplies the entry and its lstat, and the checks run on that. Because the lstat
// describes a link itself, a link to a folder passes the folder check and unlink removes just the
// link.
bool deleteFile(const std::string& pathAsGiven) noexcept
{
    try {
        const internals::FoundEntry found = internals::findEntry(pathAsGiven);
        internals::TrustedPath trusted;
        if (const ErrorCode error = internals::trustFoundEntry(trusted, found); error != ERROR_SUCCESS) {
            return failWith(error);
        }
        const std::string& path = trusted.path();
        const struct stat& info = found.info;
        // The host's unlink goes by the permissions of the containing folder, so a read-only file
        // would be deleted if it were not refused here.
        if (S_ISDIR(info.st_mode) || isReadOnly(found)) {
            return failWith(ERROR_ACCESS_DENIED);
        }
        // Must come before the unlink and stay in scope until it is done. For example, an open
        // that shares only reading has marked delete as refused (mark offset 8 + 2 = 10); the
        // claim asks for delete access, 0x4 << 8 = 0x400, which is bit 10, finds that mark and
        // fails with ERROR_SHARING_VIOLATION.
        internals::DeleteClaim claim;
        if (const ErrorCode error = claim.claim(path); error != ERROR_SUCCESS) {
            return failWith(error);
        }
        if (::unlink(path.c_str()) != 0) {
            return failErrno(errno, path);
        }
        return succeed();
    } catch (...) {
        // The function is noexcept, so an exception from building strings would end the process if
        // it were not turned into an error here.
        return failWith(ERROR_NOT_ENOUGH_MEMORY);
    }
}

bool removeDirectory(const std::string& pathAsGiven) noexcept
{
    try {
        const internals::FoundEntry found = internals::findEntry(pathAsGiven);
        internals::TrustedPath trusted;
        if (const ErrorCode error = internals::trustFoundEntry(trusted, found); error != ERROR_SUCCESS) {
            return failWith(error);
        }
        const std::string& path = trusted.path();
        const struct stat& info = found.info;
        // A link is handled apart because rmdir does not remove links. No DeleteClaim is taken on
        // this branch, as a claim on a link holds nothing.
        if (S_ISLNK(info.st_mode)) {
            struct stat target {};
            // stat follows the link, where the search's lstat did not: a dangling link or one to a
            // file ends in ERROR_DIRECTORY.
            if (::stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
                return failWith(ERROR_DIRECTORY);
            }
            if (isReadOnly(found)) {
                return failWith(ERROR_ACCESS_DENIED);
            }
            return ::unlink(path.c_str()) == 0 ? succeed() : failErrno(errno, path);
        }
        if (!S_ISDIR(info.st_mode)) {
            return failWith(ERROR_DIRECTORY);
        }
        if (isReadOnly(found)) {
            return failWith(ERROR_ACCESS_DENIED);
        }
        internals::DeleteClaim claim;
        if (const ErrorCode error = claim.claim(path); error != ERROR_SUCCESS) {
            return failWith(error);
        }
        if (::rmdir(path.c_str()) != 0) {
            // POSIX lets rmdir report a folder with entries as either EEXIST or ENOTEMPTY; both
            // are made one, so that EEXIST is not taken for a name that already exists.
            return failErrno(errno == EEXIST ? ENOTEMPTY : errno, path);
        }
        return succeed();
    } catch (...) {
        return failWith(ERROR_NOT_ENOUGH_MEMORY);
    }
}

bool createHardLink(const std::string& newNameAsGiven, const std::string& existingAsGiven) noexcept
{
    try {
        // Each search's own look at the name it found serves the checks below.
        const internals::FoundEntry existingFound = internals::findEntry(existingAsGiven);
        const internals::FoundEntry newFound = internals::findEntry(newNameAsGiven);
        const std::string& existing = existingFound.path;
        const std::string& newName = newFound.path;
        internals::TrustedPath trustedExisting;
        internals::TrustedPath trustedNew;
        // Both paths are opened before either result is judged. An untrusted mount point is
        // reported at once, while other failures wait until the checks for a missing source, a
        // folder and a taken name have had their turn, since those give the more exact error.
        const ErrorCode existingTrust = trustedExisting.open(existing);
        const ErrorCode newTrust = trustedNew.open(newName);
        for (const ErrorCode trust : {existingTrust, newTrust}) {
            if (trust == ERROR_UNTRUSTED_MOUNT_POINT) {
                return failWith(trust);
            }
        }
        if (existingFound.error != 0) {
            return failWith(internals::notFoundErrorOf(existingFound));
        }
        if (S_ISDIR(existingFound.info.st_mode)) {
            return failWith(ERROR_ACCESS_DENIED);
        }
        if (newName.empty()) {
            return failWith(ERROR_PATH_NOT_FOUND);
        }
        // With "Report.TXT" in the folder, a new name "report.txt" is found as that entry and
        // refused here; linkat would have made a second file beside it.
        if (newFound.error == 0) {
            return failWith(ERROR_ALREADY_EXISTS);
        }
        for (const ErrorCode trust : {existingTrust, newTrust}) {
            if (trust != ERROR_SUCCESS) {
                return failWith(trust);
            }
        }
        // The flag 0 means a source that is a link is not followed: the link itself gets the
        // second name. The source was found earlier, so ENOENT is put down to the new name's
        // folder.
        if (::linkat(AT_FDCWD, trustedExisting.path().c_str(), AT_FDCWD, trustedNew.path().c_str(), 0) != 0) {
            const int error = errno;
            return failWith(error == ENOENT ? ERROR_PATH_NOT_FOUND : fromErrno(error));
        }
        return succeed();
    } catch (...) {
        return failWith(ERROR_NOT_ENOUGH_MEMORY);
    }
}

bool createDirectory(const std::string& pathAsGiven) noexcept
{
    try {
        if (pathAsGiven.empty()) {
            return failWith(ERROR_PATH_NOT_FOUND);
        }
        // If "/Data" exists and "/data/New" is asked for, this gives "/Data/New". If "/Data/new"
        // exists as well, it gives that entry, and the lstat below then finds the name taken.
        const std::string resolved = existingCaseOf(pathAsGiven);
        // The new folder's name as the caller spelt it, in its parent as it exists.
        internals::TrustedPath path;
        const ErrorCode trust = path.open(joinPath(splitPath(resolved).first, splitPath(pathAsGiven).second));
        if (trust == ERROR_UNTRUSTED_MOUNT_POINT) {
            return failWith(trust);
        }
        struct stat info {};
        // Looks at the resolved spelling, since mkdir would accept a name differing only in case.
        // lstat also counts a dangling link as taken.
        if (::lstat(resolved.c_str(), &info) == 0) {
            return failWith(ERROR_ALREADY_EXISTS);
        }
        if (trust != ERROR_SUCCESS) {
            return failWith(trust);
        }
        if (::mkdir(path.path().c_str(), 0777) != 0) {
            const int error = errno;
            // EEXIST can still occur here when another process creates the folder after the lstat
            // above.
            return failWith(error == EEXIST ? ERROR_ALREADY_EXISTS
                            : error == ENOENT || error == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                                  : fromErrno(error));
        }
        return succeed();
    } catch (...) {
        return failWith(ERROR_NOT_ENOUGH_MEMORY);
    }
}

// Answers 0 also when the path cannot be opened as a folder, and stops at the first real entry, so
// a large folder costs no more than a small one.
int pathIsDirectoryEmpty(const std::string& path) noexcept
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) {
        return 0;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            return 0;
        }
    }
    return 1;
}

bool getDiskFreeSpaceEx(const std::string& path, std::uint64_t* freeBytesAvailableToCaller,
                        std::uint64_t* totalNumberOfBytes, std::uint64_t* totalNumberOfFreeBytes) noexcept
{
    try {
        std::string current = path.empty() ? "." : path;
        struct statvfs volume {};
        // Climbs until a path answers: with only "/srv" present, "/srv/a/b" is tried, then
        // "/srv/a", then "/srv". Errors other than a missing or non-folder segment end the search.
        while (::statvfs(current.c_str(), &volume) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) {
                return failErrno(errno, current);
            }
            const std::string parent = splitPath(current).first;
            // A path that is its own parent leaves nowhere to climb; without this test the loop
            // would not end.
            if (parent == current) {
                return failWith(ERROR_PATH_NOT_FOUND);
            }
            current = parent;
        }
        // statvfs counts blocks in units of f_frsize; f_bsize serves only when that is zero. 1000
        // blocks of 4096 make 4,096,000 bytes.
        const std::uint64_t unit = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
        std::uint64_t available = static_cast<std::uint64_t>(volume.f_bavail) * unit;
        std::uint64_t total = static_cast<std::uint64_t>(volume.f_blocks) * unit;
        std::uint64_t free = static_cast<std::uint64_t>(volume.f_bfree) * unit;
        // A seeded figure stands for every volume of the emulated machine (DiskSpaceSeed.h).
        if (const auto seeded = seededFreeDiskSpace()) {
            // The total is raised when needed so that free space does not exceed it: a seed of 500
            // on a volume of 100 reports a total of 500, while a seed of 20 leaves it at 100.
            available = free = *seeded;
            total = std::max(total, *seeded);
        }
        // Outputs are written only once every figure is known, so a failed call leaves the
        // caller's variables untouched.
        if (freeBytesAvailableToCaller != nullptr) {
            *freeBytesAvailableToCaller = available;
        }
        if (totalNumberOfBytes != nullptr) {
            *totalNumberOfBytes = total;
        }
        if (totalNumberOfFreeBytes != nullptr) {
            *totalNumberOfFreeBytes = free;
        }
        return succeed();
    } catch (...) {
        return failWith(ERROR_NOT_ENOUGH_MEMORY);
    }
}

} // namespace oslayer
