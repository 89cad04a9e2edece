#pragma once
// Small files that must be whole after a crash: written beside their place as "<name>.tmp",
// synced, and renamed over the old file in one step.

#include <string>

namespace orv::updater_components {

/// The temporary name a durable write of the file uses.
std::string temporaryNameOf(const std::string& path);

/// Replaces the file by the bytes in one step, synced to disk. False when it failed; the old file
/// is then untouched and no temporary is left.
bool writeFileDurably(const std::string& path, const std::string& bytes);

/// Puts the folder `from` at `to` in one step; a folder standing at `to` ends up at `from`. Throws
/// std::system_error when it cannot.
void replaceFolder(const std::string& from, const std::string& to);

/// Writes all the bytes to the open file and waits until they are on the disk; false when either
/// failed.
bool writeAllAndSync(int descriptor, const std::string& bytes);

/// Waits until the file's data is on the disk; true when it is (or when waiting is off).
bool syncData(int descriptor);

/// Turns the waiting for the disk on (the default) or off, for tests that time the updater's own
/// work and have no power to lose.
void setSyncToDisk(bool enabled);

/// Makes the names in the folder (a new, removed or renamed file) survive a crash; best effort.
void syncFolder(const std::string& folder);

} // namespace orv::updater_components
