#pragma once
// What CreateFileW answers when an existing file is opened for writing. The host's open() would
// let root write any file; Windows refuses what the file's attributes forbid, whoever the caller is:
// - any open for writing of a read-only file;
// - CREATE_ALWAYS (replace the content of an existing file, or create it) of a hidden or system
//   file, unless the requested attributes carry the same bit. Opening an existing file for writing
//   without replacing it (OPEN_EXISTING, OPEN_ALWAYS) is not refused for being hidden.

#include "oslayer/files/FileAttributes.h"
#include "oslayer/WinError.h"

#include <cstdint>
#include <string>

namespace oslayer {

/// ERROR_SUCCESS when the existing file may be opened for writing without being replaced;
/// ERROR_ACCESS_DENIED when it is read-only. A missing file, a folder, or one whose attributes
/// cannot be read, is left to the open itself (ERROR_SUCCESS).
ErrorCode checkOpenForWriting(const std::string& path) noexcept;

/// ERROR_SUCCESS when the file may be opened with CREATE_ALWAYS; ERROR_ACCESS_DENIED when it
/// exists and is read-only, or is hidden or system while `attributes` does not ask for the same
/// bit. A missing file, or one whose attributes cannot be read, is left to the open itself
/// (ERROR_SUCCESS).
ErrorCode checkCreateAlways(const std::string& path, std::uint32_t attributes = FILE_ATTRIBUTE_NORMAL) noexcept;

} // namespace oslayer
