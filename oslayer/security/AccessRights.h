#pragma once
// The access rights that files, folders and their access lists share (DELETE, the generic rights,
// the file-specific rights).

#include <cstdint>

namespace oslayer {

// Standard and generic rights.
inline constexpr std::uint32_t DELETE = 0x00010000;
inline constexpr std::uint32_t READ_CONTROL = 0x00020000;
inline constexpr std::uint32_t WRITE_DAC = 0x00040000;
inline constexpr std::uint32_t GENERIC_ALL = 0x10000000;
inline constexpr std::uint32_t GENERIC_EXECUTE = 0x20000000;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr std::uint32_t GENERIC_READ = 0x80000000;

// Rights specific to files and folders.
inline constexpr std::uint32_t FILE_READ_DATA = 0x0001;
inline constexpr std::uint32_t FILE_WRITE_DATA = 0x0002;
/// Writing at the end only: every WriteFile of such a handle appends, whatever its position.
inline constexpr std::uint32_t FILE_APPEND_DATA = 0x0004;
/// On a folder: creating a file in it (the bit of FILE_WRITE_DATA).
inline constexpr std::uint32_t FILE_ADD_FILE = 0x0002;
inline constexpr std::uint32_t FILE_DELETE_CHILD = 0x00000040;
inline constexpr std::uint32_t FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr std::uint32_t FILE_ALL_ACCESS = 0x001F01FF;
inline constexpr std::uint32_t FILE_GENERIC_READ = 0x00120089;
inline constexpr std::uint32_t FILE_GENERIC_WRITE = 0x00120116;
inline constexpr std::uint32_t FILE_GENERIC_EXECUTE = 0x001200A0;

} // namespace oslayer
