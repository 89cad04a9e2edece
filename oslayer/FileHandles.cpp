#include "oslayer/FileHandles.h"

#include "oslayer/DiskSync.h"
#include "oslayer/FileAttributes.h"
#include "oslayer/FileAttributesStore.h"
#include "oslayer/FileCreation.h"
#include "oslayer/FileHandlesInternal.h"
#include "oslayer/FileSharing.h"
#include "oslayer/Files.h"
#include "oslayer/FlushSeed.h"
#include "oslayer/WinError.h"

#include <cerrno>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oslayer {
namespace {

constexpr std::uint32_t readRights = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr std::uint32_t writeRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr std::uint32_t positionedWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA;
constexpr std::uint32_t deleteRights = GENERIC_ALL | DELETE;
constexpr std::uint32_t settableAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

/// An open file or folder: the descriptor its reads and writes use, and the one (maybe the same)
/// that carries its share-mode marks.
class FileObject : public KernelObject {
public:
    FileObject(int descriptor, int markDescriptor, bool folder, bool canRead, bool canWrite)
        : descriptor(descriptor), markDescriptor(markDescriptor), folder(folder), canRead(canRead), canWrite(canWrite)
    {
    }
    ~FileObject() override
    {
        if (markDescriptor >= 0 && markDescriptor != descriptor) {
            ::close(markDescriptor);
        }
        ::close(descriptor);
    }
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;

