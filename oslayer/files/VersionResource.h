#pragma once
// File version resources of program files (GetFileVersionInfoSizeW, GetFileVersionInfoW,
// VerQueryValueW), read from real PE files.
//
// The reader is bounded and defensive: every offset, size and count taken from the file is checked
// against what was actually read before it is used, so a truncated or hostile file fails with an
// error number and never reads outside its buffers. Failures set the thread's last error:
// - ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND / ERROR_ACCESS_DENIED: the file cannot be opened;
// - ERROR_BAD_EXE_FORMAT: not a PE file, or its headers do not hold together;
// - ERROR_RESOURCE_DATA_NOT_FOUND: no usable resource section;
// - ERROR_RESOURCE_TYPE_NOT_FOUND: resources, but no version resource;
// - ERROR_RESOURCE_NAME_NOT_FOUND / ERROR_RESOURCE_LANG_NOT_FOUND: an empty version directory;
// - ERROR_INVALID_DATA: the version block itself is malformed;
// - ERROR_INSUFFICIENT_BUFFER: GetFileVersionInfo was given no room.

#include <cstddef>
#include <cstdint>
#include <string>

namespace oslayer {

/// Size in bytes of the file's version block; 0 on failure (see the last error). The handle is
/// set to 0, as Windows does.
std::uint32_t getFileVersionInfoSize(const std::string& path, std::uint32_t* handle) noexcept;

/// Copies up to `size` bytes of the version block into `data`. The copy is always a well-formed
/// block: a root length larger than what was copied is cut down to the copied size.
bool getFileVersionInfo(const std::string& path, std::uint32_t handle, std::uint32_t size, void* data) noexcept;

/// The type field of a version node: its value is text (UTF-16) or bytes.
inline constexpr std::uint16_t VERSION_VALUE_BINARY = 0;
inline constexpr std::uint16_t VERSION_VALUE_TEXT = 1;

/// Looks a value up in a block made by getFileVersionInfo: "\" for the fixed file information,
/// "\VarFileInfo\Translation", "\StringFileInfo\<lang><codepage>\<name>". Names compare without
/// regard to ASCII case. On success `buffer` points into the block and `length` is the value's
/// length: characters (including the terminating zero) for text values, bytes otherwise. Which
/// of the two it is comes from the node's type, given in `type` when asked for: a file may mark
/// a string's node binary, and its length then counts bytes. The value never reaches past its
/// node, and so never past the block.
/// A missing value answers false with ERROR_RESOURCE_TYPE_NOT_FOUND.
bool verQueryValue(const void* block, const std::u16string& subBlock, const void** buffer,
                   std::uint32_t* length, std::uint16_t* type = nullptr) noexcept;

/// The size in bytes of a value that verQueryValue answered with `length` and `type`.
inline std::size_t versionValueBytes(std::uint32_t length, std::uint16_t type) noexcept
{
    return type == VERSION_VALUE_TEXT ? static_cast<std::size_t>(length) * 2 : length;
}

} // namespace oslayer
