#pragma once
// Waiting for the disk, inside the layer: a file's data and size, or a folder's entries. Each
// returns at once while the flush seed is on (oslayer/machine/FlushSeed.h).

#include <string>

namespace oslayer::internals {

/// fsync of an open file or folder; 0 or an errno value.
int syncDescriptor(int descriptor) noexcept;

/// Starts sending the file's changed data to the disk and returns without waiting for it, so that
/// a later fsync finds most of it there already. A hint: failures show in that fsync.
void startWriteBack(int descriptor) noexcept;

/// The entries of the folder (new, removed and renamed names) on the disk; 0 or an errno value.
int syncFolder(const std::string& folder) noexcept;

/// The folder that holds the path ("." for a bare name).
std::string folderOf(const std::string& path);

} // namespace oslayer::internals