    const int descriptor;
    const int markDescriptor;
    const bool folder;
    const bool canRead;
    const bool canWrite;
};

Handle fail(ErrorCode code)
{
    setLastError(code);
    return INVALID_HANDLE_VALUE;
}

int openRetrying(const char* path, int flags, mode_t mode = 0)
{
    int descriptor = -1;
    do {
        descriptor = ::open(path, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

/// The descriptors of an open in the making, closed when it fails (-1 and repeats ignored).
class Descriptors {
public:
    int data = -1;
    int marks = -1;
    int entry = -1;
    bool claimed = false;

    Descriptors() = default;
    ~Descriptors() { close(); }
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;

    /// Closes them all (for another try, or on failure).
    void close()
    {
        for (int* descriptor : {&marks, &entry}) {
            if (*descriptor >= 0 && *descriptor != data) {
                ::close(*descriptor);
            }
        }
        if (data >= 0) {
            ::close(data);
        }
        data = marks = entry = -1;
        claimed = false;
    }
    /// Hands the data and mark descriptors over; the entry descriptor still closes.
    void release()
    {
        if (entry == data || entry == marks) {
            entry = -1;
        }
        data = marks = -1;
    }
};

/// Gives the open its share-mode marks, once: on the data's own description when that is open for
/// reading, else on one of their own.
ErrorCode claim(Descriptors& descriptors, unsigned held, unsigned refused)
{
    if (descriptors.claimed) {
        return ERROR_SUCCESS;
    }
    descriptors.claimed = true;
    const int mode = ::fcntl(descriptors.data, F_GETFL) & (O_ACCMODE | O_PATH);
    if (mode == O_RDONLY || mode == O_RDWR || descriptors.data == descriptors.entry) {
        descriptors.marks = descriptors.data;
    } else {
        descriptors.marks = internal::reopenForReading(descriptors.data);
    }
    if (descriptors.marks < 0 || descriptors.marks == descriptors.entry) {
        // No description to mark (an attributes-only open, or a file the process may not read):
        // this open takes no part in sharing.
        return ERROR_SUCCESS;
    }
    return internal::claimSharing(descriptors.marks, held, refused);
}

/// The host's open flags for the data descriptor of a file.
int dataFlags(bool read, bool write, bool appendOnly, bool writeThrough)
{
    int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (appendOnly) {
        flags |= O_APPEND;
    }
    if (writeThrough && write) {
        flags |= O_DSYNC;
    }
    return flags | O_NOCTTY | O_CLOEXEC;
}

Handle openFile(const std::string& path, std::uint32_t access, std::uint32_t shareMode, std::uint32_t disposition,
                std::uint32_t flagsAndAttributes, std::optional<unsigned> permissions)
{
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING
        || (shareMode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) != 0) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (path.empty()) {
        return fail(ERROR_PATH_NOT_FOUND);
    }
    const bool read = (access & readRights) != 0;
    const bool write = (access & writeRights) != 0;
    const bool appendOnly = (access & FILE_APPEND_DATA) != 0 && (access & positionedWriteRights) == 0;
    const bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    const bool backupSemantics = (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
    const bool noFollow = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    const bool writeThrough = (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) != 0 && !flushesReturnAtOnce();
    const std::uint32_t requestedAttributes = flagsAndAttributes & settableAttributes;
    if (disposition == TRUNCATE_EXISTING && !write) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const std::string resolved = existingCaseOf(path);
    const unsigned held = (read ? internal::shareRead : 0u) | (write ? internal::shareWrite : 0u)
                          | ((access & deleteRights) != 0 ? internal::shareDelete : 0u);
    const unsigned refused = ~shareMode & 0x7u;

    Descriptors descriptors;
    bool existed = false;
    bool folder = false;
    // A name that appears or goes between the look and the open is looked at again.
    for (int attempt = 0; descriptors.data < 0; ++attempt) {
        if (attempt == 3) {
            return fail(ERROR_SHARING_VIOLATION);
        }
        struct stat entry {};
        if (::lstat(resolved.c_str(), &entry) == 0) {
            if (disposition == CREATE_NEW) {
                return fail(ERROR_FILE_EXISTS);
            }
            if (S_ISLNK(entry.st_mode) && noFollow) {
                return fail(ERROR_CANT_ACCESS_FILE);
            }
            // The entry is taken as it stands and its kind checked before anything opens it for
            // data: a FIFO, socket or device is never opened, so the open never blocks.
            descriptors.entry = openRetrying(resolved.c_str(), O_PATH | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
            if (descriptors.entry < 0) {
                if (errno == ENOENT && S_ISLNK(entry.st_mode)) {
                    // A link to nothing: no file is created through it.
                    return fail(ERROR_FILE_NOT_FOUND);
                }
                if (errno == ENOENT) {
                    continue;
                }
                return fail(errno == ELOOP ? ERROR_CANT_ACCESS_FILE : fromErrno(errno));
            }
            struct stat info {};
            if (::fstat(descriptors.entry, &info) != 0) {
                return fail(fromErrno(errno));
            }
            folder = S_ISDIR(info.st_mode);
            if (folder && (!backupSemantics || truncate)) {
                return fail(ERROR_ACCESS_DENIED);
            }
            if (!folder && !S_ISREG(info.st_mode)) {
                return fail(ERROR_CANT_ACCESS_FILE);
            }
            if (!folder && (write || truncate)) {
                const ErrorCode refusal = disposition == CREATE_ALWAYS ? checkCreateAlways(resolved, requestedAttributes)
                                                                       : checkOpenForWriting(resolved);
                if (refusal != ERROR_SUCCESS) {
                    return fail(refusal);
                }
            }
            const std::string self = "/proc/self/fd/" + std::to_string(descriptors.entry);
            if (folder) {
                descriptors.data = openRetrying(self.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            } else if (!read && !write && !truncate) {
                // Attributes only: a descriptor to read them by, which needs no read permission.
                descriptors.data = openRetrying(self.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
                if (descriptors.data < 0 && errno == EACCES) {
                    descriptors.data = descriptors.entry;
                }
            } else {
                descriptors.data =
                    openRetrying(self.c_str(), dataFlags(read, write || truncate, appendOnly, writeThrough));
            }
            if (descriptors.data < 0) {
                return fail(fromErrno(errno));
            }
            existed = true;
        } else if (errno == ENOENT) {
            if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
                return fail(notFoundError(resolved));
            }
            // The new file is made without a name, takes its marks, and only then gets its name:
            // nobody can open or delete it before its share mode holds.
            const mode_t mode = permissions.value_or(0666);
            descriptors.data = openRetrying(internal::folderOf(resolved).c_str(),
                                            dataFlags(read, true, appendOnly, writeThrough) | O_TMPFILE, mode);
            if (descriptors.data >= 0) {
                if (permissions) {
                    ::fchmod(descriptors.data, *permissions);
                }
                if (const ErrorCode error = claim(descriptors, held, refused); error != ERROR_SUCCESS) {
                    return fail(error);
                }
                const std::string self = "/proc/self/fd/" + std::to_string(descriptors.data);
                if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, resolved.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                    const int error = errno;
                    descriptors.close();
                    if (error == EEXIST && disposition != CREATE_NEW) {
                        continue;
                    }
                    return fail(error == EEXIST ? ERROR_FILE_EXISTS : fromErrno(error));
                }
            } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
                // A file system without unnamed files: created under its name, then marked.
                descriptors.data = openRetrying(resolved.c_str(),
                                                dataFlags(read, write, appendOnly, writeThrough) | O_CREAT | O_EXCL
                                                    | O_NOFOLLOW,
                                                mode);
                if (descriptors.data < 0) {
                    if (errno == EEXIST && disposition != CREATE_NEW) {
                        continue;
                    }
                    return fail(errno == EEXIST ? ERROR_FILE_EXISTS : fromErrno(errno));
                }
                if (permissions) {
                    ::fchmod(descriptors.data, *permissions);
                }
            } else {
                return fail(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : fromErrno(errno));
            }
        } else {
            return fail(fromErrno(errno));
        }
    }

    if (const ErrorCode error = claim(descriptors, held, refused); error != ERROR_SUCCESS) {
        return fail(error);
    }
    if (existed && truncate) {
        // Only now, once the sharing allows it: a refused open leaves the content as it was.
        if (::ftruncate(descriptors.data, 0) != 0) {
            return fail(fromErrno(errno));
        }
    }
    if (!existed) {
        if (requestedAttributes != 0) {
            setFileAttributes(resolved, requestedAttributes);
        }
        if (writeThrough) {
            if (const int error = internal::syncFolder(internal::folderOf(resolved)); error != 0) {
                return fail(fromErrno(error));
            }
        }
    } else if (disposition == CREATE_ALWAYS) {
        setFileAttributes(resolved, requestedAttributes == 0 ? FILE_ATTRIBUTE_NORMAL : requestedAttributes);
    }

    const Handle handle = insertHandle(std::make_shared<FileObject>(descriptors.data, descriptors.marks, folder, read,
                                                                    write));
    descriptors.release();
    const bool reportsExisting = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    setLastError(existed && reportsExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

/// The open file whose data a read or write of the handle reaches, or nullptr with the last error.
std::shared_ptr<FileObject> dataHandle(Handle file, bool forWriting, const void* buffer, std::uint32_t size)
{
    auto object = lookupHandleAs<FileObject>(file);
    if (object == nullptr) {
        return nullptr;
    }
    ErrorCode error = ERROR_SUCCESS;
    if (object->folder) {
        error = ERROR_INVALID_FUNCTION;
    } else if (!(forWriting ? object->canWrite : object->canRead)) {
        error = ERROR_ACCESS_DENIED;
    } else if (buffer == nullptr && size != 0) {
        error = ERROR_NOACCESS;
    }
    if (error != ERROR_SUCCESS) {
        setLastError(error);
        return nullptr;
    }
    return object;
}

} // namespace

namespace internal {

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

Handle createFileWithPermissions(const std::string& path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                                 std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes,
                                 std::optional<unsigned> permissions) noexcept
{
    try {
        return openFile(path, desiredAccess, shareMode, creationDisposition, flagsAndAttributes, permissions);
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

} // namespace internal

Handle createFile(const std::string& path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                  std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes) noexcept
{
    return internal::createFileWithPermissions(path, desiredAccess, shareMode, creationDisposition, flagsAndAttributes,
                                               std::nullopt);
}

bool readFile(Handle file, void* buffer, std::uint32_t bytesToRead, std::uint32_t* bytesRead) noexcept
{
    if (bytesRead != nullptr) {
        *bytesRead = 0;
    }
    const auto object = dataHandle(file, false, buffer, bytesToRead);
    if (object == nullptr) {
        return false;
    }
    std::uint32_t done = 0;
    while (done < bytesToRead) {
        const ssize_t got = ::read(object->descriptor, static_cast<char*>(buffer) + done, bytesToRead - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            setLastError(fromErrno(errno));
            return false;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::uint32_t>(got);
        if (bytesRead != nullptr) {
            *bytesRead = done;
        }
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

bool writeFile(Handle file, const void* buffer, std::uint32_t bytesToWrite, std::uint32_t* bytesWritten) noexcept
{
    if (bytesWritten != nullptr) {
        *bytesWritten = 0;
    }
    const auto object = dataHandle(file, true, buffer, bytesToWrite);
    if (object == nullptr) {
        return false;
    }
    // A short write is carried on until every byte is in or the host says why not (a full volume
    // answers ENOSPC on the write after the last one that fitted).
    std::uint32_t done = 0;
    while (done < bytesToWrite) {
        const ssize_t put = ::write(object->descriptor, static_cast<const char*>(buffer) + done, bytesToWrite - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            setLastError(put < 0 ? fromErrno(errno) : ERROR_DISK_FULL);
            return false;
        }
        done += static_cast<std::uint32_t>(put);
        if (bytesWritten != nullptr) {
            *bytesWritten = done;
        }
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

bool flushFileBuffers(Handle file) noexcept
{
    const auto object = lookupHandleAs<FileObject>(file);
    if (object == nullptr) {
        return false;
    }
    if (!object->canWrite) {
        setLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (const int error = internal::syncDescriptor(object->descriptor); error != 0) {
        setLastError(fromErrno(error));
        return false;
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

bool getFileSizeEx(Handle file, std::int64_t* size) noexcept
{
    const auto object = lookupHandleAs<FileObject>(file);
    if (object == nullptr) {
        return false;
    }
    struct stat info {};
    if (size == nullptr || ::fstat(object->descriptor, &info) != 0) {
        setLastError(size == nullptr ? ERROR_INVALID_PARAMETER : fromErrno(errno));
        return false;
    }
    *size = info.st_size;
    setLastError(ERROR_SUCCESS);
    return true;
}

bool setFilePointerEx(Handle file, std::int64_t distance, std::int64_t* newPosition, std::uint32_t moveMethod) noexcept
{
    const auto object = lookupHandleAs<FileObject>(file);
    if (object == nullptr) {
        return false;
    }
    int whence = SEEK_SET;
    switch (moveMethod) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default: setLastError(ERROR_INVALID_PARAMETER); return false;
    }
    const off_t position = ::lseek(object->descriptor, static_cast<off_t>(distance), whence);
    if (position < 0) {
        setLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : fromErrno(errno));
        return false;
    }
    if (newPosition != nullptr) {
        *newPosition = position;
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

bool getFileInformationByHandle(Handle file, FileInformation* information) noexcept
{
    const auto object = lookupHandleAs<FileObject>(file);
    if (object == nullptr) {
        return false;
    }
    struct stat info {};
    if (information == nullptr || ::fstat(object->descriptor, &info) != 0) {
        setLastError(information == nullptr ? ERROR_INVALID_PARAMETER : fromErrno(errno));
        return false;
    }
    information->attributes = internal::attributesOfDescriptor(object->descriptor);
    if (information->attributes == INVALID_FILE_ATTRIBUTES) {
        information->attributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    }
    information->size = static_cast<std::uint64_t>(info.st_size);
    information->numberOfLinks = static_cast<std::uint32_t>(info.st_nlink);
    information->volumeSerialNumber = static_cast<std::uint64_t>(info.st_dev);
    information->fileIndex = static_cast<std::uint64_t>(info.st_ino);
    setLastError(ERROR_SUCCESS);
    return true;
}

} // namespace oslayer
