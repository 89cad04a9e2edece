#include "oslayer/files/FileHandles.h"

#include "oslayer/files/DiskSync.h"
#include "oslayer/files/FileAttributes.h"
#include "oslayer/files/FileAttributesStore.h"
#include "oslayer/files/FileCreation.h"
#include "oslayer/files/FileHandlesInternal.h"
#include "oslayer/files/FileNamesInternal.h"
#include "oslayer/files/FileSharing.h"
#include "oslayer/files/Files.h"
#include "oslayer/machine/FlushSeed.h"
#include "oslayer/files/RedirectionTrustInternal.h"
#include "oslayer/WinError.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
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
    FileObject(int descriptor, int markDescriptor, bool folder, bool canRead, bool canWrite, bool appendOnly)
        : descriptor(descriptor),
          markDescriptor(markDescriptor),
          folder(folder),
          canRead(canRead),
          canWrite(canWrite),
          appendOnly(appendOnly)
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
    /// Opened for appending only (FILE_APPEND_DATA without FILE_WRITE_DATA).
    const bool appendOnly;
    /// Bytes written through the handle since its data was last sent to the disk.
    std::atomic<std::uint64_t> unsent{0};
};

/// Windows' cache manager writes a file's data behind its writer within about a second, so that
/// FlushFileBuffers after a large file waits for little; the host keeps changed data in memory for
/// half a minute. Each time this much has been written through a handle, its sending is started.
constexpr std::uint64_t writeBehindBytes = 8u << 20;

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
    /// The status of the existing entry opened (from its entry descriptor).
    struct stat status {};
    /// The access mode `data` was opened with (O_ACCMODE bits).
    int dataAccess = O_RDONLY;

    Descriptors() = default;

    /// Opens the data descriptor, remembering its access mode.
    void openData(const char* path, int flags, mode_t mode = 0)
    {
        data = openRetrying(path, flags, mode);
        dataAccess = flags & O_ACCMODE;
    }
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
    const int mode = descriptors.dataAccess;
    if (descriptors.data == descriptors.entry || mode == O_RDONLY || mode == O_RDWR) {
        descriptors.marks = descriptors.data;
    } else {
        descriptors.marks = internals::reopenForReading(descriptors.data);
    }
    if (descriptors.marks < 0 || descriptors.marks == descriptors.entry) {
        // No description to mark (an attributes-only open, or a file the process may not read):
        // this open takes no part in sharing.
        return ERROR_SUCCESS;
    }
    return internals::claimSharing(descriptors.marks, held, refused);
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

/// What an open asks for, decoded from its rights, disposition and flags.
struct OpenRequest {
    std::string resolved;
    std::uint32_t disposition = 0;
    std::optional<unsigned> permissions;
    bool read = false;
    bool write = false;
    bool appendOnly = false;
    bool truncate = false;
    bool backupSemantics = false;
    bool noFollow = false;
    /// The open may change the file or its name, in a process that enforces redirection trust:
    /// `resolved` leads through its folder held open, and a link at the name is not followed.
    bool trusted = false;
    bool writeThrough = false;
    std::uint32_t requestedAttributes = 0;
    unsigned held = 0;
    unsigned refused = 0;
    /// For a name just found missing by the search: whether its folder exists as one.
    std::optional<bool> inFolder;
};

/// How one look-and-open went: done, the name changed under it (look again), or failed.
struct Attempt {
    enum Outcome { Done, Again, Failed } outcome;
    ErrorCode error = ERROR_SUCCESS;
};

Attempt failed(ErrorCode error)
{
    return {Attempt::Failed, error};
}

