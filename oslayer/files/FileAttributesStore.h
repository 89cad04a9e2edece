#pragma once
// Values the layer keeps with a file or folder (its Windows attributes, its security): in an
// extended attribute of the entry, so they follow renames and go with the entry. Where the file
// system takes none (and for symbolic links, which take none) they are kept in memory, by device
// and inode, for the life of the process.

#include <cstdint>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace oslayer::internals {

struct FoundEntry;

/// Reads the value kept under the name for the entry (`info` from lstat of the path) into `value`,
/// none when nothing is kept. Answers 0 or an errno value: a value that cannot be read (denied, an
/// I/O error) is a failure, never none.
int readKeptValue(const std::string& path, const struct stat& info, const char* name,
                  std::optional<std::string>& value);

/// The same for the open file or folder (`info` from fstat of it).
int readKeptValueOf(int descriptor, const struct stat& info, const char* name, std::optional<std::string>& value);

/// Keeps the value under the name, or forgets it for nullopt. Answers 0 or an errno value. The
/// owner may change what is kept even for an entry it may not write, as on Windows.
int writeKeptValue(const std::string& path, const struct stat& info, const char* name,
                   const std::optional<std::string>& value);

/// The Windows attributes of an entry the name search found (error 0), from what the search learnt
/// of it and the values kept with it; kept bits that cannot be read count as none.
std::uint32_t attributesOfFound(const FoundEntry& entry);

/// The Windows attributes of an open file or folder (as getFileAttributes gives them for its path,
/// kept bits that cannot be read counting as none), or INVALID_FILE_ATTRIBUTES when the descriptor
/// cannot be read.
std::uint32_t attributesOfDescriptor(int descriptor) noexcept;

} // namespace oslayer::internals
