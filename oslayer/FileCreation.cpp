#include "oslayer/FileCreation.h"

namespace oslayer {

ErrorCode checkCreateAlways(const std::string& path, std::uint32_t attributes) noexcept
{
    const ErrorCode previous = getLastError();
    const std::uint32_t existing = getFileAttributes(path);
    setLastError(previous);
    if (existing == INVALID_FILE_ATTRIBUTES || (existing & FILE_ATTRIBUTE_DIRECTORY) != 0) {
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
