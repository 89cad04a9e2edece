#pragma once
// Deleting, moving and measuring files with Windows semantics (DeleteFileW, RemoveDirectoryW,
// MoveFileW, PathIsDirectoryEmptyW, GetDiskFreeSpaceExW).
//
// What Windows refuses, the layer refuses with Windows' error numbers, whatever the host would
// allow (tests run as root): a read-only file or folder is not deleted (ERROR_ACCESS_DENIED), a
// move never replaces an existing target (ERROR_ALREADY_EXISTS), and a target name that differs
// from an existing entry only in letter case counts as existing, as Windows compares names.

#include <cstdint>
#include <string>

namespace oslayer {

/// Deletes a file or a symbolic link (never its target). ERROR_ACCESS_DENIED for a read-only
/// file and for a folder; ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when missing.
bool deleteFile(const std::string& path) noexcept;

/// Removes an empty folder, or a symbolic link to a folder. ERROR_ACCESS_DENIED for a read-only
/// folder, ERROR_DIR_NOT_EMPTY, ERROR_DIRECTORY for a file.
bool removeDirectory(const std::string& path) noexcept;

/// Moves or renames a file, folder or link. An existing target (compared without regard to case,
/// the source itself excepted, so a case-only rename goes through) fails with
/// ERROR_ALREADY_EXISTS. A file moved to another device is copied (content, mode, times and
/// attributes) and the source deleted; a folder cannot move across devices
/// (ERROR_NOT_SAME_DEVICE), as on Windows.
bool moveFile(const std::string& from, const std::string& to) noexcept;

/// 1 when the path is a folder without entries, else 0.
int pathIsDirectoryEmpty(const std::string& path) noexcept;

/// Space of the volume that holds the path, or, when the path does not exist yet, of the nearest
/// existing folder above it: bytes free to the caller (honouring reserved blocks), total bytes and
/// total free bytes. Each output may be null.
bool getDiskFreeSpaceEx(const std::string& path, std::uint64_t* freeBytesAvailableToCaller,
                        std::uint64_t* totalNumberOfBytes, std::uint64_t* totalNumberOfFreeBytes) noexcept;

} // namespace oslayer
