#pragma once
// Windows file attributes (GetFileAttributesW, SetFileAttributesW) on this host.
//
// The read-only, hidden, system and archive bits are kept with the file itself, in an extended
// attribute, so they follow the file through renames and disappear with it. Where the file system
// takes no extended attributes (or for symbolic links, which take none) they are kept in memory
// for the life of the process. The directory and reparse-point bits come from the file's type.
//
// These bits carry Windows meaning in the rest of the layer: a read-only file or folder cannot be
// deleted (ERROR_ACCESS_DENIED), whoever the caller is, as on Windows.

#include <cstdint>
#include <string>

namespace oslayer {

inline constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr std::uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr std::uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

/// The attributes of a file, folder or link (the link itself, not its target; its name found
/// without regard to case, as Windows finds it), or
/// INVALID_FILE_ATTRIBUTES with the last error: ERROR_FILE_NOT_FOUND for a missing entry in an
/// existing folder, ERROR_PATH_NOT_FOUND when a folder on the way is missing.
std::uint32_t getFileAttributes(const std::string& path) noexcept;

/// Sets the changeable bits (read-only, hidden, system, archive); the others are ignored, and
/// FILE_ATTRIBUTE_NORMAL clears them all. False with the last error on failure.
bool setFileAttributes(const std::string& path, std::uint32_t attributes) noexcept;

/// Copies the kept bits of one existing entry to another (used when a move has to copy a file).
bool copyFileAttributes(const std::string& from, const std::string& to) noexcept;

/// What the host adds to a file: permission bits (who may read, write and run it), which Windows
/// does not have. A file the layer creates gets the host's default bits; a replacement
/// (replaceFile, the durable write) takes those of the file it replaces. These read (links
/// followed) and set the low twelve bits; false with the last error (ERROR_FILE_NOT_FOUND,
/// ERROR_PATH_NOT_FOUND, ERROR_INVALID_PARAMETER for a null output).
bool getHostPermissions(const std::string& path, unsigned* permissions) noexcept;
bool setHostPermissions(const std::string& path, unsigned permissions) noexcept;

/// The Windows error for a path that cannot be found: ERROR_FILE_NOT_FOUND when its folder
/// exists, else ERROR_PATH_NOT_FOUND.
std::uint32_t notFoundError(const std::string& path) noexcept;

} // namespace oslayer
