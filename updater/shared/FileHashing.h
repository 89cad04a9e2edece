#pragma once
// Digests of files as the update manifests give them (lower-case hexadecimal: MD5 decides whether a
// copy is current, SHA-256 is checked right before a file is moved into place), their comparison,
// and the two small folder and link operations of the updater's components.

#include "foundation/AbortSignal.h"

#include <string>

namespace holvex::fundamentals {

enum class HashingFunction { Md5 = 0, Sha256 = 1 };

/// What a hasher does with a symbolic link at the path itself: hash what it leads to, or refuse it
/// as it refuses a folder (folders above the name are followed either way).
enum class LinkAtPath { Followed, Refused };

/// The process-wide abort signal of work that always runs to its end: never raised.
const AbortSignal& neverRaisedAbortSignal();

/// Digest of the whole file, read in blocks of 16,384 bytes; the empty text once the abort signal
/// is raised. Throws TracedError when the size cannot be read, the file cannot be opened (a
/// folder, a pipe or a device in its place included, and a link when `link` refuses it) or a read
/// fails.
std::string hashFileMd5(const std::string& path, const AbortSignal& abortSignal,
                        LinkAtPath link = LinkAtPath::Followed);
std::string hashFileSha256(const std::string& path, const AbortSignal& abortSignal,
                           LinkAtPath link = LinkAtPath::Followed);

/// True when the file's digest equals the expected one byte for byte (no case folding); a
/// mismatch logs "Hash verification failed; is <digest>, should be <expected>". An empty expected
/// digest never verifies, since callers move or run what passes. A value of `hashingFunction` that
/// is neither Md5 nor Sha256 hashes nothing and compares the empty text. The hashers' errors reach
/// the caller. The abort signal is not consulted: a verification always runs to its end.
bool verifyFile(const std::string& path, const std::string& expectedHash, const AbortSignal& abortSignal,
                HashingFunction hashingFunction, LinkAtPath link = LinkAtPath::Followed);

} // namespace holvex::fundamentals

namespace holvex::file_system {

/// Makes sure the folder and its parents exist. Throws DirectoryError "The 'directory' already
/// exists as a file." when something else stands there, and "Could not create directory." when
/// creating fails.
void createDirectoryPaths(const std::string& path);

/// Symbolic links are not created by the updater: always throws std::logic_error
/// "Not implemented, holvex::file_system::CreateSymlink".
void CreateSymlink(const std::string& link, const std::string& target);

} // namespace holvex::file_system
