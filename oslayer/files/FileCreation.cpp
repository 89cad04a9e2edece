#include "oslayer/files/FileCreation.h"

namespace oslayer {
namespace {

/// The attributes of an existing file (not a folder), leaving the last error as it was; nothing
/// for a missing entry or a folder.
std::uint32_t existingFileAttributes(const std::string& path) noexcept
{
    const ErrorCode previous = getLastError();
    const std::uint32_t existing = getFileAttributes(path);
    setLastError(previous);
    if (existing == INVALID_FILE_ATTRIBUTES || (existing & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return INVALID_FILE_ATTRIBUTES;
    }
    return existing;
}

} // namespace

ErrorCode checkOpenForWriting(const std::string& path) noexcept
{
    const std::uint32_t existing = existingFileAttributes(path);
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_READONLY) != 0) {
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

ErrorCode checkCreateAlways(const std::string& path, std::uint32_t attributes) noexcept
{
    const std::uint32_t existing = existingFileAttributes(path);
    if (existing == INVALID_FILE_ATTRIBUTES) {
        return ERROR_SUCCESS;
    }
    if ((existing & FILE_ATTRIBUTE_READONLY) != 0) {
        return ERROR_ACCESS_DENIED;
    }
    for (const std::uint32_t bit : {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM}) {
        if ((existing & bit) != 0 && (attributes & bit) == 0) {
            return ERROR_ACCESS_DENIED;
        }
    }
    return ERROR_SUCCESS;
}

} // namespace oslayer
