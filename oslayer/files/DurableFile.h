#pragma once
// Replacing a file's content so that it survives a crash and a power cut, built only from the
// layer's Windows calls (CreateFileW, WriteFile, FlushFileBuffers, MoveFileExW): the same steps run
// on Windows. Product code above the layer reaches it through holvex::file_system::writeFileDurably
// (foundation/files/DurableFile.h); inside the layer, the registry's hives and the machine's seeds are
// written with it.
//
// Steps: a "<path>.tmp" that a crash left is deleted (one another writer holds is not); the bytes
// are written to a new "<path>.tmp" beside the file (with the hidden and system bits and the
// security - owner, group, access list - of the file it replaces, as a replaced file keeps them, and
// on this host its permissions; held, sharing only deletion, until it has taken the
// file's place), flushed to the disk, then moved over the file with MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH.
//
// What it guarantees:
// - After a kill at any moment: the file holds its old bytes or the new ones, whole. A
//   "<path>.tmp" may stay behind; the next write replaces it.
// - After a power cut at any moment: the same; and once the call returned true, the new bytes.
//   The file is never found empty or cut short, because its bytes are on the disk before its name
//   leads to them.
// - A failure (full disk, a read-only or held file, a missing folder, a replaced file whose
//   security cannot be read) leaves the old file as it was and no temporary of its own; the last
//   error says why. Only a failed flush of the folder after the rename answers false with the new
//   bytes already in place.
// What it does not:
// - Two writers of one file at once: the second fails with ERROR_SHARING_VIOLATION while the first
//   holds the temporary; neither is merged into the other, the last to finish wins.
// - Other names of the old file (hard links) keep the old bytes: the new bytes are a new file.
// - The folder must exist; it is not created.

#include <functional>
#include <string>
#include <string_view>

namespace oslayer {

/// The temporary name a durable write of the file uses.
std::string durableTemporaryOf(const std::string& path);

/// Replaces the file's content with the bytes (creating the file when it is missing), durably as
/// above. False with the last error on failure.
bool writeFileDurably(const std::string& path, std::string_view bytes) noexcept;

/// writeFileDurably with a last look: `beforeMove` runs once the new bytes are on the disk beside the
/// file, right before they take its place. When it answers false (or throws) nothing is replaced,
/// the temporary goes, and the write fails with ERROR_CANCELLED.
bool writeFileDurably(const std::string& path, std::string_view bytes, const std::function<bool()>& beforeMove) noexcept;

/// FlushFileBuffers on a folder: the names in it (new, removed, renamed) are on the disk when it
/// returns true. False with the last error (ERROR_PATH_NOT_FOUND, ERROR_DIRECTORY for a file).
bool flushFolder(const std::string& folder) noexcept;

} // namespace oslayer
