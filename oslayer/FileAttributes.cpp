#include "oslayer/FileAttributes.h"

#include "oslayer/FileAttributesStore.h"
#include "oslayer/WinError.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace oslayer {
namespace {

constexpr const char* attributeName = "user.orv.attributes";
constexpr std::uint32_t keptBits =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

std::uint32_t readKeptBits(const std::string& path, const struct stat& info)
{
    const std::optional<std::string> text = internal::readKeptValue(path, info, attributeName);
    return text ? static_cast<std::uint32_t>(std::strtoul(text->c_str(), nullptr, 10)) & keptBits : 0;
}

/// Stores the bits; answers 0 or an errno value.
int writeKeptBits(const std::string& path, const struct stat& info, std::uint32_t bits)
{
    return internal::writeKeptValue(path, info, attributeName,
                                    bits == 0 ? std::nullopt : std::optional<std::string>(std::to_string(bits)));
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
