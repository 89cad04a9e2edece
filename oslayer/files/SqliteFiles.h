#pragma once
// The files SQLite opens for the programs, opened as Windows opens them: CreateFileW reaches only
// disk files and folders, so no database, journal or log file can be a pipe or a device there.
// This host's files can: SQLite's own open would wait for a writer of a pipe swapped in at a
// database path, for good. With the guard installed, every open SQLite makes in this process is
// non-blocking and keeps only a regular file or a folder; anything else fails as a file that
// cannot be opened (SQLITE_CANTOPEN). The two devices SQLite itself reads ("/dev/urandom" for its
// seed, "/dev/null" to fill a low descriptor) stay open to it.

namespace oslayer {

/// Installs the guard into SQLite's file layer, once per process; later calls do nothing. Call it
/// before the first database is opened. False when SQLite's file layer cannot take it.
bool guardSqliteFileOpens() noexcept;

} // namespace oslayer
