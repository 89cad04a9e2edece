#include "oslayer/Files.h"

#include "oslayer/DiskSpaceSeed.h"
#include "oslayer/FileAttributes.h"
#include "oslayer/WinError.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace oslayer {
namespace {

bool fail(ErrorCode code)
{
    setLastError(code);
    return false;
}

bool failErrno(int error, const std::string& path)
{
    return fail(error == ENOENT ? notFoundError(path) : fromErrno(error));
}

bool succeed()
{
    setLastError(ERROR_SUCCESS);
    return true;
}

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

/// Folder and name of a path ("." for a bare name).
std::pair<std::string, std::string> splitPath(const std::string& path)
{
    const std::string clean = withoutTrailingSlashes(path);
    const auto slash = clean.find_last_of('/');
    if (slash == std::string::npos) {
        return {".", clean};
    }
    return {slash == 0 ? "/" : clean.substr(0, slash), clean.substr(slash + 1)};
}

bool isReadOnly(const std::string& path)
{
    const std::uint32_t attributes = getFileAttributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringCase(const std::string& left, const std::string& right)
{
    if (left.size() != right.size()) {
        return false;
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (foldAscii(left[i]) != foldAscii(right[i])) {
            return false;
        }
    }
    return true;
}

bool sameEntry(const std::string& left, const std::string& right)
{
    struct stat a {}, b {};
    return ::stat(left.c_str(), &a) == 0 && ::stat(right.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

/// Whether the target folder holds an entry whose name equals the target name without regard to
/// case, other than the source itself.
bool caseInsensitiveClash(const std::string& from, const std::string& to)
{
    const auto [targetFolder, targetName] = splitPath(to);
    const auto [sourceFolder, sourceName] = splitPath(from);
    const bool sameFolder = sameEntry(targetFolder, sourceFolder);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(targetFolder.c_str()), ::closedir);
    if (!dir) {
        return false;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || !equalIgnoringCase(name, targetName)) {
            continue;
        }
        if (!(sameFolder && name == sourceName)) {
            return true;
        }
    }
    return false;
}

bool copyFileAcrossDevices(const std::string& from, const std::string& to, const struct stat& info)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return failErrno(errno, from);
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return failErrno(error, to);
    }
    int error = 0;
    std::vector<char> buffer(1 << 16);
    while (true) {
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
        if (error != 0) {
            break;
        }
    }
    if (error == 0) {
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        ::futimens(out, times);
        ::fchmod(out, info.st_mode & 07777);
    }
    ::close(in);
    if (::close(out) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(to.c_str());
        return fail(fromErrno(error));
    }
    copyFileAttributes(from, to);
    if (::unlink(from.c_str()) != 0) {
        error = errno;
        ::unlink(to.c_str());
        return fail(fromErrno(error));
    }
    return succeed();
}

bool moveAcrossDevices(const std::string& from, const std::string& to, const struct stat& info)
{
    if (S_ISDIR(info.st_mode)) {
        return fail(ERROR_NOT_SAME_DEVICE);
    }
    if (S_ISLNK(info.st_mode)) {
        std::vector<char> target(4096);
        const ssize_t length = ::readlink(from.c_str(), target.data(), target.size() - 1);
        if (length < 0) {
            return failErrno(errno, from);
        }
        if (::symlink(std::string(target.data(), static_cast<std::size_t>(length)).c_str(), to.c_str()) != 0) {
            return failErrno(errno, to);
        }
        if (::unlink(from.c_str()) != 0) {
            const int error = errno;
            ::unlink(to.c_str());
            return fail(fromErrno(error));
        }
        return succeed();
    }
    return copyFileAcrossDevices(from, to, info);
}

} // namespace

