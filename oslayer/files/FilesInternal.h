#pragma once
// What the two sources of the file calls share: Files.cpp (single entries and volumes) and
// FileMoves.cpp (moves, replacements and copies).

#include <string>

namespace oslayer::internals {

/// Sets the last error for the host's `error` on `path` (a missing entry as notFoundError tells it:
/// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND) and answers false.
bool failErrno(int error, const std::string& path);

/// Sets the last error to ERROR_SUCCESS and answers true.
bool succeed();

} // namespace oslayer::internals