/// Opens the entry that stands at the name (`entry` is what lstat saw): its kind is checked before
/// anything opens it for data, so that a FIFO, socket or device is never opened and the open never
/// blocks.
Attempt openExisting(const OpenRequest& request, const struct stat& entry, Descriptors& descriptors, bool& folder)
{
    if (request.disposition == CREATE_NEW) {
        return failed(ERROR_FILE_EXISTS);
    }
    // A link the open may not follow: refused as the flag or the policy says.
    const auto refusedLink = [&] {
        return failed(request.noFollow ? ERROR_CANT_ACCESS_FILE : internals::refuseUntrustedMountPoint());
    };
    const bool noFollow = request.noFollow || request.trusted;
    if (S_ISLNK(entry.st_mode) && noFollow) {
        return refusedLink();
    }
    // An entry descriptor opened already came with its own status (openFile).
    struct stat info = entry;
    if (descriptors.entry < 0) {
        descriptors.entry =
            openRetrying(request.resolved.c_str(), O_PATH | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
        if (descriptors.entry < 0) {
            if (errno == ENOENT && S_ISLNK(entry.st_mode)) {
                // A link to nothing: no file is created through it.
                return failed(ERROR_FILE_NOT_FOUND);
            }
            if (errno == ENOENT) {
                return {Attempt::Again};
            }
            return failed(errno == ELOOP ? ERROR_CANT_ACCESS_FILE : fromErrno(errno));
        }
        if (::fstat(descriptors.entry, &info) != 0) {
            return failed(fromErrno(errno));
        }
    }
    if (S_ISLNK(info.st_mode)) {
        return refusedLink(); // a link put at the name since it was looked at
    }
    descriptors.status = info;
    folder = S_ISDIR(info.st_mode);
    if (folder && (!request.backupSemantics || request.truncate)) {
        return failed(ERROR_ACCESS_DENIED);
    }
    if (!folder && !S_ISREG(info.st_mode)) {
        return failed(ERROR_CANT_ACCESS_FILE);
    }
    if (!folder && (request.write || request.truncate)) {
        const ErrorCode refusal = request.disposition == CREATE_ALWAYS
                                      ? checkCreateAlways(request.resolved, request.requestedAttributes)
                                      : checkOpenForWriting(request.resolved);
        if (refusal != ERROR_SUCCESS) {
            return failed(refusal);
        }
    }
    const std::string self = "/proc/self/fd/" + std::to_string(descriptors.entry);
    if (folder) {
        descriptors.openData(self.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else if (!request.read && !request.write && !request.truncate) {
        // Attributes only: a descriptor to read them by, which needs no read permission.
        descriptors.openData(self.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (descriptors.data < 0 && errno == EACCES) {
            descriptors.data = descriptors.entry;
        }
    } else {
        descriptors.openData(self.c_str(), dataFlags(request.read, request.write || request.truncate,
                                                     request.appendOnly, request.writeThrough));
    }
    if (descriptors.data < 0) {
        return failed(fromErrno(errno));
    }
    return {Attempt::Done};
}

/// Creates the file at a name where nothing stands. The new file is made without a name, takes its
/// marks, and only then gets its name: nobody can open or delete it before its share mode holds.
Attempt createNew(const OpenRequest& request, Descriptors& descriptors)
{
    if (request.disposition == OPEN_EXISTING || request.disposition == TRUNCATE_EXISTING) {
        if (request.inFolder) {
            return failed(*request.inFolder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        }
        return failed(notFoundError(request.resolved));
    }
    const mode_t mode = request.permissions.value_or(0666);
    descriptors.openData(internals::folderOf(request.resolved).c_str(),
                         dataFlags(request.read, true, request.appendOnly, request.writeThrough) | O_TMPFILE, mode);
    if (descriptors.data >= 0) {
        if (request.permissions) {
            ::fchmod(descriptors.data, *request.permissions);
        }
        if (const ErrorCode error = claim(descriptors, request.held, request.refused); error != ERROR_SUCCESS) {
            return failed(error);
        }
        const std::string self = "/proc/self/fd/" + std::to_string(descriptors.data);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, request.resolved.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            const int error = errno;
            descriptors.close();
            if (error == EEXIST && request.disposition != CREATE_NEW) {
                return {Attempt::Again};
            }
            return failed(error == EEXIST ? ERROR_FILE_EXISTS : fromErrno(error));
        }
        return {Attempt::Done};
    }
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
        // A file system without unnamed files: created under its name, then marked.
        descriptors.openData(request.resolved.c_str(),
                             dataFlags(request.read, request.write, request.appendOnly, request.writeThrough)
                                 | O_CREAT | O_EXCL | O_NOFOLLOW,
                             mode);
        if (descriptors.data < 0) {
            if (errno == EEXIST && request.disposition != CREATE_NEW) {
                return {Attempt::Again};
            }
            return failed(errno == EEXIST ? ERROR_FILE_EXISTS : fromErrno(errno));
        }
        if (request.permissions) {
            ::fchmod(descriptors.data, *request.permissions);
        }
        return {Attempt::Done};
    }
    return failed(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : fromErrno(errno));
}

/// What an open asks for, from its rights, share mode, disposition and flags (the name aside).
OpenRequest requestOf(std::uint32_t access, std::uint32_t shareMode, std::uint32_t disposition,
                      std::uint32_t flagsAndAttributes)
{
    OpenRequest request;
    request.disposition = disposition;
    request.read = (access & readRights) != 0;
    request.write = (access & writeRights) != 0;
    request.appendOnly = (access & FILE_APPEND_DATA) != 0 && (access & positionedWriteRights) == 0;
    request.truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    request.backupSemantics = (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
    request.noFollow = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    request.writeThrough = (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) != 0 && !flushesReturnAtOnce();
    request.requestedAttributes = flagsAndAttributes & settableAttributes;
    request.held = (request.read ? internals::shareRead : 0u) | (request.write ? internals::shareWrite : 0u)
                   | ((access & deleteRights) != 0 ? internals::shareDelete : 0u);
    request.refused = ~shareMode & 0x7u;
    return request;
}

/// The entry of a name that stands as given, opened without following a link, with its status;
/// nothing (no descriptor) when the name is missing, a link or cannot be looked at that way.
internals::FoundEntry openedAsGiven(const std::string& path, Descriptors& descriptors)
{
    internals::FoundEntry found{path};
    const int entry = openRetrying(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0) {
        return found;
    }
    if (::fstat(entry, &found.info) != 0 || S_ISLNK(found.info.st_mode)) {
        ::close(entry);
        return found;
    }
    descriptors.entry = entry;
    return found;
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
    OpenRequest request = requestOf(access, shareMode, disposition, flagsAndAttributes);
    request.permissions = permissions;
    if (disposition == TRUNCATE_EXISTING && !request.write) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const bool changing =
        request.write || request.truncate || (access & deleteRights) != 0 || disposition != OPEN_EXISTING;
    Descriptors descriptors;
    // An open that may change the file or its name acts through its folder as found without links.
    const bool throughTrustedFolder = changing && internals::redirectionTrustEnforced();
    // The search's own look at the name is the first attempt's. An open of a name that stands as
    // given and is no link needs no search (unless it acts through a folder found without links):
    // its entry descriptor, opened without following a link, is that look and the first attempt's
    // descriptor.
    internals::FoundEntry found = throughTrustedFolder ? internals::FoundEntry{} : openedAsGiven(path, descriptors);
    if (descriptors.entry < 0) {
        found = internals::findEntry(path);
    }
    request.resolved = found.path;
    internals::TrustedPath trusted;
    if (throughTrustedFolder) {
        if (const ErrorCode trust = trusted.open(found.path); trust != ERROR_SUCCESS) {
            return fail(trust);
        }
        request.resolved = trusted.path();
        request.trusted = true;
    }
    const std::string& resolved = request.resolved;

    bool existed = false;
    bool folder = false;
    // A name that appears or goes between the look and the open is looked at again.
    for (int attempt = 0; descriptors.data < 0; ++attempt) {
        if (attempt == 3) {
            return fail(ERROR_SHARING_VIOLATION);
        }
        struct stat entry = found.info;
        int looked = found.error;
        request.inFolder.reset();
        if (attempt > 0) {
            looked = ::lstat(resolved.c_str(), &entry) == 0 ? 0 : errno;
        } else if (looked == ENOENT) {
            request.inFolder = found.inFolder;
        }
        Attempt tried{Attempt::Again};
        if (looked == 0) {
            tried = openExisting(request, entry, descriptors, folder);
            existed = tried.outcome == Attempt::Done;
        } else if (looked == ENOENT) {
            tried = createNew(request, descriptors);
        } else {
            return fail(fromErrno(looked));
        }
        if (tried.outcome == Attempt::Failed) {
            return fail(tried.error);
        }
    }

    if (const ErrorCode error = claim(descriptors, request.held, request.refused); error != ERROR_SUCCESS) {
        return fail(error);
    }
    if (existed && request.truncate) {
        // Only now, once the sharing allows it: a refused open leaves the content as it was.
        if (::ftruncate(descriptors.data, 0) != 0) {
            return fail(fromErrno(errno));
        }
    }
    if (!existed) {
        if (request.requestedAttributes != 0) {
            setFileAttributes(resolved, request.requestedAttributes);
        }
        if (request.writeThrough) {
            if (const int error = internals::syncFolder(internals::folderOf(resolved)); error != 0) {
                return fail(fromErrno(error));
            }
        }
    } else if (disposition == CREATE_ALWAYS) {
        setFileAttributes(resolved, request.requestedAttributes == 0 ? FILE_ATTRIBUTE_NORMAL
                                                                     : request.requestedAttributes);
    }

    const int marks = descriptors.marks;
    const bool marksOfItsOwn = marks >= 0 && marks != descriptors.entry;
    const auto object = std::make_shared<FileObject>(descriptors.data, descriptors.marks, folder, request.read,
                                                     request.write, request.appendOnly);
    // The object owns the data and mark descriptors from here: a failure below closes them once.
    descriptors.release();
    if (existed && (request.held & ~request.refused & internals::shareDelete) != 0 && marksOfItsOwn) {
        // The process's own renames of the file, which this open lets go ahead, claim through it.
        internals::noteDeleteAccess(descriptors.status, object, marks);
    }
    const Handle handle = insertHandle(object);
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

namespace internals {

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

} // namespace internals

Handle createFile(const std::string& path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                  std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes) noexcept
{
    return internals::createFileWithPermissions(path, desiredAccess, shareMode, creationDisposition, flagsAndAttributes,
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
    if (object->unsent.fetch_add(bytesToWrite) + bytesToWrite >= writeBehindBytes) {
        object->unsent.store(0);
        internals::startWriteBack(object->descriptor);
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
    object->unsent.store(0);
    if (const int error = internals::syncDescriptor(object->descriptor); error != 0) {
        setLastError(fromErrno(error));
        return false;
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

bool setFilePointerEx(Handle file, std::int64_t distance, std::int64_t* newPosition, std::uint32_t moveMethod) noexcept
{
    const auto object = lookupHandleAs<FileObject>(file);
    if (object == nullptr) {
        return false;
    }
    const int whence = moveMethod == FILE_BEGIN ? SEEK_SET : moveMethod == FILE_CURRENT ? SEEK_CUR
                     : moveMethod == FILE_END   ? SEEK_END
                                                : -1;
    if (whence < 0 || object->folder) {
        setLastError(whence < 0 ? ERROR_INVALID_PARAMETER : ERROR_INVALID_FUNCTION);
        return false;
    }
    const off_t position = ::lseek(object->descriptor, static_cast<off_t>(distance), whence);
    if (position < 0) {
        // Before the start of the file, as Windows calls it.
        setLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : fromErrno(errno));
        return false;
    }
    if (newPosition != nullptr) {
        *newPosition = static_cast<std::int64_t>(position);
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

bool setEndOfFile(Handle file) noexcept
{
    const auto object = lookupHandleAs<FileObject>(file);
    if (object == nullptr) {
        return false;
    }
    if (object->folder || !object->canWrite || object->appendOnly) {
        setLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    const off_t position = ::lseek(object->descriptor, 0, SEEK_CUR);
    int result = position < 0 ? -1 : 0;
    while (result == 0 && ::ftruncate(object->descriptor, position) != 0) {
        if (errno != EINTR) {
            result = -1;
        }
    }
    if (result != 0) {
        setLastError(fromErrno(errno));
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
    information->attributes = internals::attributesOfDescriptor(object->descriptor);
    if (information->attributes == INVALID_FILE_ATTRIBUTES) {
        information->attributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    }
    information->size = static_cast<std::uint64_t>(info.st_size);
    information->numberOfLinks = static_cast<std::uint32_t>(info.st_nlink);
    information->volumeSerialNumber = static_cast<std::uint64_t>(info.st_dev);
    information->fileIndex = static_cast<std::uint64_t>(info.st_ino);
    // From 1601-01-01 to 1970-01-01 in the 100-nanosecond ticks that Windows counts.
    constexpr std::uint64_t ticksTo1970 = 116444736000000000ULL;
    information->lastWriteTime = ticksTo1970 + static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 10000000ULL
                                 + static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 100;
    setLastError(ERROR_SUCCESS);
    return true;
}

} // namespace oslayer
