#pragma once
// Files that must survive a power cut, not only a crash: the one writer that replaces a file's
// content durably, and the flushes that make names and data reach the disk.
//
// writeFileDurably writes the bytes beside the file as "<path>.tmp", flushes them to the disk, and
// moves them over the file with MOVEFILE_WRITE_THROUGH (oslayer/files/DurableFile.h has the steps).
// - After a kill at any moment the file holds its old bytes or the new ones, whole; a "<path>.tmp"
//   may stay behind, and the next write replaces it.
// - After a power cut at any moment: the same, and once it returned true, the new bytes. The file
//   is never found empty or cut short.
// - A failure (a full disk, a read-only file, a file another writer holds, a missing folder)
//   leaves the old file as it was and no temporary, and is logged with the system's reason.
// - Two writers of one file take turns: the second waits (up to five seconds) while the first
//   writes, and the last to finish wins; nothing is merged. The new bytes do not reach other hard
//   links of the file, and the folder is not created.
//
// The flushes tell the disk to keep what the cache holds: a folder's flush its names (files created,
// renamed or deleted in it), a file's flush its data. Nothing is promised of the order in which
// changes not yet flushed reach the disk: a step that must be there before the next one (a file
// deleted before the record that says so goes) flushes its folder first.

#include <functional>
#include <string>
#include <string_view>

namespace holvex::file_system {

/// The temporary name a durable write of the file uses ("<path>.tmp").
std::string durableTemporaryOf(const std::string& path);

/// Replaces the file's content with the bytes, durably as above. False after a logged error.
bool writeFileDurably(const std::string& path, std::string_view bytes);

/// What a durable write with a last look came to.
enum class DurableWrite {
    Written,
    /// The last look answered false: the file is as it was, no temporary stays, nothing is logged.
    Withdrawn,
    /// As writeFileDurably's false, after a logged error.
    Failed,
};

/// writeFileDurably with a last look: `stillMeant` runs once the new bytes are on the disk beside
/// the file, right before they take its place (again after each wait for another writer), so that a
/// caller can check that the file still holds what the bytes were made from. A change that lands
/// between that look and the replace is not seen.
DurableWrite writeFileDurably(const std::string& path, std::string_view bytes, const std::function<bool()>& stillMeant);

/// Flushes the folder's names to the disk. False after a logged warning.
bool flushFolder(const std::string& folder);

/// Flushes the file's data to the disk. False after a logged warning.
bool flushFile(const std::string& path);

/// Flushes every file's data and every folder's names in the tree below the folder, the folder's
/// own names included (links are not followed). False after a logged warning for each failure.
bool flushTree(const std::string& folder);

} // namespace holvex::file_system
