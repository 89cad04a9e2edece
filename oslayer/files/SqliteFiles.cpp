/*
 * Replaces the "open" entry of SQLite's default VFS with guardedOpen, which calls the entry it
 * displaced through hostOpen; hostOpen is therefore filled before the replacement goes in. The
 * file type is tested on the opened descriptor, not on the path, so the file tested is the very
 * one SQLite gets.
 */
#include "oslayer/files/SqliteFiles.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oslayer {

namespace {

using HostOpen = int (*)(const char*, int, int);

HostOpen hostOpen = nullptr;

bool isSqlitesOwnDevice(const char* path)
{
    return std::strcmp(path, "/dev/urandom") == 0 || std::strcmp(path, "/dev/null") == 0;
}

/// SQLite's open, made without waiting and kept only for a regular file or a folder.
int guardedOpen(const char* path, int flags, int mode)
{
    if (isSqlitesOwnDevice(path)) {
        return hostOpen(path, flags, mode);
    }
    const int descriptor = hostOpen(path, flags | O_NONBLOCK, mode);
    if (descriptor < 0) {
        return descriptor;
    }
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))) {
        ::close(descriptor);
        errno = ENXIO;
        return -1;
    }
    // O_NONBLOCK served only the open, so it is taken off again unless SQLite asked for it itself.
    if ((flags & O_NONBLOCK) == 0) {
        const int status = ::fcntl(descriptor, F_GETFL);
        if (status < 0 || ::fcntl(descriptor, F_SETFL, status & ~O_NONBLOCK) != 0) {
            const int error = errno;
            ::close(descriptor);
            errno = error;
            return -1;
        }
    }
    return descriptor;
}

} // namespace

bool guardSqliteFileOpens() noexcept
{
    // A failed installation is remembered as well: later calls answer false without another try.
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        if (sqlite3_initialize() != SQLITE_OK) {
            return;
        }
        sqlite3_vfs* files = sqlite3_vfs_find(nullptr);
        // The two system call members exist only from version 3 of the VFS structure, so iVersion
        // is tested before they are read.
        if (files == nullptr || files->iVersion < 3 || files->xGetSystemCall == nullptr
            || files->xSetSystemCall == nullptr) {
            return;
        }
        hostOpen = reinterpret_cast<HostOpen>(files->xGetSystemCall(files, "open"));
        installed = hostOpen != nullptr
                    && files->xSetSystemCall(files, "open", reinterpret_cast<sqlite3_syscall_ptr>(&guardedOpen)) == SQLITE_OK;
    });
    return installed;
}

} // namespace oslayer
