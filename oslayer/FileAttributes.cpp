#include "oslayer/FileAttributes.h"

#include "oslayer/WinError.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace oslayer {
namespace {

constexpr const char* attributeName = "user.orv.attributes";
constexpr std::uint32_t keptBits =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

/// Bits of entries that cannot carry an extended attribute, by device and inode.
struct MemoryStore {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, std::uint32_t> bits;
};

MemoryStore& memoryStore()
{
    static MemoryStore store;
    return store;
}

bool usesMemoryStore(int error) { return error == ENOTSUP || error == EPERM; }

std::uint32_t readKeptBits(const std::string& path, const struct stat& info)
{
    if (!S_ISLNK(info.st_mode)) {
        char text[16] = {};
        const ssize_t length = ::lgetxattr(path.c_str(), attributeName, text, sizeof text - 1);
        if (length > 0) {
            return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) & keptBits;
        }
        if (length == 0 || !usesMemoryStore(errno)) {
            return 0;
        }
    }
    MemoryStore& store = memoryStore();
    const std::lock_guard<std::mutex> lock(store.mutex);
    const auto found = store.bits.find({info.st_dev, info.st_ino});
    return found == store.bits.end() ? 0 : found->second;
}

int writeExtendedAttribute(const std::string& path, std::uint32_t bits)
{
    const std::string text = std::to_string(bits);
    const int result = bits == 0 ? ::lremovexattr(path.c_str(), attributeName)
                                 : ::lsetxattr(path.c_str(), attributeName, text.data(), text.size(), 0);
    if (result == 0 || (bits == 0 && errno == ENODATA)) {
        return 0;
    }
    return errno;
}

/// Stores the bits; answers 0 or an errno value.
int writeKeptBits(const std::string& path, const struct stat& info, std::uint32_t bits)
{
    int error = S_ISLNK(info.st_mode) ? ENOTSUP : writeExtendedAttribute(path, bits);
    if (error == EACCES && info.st_uid == ::geteuid()) {
        // Windows lets the owner change attributes of a file it may not write; the host asks for
        // write permission, which the owner may lend itself for the moment.
        if (::chmod(path.c_str(), info.st_mode | S_IWUSR) == 0) {
            error = writeExtendedAttribute(path, bits);
            ::chmod(path.c_str(), info.st_mode & 07777);
        }
    }
    if (error == 0 || !usesMemoryStore(error)) {
        return error;
    }
    MemoryStore& store = memoryStore();
    const std::lock_guard<std::mutex> lock(store.mutex);
    if (bits == 0) {
        store.bits.erase({info.st_dev, info.st_ino});
    } else {
        store.bits[{info.st_dev, info.st_ino}] = bits;
    }
    return 0;
}

} // namespace

std::uint32_t notFoundError(const std::string& path) noexcept
{
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    const auto slash = folder.find_last_of('/');
    if (slash == std::string::npos) {
        folder = ".";
    } else {
        folder.resize(slash == 0 ? 1 : slash);
    }
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

std::uint32_t getFileAttributes(const std::string& path) noexcept
{
    struct stat info {};
    if (path.empty() || ::lstat(path.c_str(), &info) != 0) {
        const int error = path.empty() ? ENOENT : errno;
        setLastError(error == ENOENT ? notFoundError(path) : fromErrno(error));
        return INVALID_FILE_ATTRIBUTES;
    }
    std::uint32_t attributes = readKeptBits(path, info);
    if (S_ISLNK(info.st_mode)) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        struct stat target {};
        if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
            attributes |= FILE_ATTRIBUTE_DIRECTORY;
        }
    } else if (S_ISDIR(info.st_mode)) {
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    }
    if (attributes == 0) {
        attributes = FILE_ATTRIBUTE_NORMAL;
    }
    setLastError(ERROR_SUCCESS);
    return attributes;
}

bool setFileAttributes(const std::string& path, std::uint32_t attributes) noexcept
{
    struct stat info {};
    if (path.empty() || ::lstat(path.c_str(), &info) != 0) {
        const int error = path.empty() ? ENOENT : errno;
        setLastError(error == ENOENT ? notFoundError(path) : fromErrno(error));
        return false;
    }
    const int error = writeKeptBits(path, info, attributes & keptBits);
    if (error != 0) {
        setLastError(fromErrno(error));
        return false;
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

bool copyFileAttributes(const std::string& from, const std::string& to) noexcept
{
    const std::uint32_t attributes = getFileAttributes(from);
    return attributes != INVALID_FILE_ATTRIBUTES && setFileAttributes(to, attributes);
}

} // namespace oslayer
