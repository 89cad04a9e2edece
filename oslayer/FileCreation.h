#pragma once
// What CreateFileW answers when a file is opened for writing with CREATE_ALWAYS (replace the
// content of an existing file, or create it). The host's open() would replace any file root may
// write; Windows refuses an existing file whose attributes forbid it, whoever the caller is.

#include "oslayer/FileAttributes.h"
#include "oslayer/WinError.h"

#include <cstdint>
#include <string>

namespace oslayer {

/// ERROR_SUCCESS when the file may be opened so; ERROR_ACCESS_DENIED when it exists and is
/// read-only, or is hidden or system while `attributes` does not ask for the same bit. A missing
/// file, or one whose attributes cannot be read, is left to the open itself (ERROR_SUCCESS).
ErrorCode checkCreateAlways(const std::string& path, std::uint32_t attributes = FILE_ATTRIBUTE_NORMAL) noexcept;

} // namespace oslayer