bool deleteFile(const std::string& path) noexcept
{
    struct stat info {};
    if (path.empty() || ::lstat(path.c_str(), &info) != 0) {
        return failErrno(path.empty() ? ENOENT : errno, path);
    }
    if (S_ISDIR(info.st_mode) || isReadOnly(path)) {
        return fail(ERROR_ACCESS_DENIED);
    }
    if (::unlink(path.c_str()) != 0) {
        return failErrno(errno, path);
    }
    return succeed();
}

bool removeDirectory(const std::string& path) noexcept
{
    struct stat info {};
    if (path.empty() || ::lstat(path.c_str(), &info) != 0) {
        return failErrno(path.empty() ? ENOENT : errno, path);
    }
    if (S_ISLNK(info.st_mode)) {
        struct stat target {};
        if (::stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
            return fail(ERROR_DIRECTORY);
        }
        if (isReadOnly(path)) {
            return fail(ERROR_ACCESS_DENIED);
        }
        return ::unlink(path.c_str()) == 0 ? succeed() : failErrno(errno, path);
    }
    if (!S_ISDIR(info.st_mode)) {
        return fail(ERROR_DIRECTORY);
    }
    if (isReadOnly(path)) {
        return fail(ERROR_ACCESS_DENIED);
    }
    if (::rmdir(path.c_str()) != 0) {
        return failErrno(errno == EEXIST ? ENOTEMPTY : errno, path);
    }
    return succeed();
}

bool moveFile(const std::string& from, const std::string& to) noexcept
{
    try {
        struct stat source {};
        if (from.empty() || ::lstat(from.c_str(), &source) != 0) {
            return failErrno(from.empty() ? ENOENT : errno, from);
        }
        if (to.empty()) {
            return fail(ERROR_PATH_NOT_FOUND);
        }
        if (withoutTrailingSlashes(from) == withoutTrailingSlashes(to)) {
            return succeed();
        }
        struct stat target {};
        if (::lstat(to.c_str(), &target) == 0) {
            // A different name for the same entry is a case-only rename only when the names differ
            // in case alone; anything else that exists blocks the move.
            const bool caseOnlyRename = target.st_dev == source.st_dev && target.st_ino == source.st_ino &&
                                        equalIgnoringCase(splitPath(from).second, splitPath(to).second);
            if (!caseOnlyRename) {
                return fail(ERROR_ALREADY_EXISTS);
            }
        } else if (errno == ENOENT) {
            struct stat folder {};
            if (::stat(splitPath(to).first.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
                return fail(ERROR_PATH_NOT_FOUND);
            }
        } else {
            return failErrno(errno, to);
        }
        if (caseInsensitiveClash(from, to)) {
            return fail(ERROR_ALREADY_EXISTS);
        }
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            return succeed();
        }
        int error = errno;
        if (error == EINVAL) {
            // A file system without the no-replace flag: the target was checked above, and is
            // checked once more right before the plain rename.
            if (::lstat(to.c_str(), &target) == 0) {
                return fail(ERROR_ALREADY_EXISTS);
            }
            if (::rename(from.c_str(), to.c_str()) == 0) {
                return succeed();
            }
            error = errno;
        }
        if (error == EXDEV) {
            return moveAcrossDevices(from, to, source);
        }
        return failErrno(error, from);
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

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
        while (::statvfs(current.c_str(), &volume) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) {
                return failErrno(errno, current);
            }
            const std::string parent = splitPath(current).first;
            if (parent == current) {
                return fail(ERROR_PATH_NOT_FOUND);
            }
            current = parent;
        }
        const std::uint64_t unit = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
        std::uint64_t available = static_cast<std::uint64_t>(volume.f_bavail) * unit;
        std::uint64_t total = static_cast<std::uint64_t>(volume.f_blocks) * unit;
        std::uint64_t free = static_cast<std::uint64_t>(volume.f_bfree) * unit;
        // A seeded figure stands for every volume of the emulated machine (DiskSpaceSeed.h).
        if (const auto seeded = seededFreeDiskSpace()) {
            available = free = *seeded;
            total = std::max(total, *seeded);
        }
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
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

} // namespace oslayer
