#pragma once
// The name helpers the layer's file calls share with finding names without case.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <sys/stat.h>

namespace oslayer::internals {

/// The folder's path and a name in it joined ("." and "" name the working folder).
std::string joinPath(const std::string& folder, const std::string& name);

/// The path without the slashes it ends in ("/" stays).
std::string withoutTrailingSlashes(std::string path);

/// Folder and name of a path ("." for a bare name).
std::pair<std::string, std::string> splitPath(const std::string& path);

/// Whether two names are the same when compared without regard to case: code point by code point,
/// each made lower case (Poco::UTF8::icompare's comparison; a byte that starts no valid sequence
/// counts as one code point of its own).
bool equalWithoutCase(const std::string& left, const std::string& right);

/// The code points of the name, each made lower case, as equalWithoutCase compares them: two names
/// are equal without case exactly when their folded forms are equal.
std::u32string foldedName(const std::string& name);

/// Whether the name's folded form is `folded` (foldedName), without folding an ASCII name.
bool foldsTo(const std::string& name, const std::u32string& folded);

/// The name in the folder whose folded form is `folded` (foldedName), the first in byte order when
/// several are; empty when none is; nothing when the folder cannot be listed. `status` is the
/// folder's lstat (a directory) from the caller's search, or null when it has none (nothing is kept
/// of the folder then). FolderNames.cpp says what is kept of a folder between searches.
std::optional<std::string> entryWithFoldedName(const std::string& folder, const struct stat* status,
                                               const std::u32string& folded);

/// The entry existingCaseOf finds, with what the search learnt of it on the way, so that a file
/// call asks the host nothing twice. Each fact is the host's answer at one moment of the search;
/// another program may have changed the entry since, as it may after any call.
struct FoundEntry {
    std::string path;      ///< what existingCaseOf answers (the path as given if the search failed)
    int error = 0;         ///< 0 when `path` exists (lstat, the link itself), else lstat's errno
    struct stat info {};   ///< the lstat of `path` when it exists
    /// When error is ENOENT: whether folderOf(path) (DiskSync.h) exists as a folder, links
    /// followed; that tells a missing file (ERROR_FILE_NOT_FOUND) from a missing path.
    bool inFolder = false;
};

/// existingCaseOf(path) and the facts above, at the cost of the search alone where it learnt them
/// (one lstat of a missing path, one of its folder, one listing of that folder).
FoundEntry findEntry(const std::string& path) noexcept;

/// The Windows error for an entry findEntry did not find: ERROR_FILE_NOT_FOUND in a folder that
/// exists, ERROR_PATH_NOT_FOUND without one, or the host's error made a Windows one.
std::uint32_t notFoundErrorOf(const FoundEntry& entry) noexcept;

} // namespace oslayer::internals
