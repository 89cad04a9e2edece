#pragma once
// What the two sources of the file calls share: Files.cpp (single entries and volumes) and
// FileMoves.cpp (moves, replacements and copies).

#include <string>
#include <utility>

namespace oslayer::internals {

/// Sets the last error for the host's `error` on `path` (a missing entry as notFoundError tells it:
/// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND) and answers false.
bool failErrno(int error, const std::string& path);

/// Sets the last error to ERROR_SUCCESS and answers true.
bool succeed();

/// The path without the slashes it ends in ("/" stays).
std::string withoutTrailingSlashes(std::string path);

/// Folder and name of a path ("." for a bare name).
std::pair<std::string, std::string> splitPath(const std::string& path);

} // namespace oslayer::internals
