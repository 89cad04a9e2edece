#pragma once
// Creating folders, copying, deleting, moving, replacing, linking and measuring files with Windows
// semantics (CreateDirectoryW, CopyFileW, DeleteFileW, RemoveDirectoryW, MoveFileW, MoveFileExW,
// ReplaceFileW, CreateHardLinkW, PathIsDirectoryEmptyW, GetDiskFreeSpaceExW).
//
// What Windows refuses, the layer refuses with Windows' error numbers, whatever the host would
// allow (tests run as root): a read-only file or folder is not deleted or replaced
// (ERROR_ACCESS_DENIED); a move replaces an existing target only when asked to
// (MOVEFILE_REPLACE_EXISTING, else ERROR_ALREADY_EXISTS), and never a folder; a target name that
// differs from an existing entry only in letter case names that entry, as Windows compares names;
// a file held open by a handle that does not share deletion (oslayer/files/FileHandles.h), in this
// process or another, is not deleted, moved or replaced (ERROR_SHARING_VIOLATION).

#include "oslayer/files/FileNames.h"

#include <cstdint>
#include <string>

namespace oslayer {

/// Deletes a file or a symbolic link (never its target). ERROR_ACCESS_DENIED for a read-only
/// file and for a folder; ERROR_SHARING_VIOLATION for a file held open without FILE_SHARE_DELETE;
/// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when missing.
bool deleteFile(const std::string& path) noexcept;

/// Removes an empty folder, or a symbolic link to a folder. ERROR_ACCESS_DENIED for a read-only
/// folder, ERROR_SHARING_VIOLATION for one held open without FILE_SHARE_DELETE,
/// ERROR_DIR_NOT_EMPTY, ERROR_DIRECTORY for a file.
bool removeDirectory(const std::string& path) noexcept;

/// CreateDirectoryW: one new folder, named as given, in a folder that exists. ERROR_ALREADY_EXISTS
/// when anything stands at the path (compared without regard to case), ERROR_PATH_NOT_FOUND when
/// its folder is missing.
bool createDirectory(const std::string& path) noexcept;

/// CopyFileW: a copy of the file (its content, attributes, times and, on this host, permissions)
/// at `to`, which takes its name only once whole. An existing target fails with ERROR_FILE_EXISTS
/// when `failIfExists`, else is replaced, unless it is a folder, read-only, or hidden or system
/// while the source is not (ERROR_ACCESS_DENIED) or held open without FILE_SHARE_DELETE (ERROR_SHARING_VIOLATION). A source
/// that is no file fails with ERROR_ACCESS_DENIED, one held open for writing by a handle that
/// does not share reading with ERROR_SHARING_VIOLATION.
bool copyFile(const std::string& from, const std::string& to, bool failIfExists) noexcept;

/// MoveFileW: moveFileEx with MOVEFILE_COPY_ALLOWED. Moves or renames a file, folder or link. An
/// existing target (compared without regard to case, the source itself excepted, so a case-only
/// rename goes through) fails with ERROR_ALREADY_EXISTS. A file moved to another device is copied
/// (content, mode, times and attributes) and the source deleted; a folder cannot move across
/// devices (ERROR_NOT_SAME_DEVICE), as on Windows.
bool moveFile(const std::string& from, const std::string& to) noexcept;

inline constexpr std::uint32_t MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr std::uint32_t MOVEFILE_COPY_ALLOWED = 0x2;
/// The move is on the disk when the call returns: the moved file's data and the names in the
/// folders it left and entered (for a copying move, the copy's data before the source goes).
inline constexpr std::uint32_t MOVEFILE_WRITE_THROUGH = 0x8;

/// MoveFileExW. Without MOVEFILE_REPLACE_EXISTING an existing target fails with
/// ERROR_ALREADY_EXISTS; with it, an existing file target is replaced in one step (a reader sees
/// the old file or the new, never neither), under its own name when that differs from the asked one
/// only in case, while a folder target (or a folder source), a read-only target or one held open
/// without FILE_SHARE_DELETE is refused (ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION). A source
/// held open without FILE_SHARE_DELETE does not move (ERROR_SHARING_VIOLATION). Across volumes a
/// file is copied only with MOVEFILE_COPY_ALLOWED (else ERROR_NOT_SAME_DEVICE), and takes its name
/// only once whole; when the source cannot be deleted after the copy, the move succeeds and leaves
/// it in place; a folder never moves across volumes. With MOVEFILE_WRITE_THROUGH, a failure to
/// reach the disk after the names changed is reported (the move is then done but maybe not durable).
bool moveFileEx(const std::string& from, const std::string& to, std::uint32_t flags) noexcept;

inline constexpr std::uint32_t REPLACEFILE_IGNORE_MERGE_ERRORS = 0x2;

/// ReplaceFileW: the file `replacement` takes the name `replaced` in one step, with the attributes
/// (and the host's permissions) of the file it replaces; that file is kept under `backup` when one
/// is given (an existing backup file is replaced), else deleted. Both files must exist
/// (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND). Failures, as Windows reports them:
/// ERROR_UNABLE_TO_REMOVE_REPLACED (nothing changed: the replaced file or the backup is read-only,
/// held open without FILE_SHARE_DELETE, or not a file), ERROR_UNABLE_TO_MOVE_REPLACEMENT (the
/// replacement could not take the name, e.g. held open without FILE_SHARE_DELETE; both files keep
/// their names), ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 (on a volume without hard links only: the
/// replaced file is under the backup name, the replacement under its own).
bool replaceFile(const std::string& replaced, const std::string& replacement, const std::string& backup,
                 std::uint32_t flags) noexcept;

/// CreateHardLinkW: a second name for an existing file. ERROR_ALREADY_EXISTS when the new name is
/// taken (without regard to case), ERROR_ACCESS_DENIED for a folder, ERROR_NOT_SAME_DEVICE across
/// volumes, ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when the file or the new name's folder is
/// missing.
bool createHardLink(const std::string& newName, const std::string& existingFile) noexcept;

/// 1 when the path is a folder without entries, else 0.
int pathIsDirectoryEmpty(const std::string& path) noexcept;

/// Space of the volume that holds the path, or, when the path does not exist yet, of the nearest
/// existing folder above it: bytes free to the caller (honouring reserved blocks), total bytes and
/// total free bytes. Each output may be null.
bool getDiskFreeSpaceEx(const std::string& path, std::uint64_t* freeBytesAvailableToCaller,
                        std::uint64_t* totalNumberOfBytes, std::uint64_t* totalNumberOfFreeBytes) noexcept;

} // namespace oslayer
