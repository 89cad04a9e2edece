#pragma once
// Files opened as handles (CreateFileW, ReadFile, WriteFile, FlushFileBuffers, SetFilePointerEx,
// SetEndOfFile, GetFileSizeEx, GetFileInformationByHandle), with Windows semantics on this host.
//
// - Names are compared without regard to case, as Windows does: opening "Data.BIN" opens an
//   existing "data.bin"; CREATE_NEW of a name whose case differs from an existing entry fails.
// - Only disk files and, with FILE_FLAG_BACKUP_SEMANTICS, folders are opened. A pipe, device or
//   socket standing at a path (which Windows cannot have there) is refused with
//   ERROR_CANT_ACCESS_FILE without blocking: the open never waits for a writer of a FIFO.
// - Share modes hold between every handle of the machine, in this process and in others: an open
//   whose access a holder does not share, or whose share mode refuses a holder's access, fails
//   with ERROR_SHARING_VIOLATION; so do deleteFile, moveFileEx and replaceFile (oslayer/files/Files.h) on
//   a file held open without FILE_SHARE_DELETE. As on Windows, an open without read, write or
//   delete access (attributes only) takes no part. A refused open changes nothing (CREATE_ALWAYS
//   and TRUNCATE_EXISTING empty the file only once the open is granted). The host cannot keep the
//   share mode of a file the process may not read (not the case as root).
// - What Windows refuses whoever the caller is, the layer refuses too (tests run as root): a
//   read-only file is not opened for writing, a hidden or system file is not replaced by
//   CREATE_ALWAYS without the same attribute (oslayer/files/FileCreation.h), a folder is not opened
//   without FILE_FLAG_BACKUP_SEMANTICS (ERROR_ACCESS_DENIED).
// - Durability: FlushFileBuffers returns once the file's data and size are on the disk; on a
//   folder handle, once the folder's entries are (new, removed and renamed names). With
//   FILE_FLAG_WRITE_THROUGH every WriteFile returns once its bytes are on the disk, and a file the
//   open created has its name on the disk too.
// - As Windows' cache manager does, data written through a handle is sent to the disk behind the
//   writer (here each time 8 MiB have gathered), without waiting for it: a FlushFileBuffers after a
//   large file waits only for what was written last.
//
// The handles are closed with closeHandle (oslayer/Handles.h).

#include "oslayer/security/AccessRights.h"
#include "oslayer/Handles.h"

#include <cstdint>
#include <string>

namespace oslayer {

// Share modes.
inline constexpr std::uint32_t FILE_SHARE_READ = 0x1;
inline constexpr std::uint32_t FILE_SHARE_WRITE = 0x2;
inline constexpr std::uint32_t FILE_SHARE_DELETE = 0x4;

// Creation dispositions.
inline constexpr std::uint32_t CREATE_NEW = 1;
inline constexpr std::uint32_t CREATE_ALWAYS = 2;
inline constexpr std::uint32_t OPEN_EXISTING = 3;
inline constexpr std::uint32_t OPEN_ALWAYS = 4;
inline constexpr std::uint32_t TRUNCATE_EXISTING = 5;

// Flags (the attribute bits of oslayer/files/FileAttributes.h may be given beside them for a new file).
inline constexpr std::uint32_t FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr std::uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
/// Opens a symbolic link itself instead of its target. The host has no data in a link: such an
/// open of a link fails with ERROR_CANT_ACCESS_FILE, so a caller that asks for it never writes
/// through a link. Without it a link is followed, but no file is created through a link that leads
/// nowhere (ERROR_FILE_NOT_FOUND).
inline constexpr std::uint32_t FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

/// CreateFileW. Answers a handle, or INVALID_HANDLE_VALUE with the last error: ERROR_FILE_NOT_FOUND
/// or ERROR_PATH_NOT_FOUND, ERROR_FILE_EXISTS (CREATE_NEW of an existing name), ERROR_ACCESS_DENIED,
/// ERROR_SHARING_VIOLATION, ERROR_CANT_ACCESS_FILE, ERROR_INVALID_PARAMETER. On success of
/// CREATE_ALWAYS or OPEN_ALWAYS the last error is ERROR_ALREADY_EXISTS when the file existed, else
/// ERROR_SUCCESS.
Handle createFile(const std::string& path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                  std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes) noexcept;

/// ReadFile at the handle's position: true with *bytesRead 0 at the end of the file.
bool readFile(Handle file, void* buffer, std::uint32_t bytesToRead, std::uint32_t* bytesRead) noexcept;

/// WriteFile at the handle's position (at the end for FILE_APPEND_DATA without FILE_WRITE_DATA).
/// All the bytes or a failure: ERROR_DISK_FULL when the volume is full, with *bytesWritten the
/// bytes that did reach the file. ERROR_ACCESS_DENIED for a handle opened without write access.
bool writeFile(Handle file, const void* buffer, std::uint32_t bytesToWrite, std::uint32_t* bytesWritten) noexcept;

/// FlushFileBuffers: the file's data (or a folder's entries) on the disk. The handle needs write
/// access (GENERIC_WRITE, FILE_WRITE_DATA or FILE_APPEND_DATA), else ERROR_ACCESS_DENIED.
bool flushFileBuffers(Handle file) noexcept;

// Move methods.
inline constexpr std::uint32_t FILE_BEGIN = 0;
inline constexpr std::uint32_t FILE_CURRENT = 1;
inline constexpr std::uint32_t FILE_END = 2;

/// SetFilePointerEx: moves the handle's position by the distance from the start, the position or
/// the end; the new position in *newPosition (may be null). A position before the start fails
/// with ERROR_NEGATIVE_SEEK, an unknown method with ERROR_INVALID_PARAMETER.
bool setFilePointerEx(Handle file, std::int64_t distance, std::int64_t* newPosition, std::uint32_t moveMethod) noexcept;

/// SetEndOfFile: the file ends at the handle's position (cut short or lengthened with zeros). The
/// handle needs FILE_WRITE_DATA (GENERIC_WRITE): one opened to append only, or without write
/// access, fails with ERROR_ACCESS_DENIED.
bool setEndOfFile(Handle file) noexcept;

/// GetFileSizeEx.
bool getFileSizeEx(Handle file, std::int64_t* size) noexcept;

/// What GetFileInformationByHandle tells of an open file.
struct FileInformation {
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;
    std::uint32_t numberOfLinks = 0;
    /// The volume and the file's index on it: two handles of the same file have the same pair.
    std::uint64_t volumeSerialNumber = 0;
    std::uint64_t fileIndex = 0;
    /// When the file's data was last written, in 100-nanosecond ticks since 1601 (ftLastWriteTime).
    std::uint64_t lastWriteTime = 0;
};

/// GetFileInformationByHandle.
bool getFileInformationByHandle(Handle file, FileInformation* information) noexcept;

} // namespace oslayer
