#include "oslayer/files/DiskSync.h"

#include "oslayer/machine/FlushSeed.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace oslayer::internals {

int syncDescriptor(int descriptor) noexcept
{
    if (flushesReturnAtOnce()) {
        return 0;
    }
    while (::fsync(descriptor) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

void startWriteBack(int descriptor) noexcept
{
    if (!flushesReturnAtOnce()) {
        ::sync_file_range(descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

int syncFolder(const std::string& folder) noexcept
{
    if (flushesReturnAtOnce()) {
        return 0;
    }
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return errno;
    }
    const int error = syncDescriptor(descriptor);
    ::close(descriptor);
    return error;
}

std::string folderOf(const std::string& path)
{
    std::string clean = path;
    while (clean.size() > 1 && clean.back() == '/') {
        clean.pop_back();
    }
    const auto slash = clean.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : clean.substr(0, slash);
}

} // namespace oslayer::internals
