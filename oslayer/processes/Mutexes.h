#pragma once
// Named mutexes (CreateMutexW, OpenMutexW) as markers that a program runs: a named mutex exists
// while any process holds a handle to it, and disappears when the last one closes it or ends.
//
// On this host a named mutex is a file in the user's runtime folder (mutexFolder) on which every
// handle holds a shared flock, so the kernel releases it when its holder dies, however it dies.
// The folder and the files are the user's alone (0700 and 0600): other host users neither see nor
// open the names, whatever security attributes the creator passes. Creating, opening and the last
// close are serialised by a lock on the folder's guard file, so exactly one of two racing creators
// is told that the object did not exist before. The guard is waited for up to two seconds: a
// process stopped while it held it fails the others' operations (ERROR_TIMEOUT) instead of stopping
// them for good. Names are case-sensitive; the "Local\" and "Global\"
// namespaces are kept apart as on Windows. Waiting on a mutex and owning it are not offered: a
// handle's existence is what callers rely on.
// The folder is looked at and made level by level through descriptors, following no link at its own
// two levels, and held open once made sure of: the guard and the mutexes' files are made, opened
// and removed in the folder so held, so that a link put on the way to it afterwards (a process with
// more rights than the user may take its runtime folder from the user) leads none of them elsewhere.

#include "oslayer/Handles.h"
#include "oslayer/security/Security.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace oslayer {

inline constexpr std::uint32_t MUTEX_ALL_ACCESS = 0x001F0001;

/// CreateMutexW: a handle to the named mutex, new (last error ERROR_SUCCESS) or existing (last error
/// ERROR_ALREADY_EXISTS); an empty name gives an unnamed mutex. NULL_HANDLE with ERROR_NOT_SUPPORTED
/// for an initial owner, or ERROR_ACCESS_DENIED when the runtime folder is not the user's alone.
Handle createMutex(const SecurityAttributes* attributes, bool initialOwner, const std::string& name) noexcept;

/// OpenMutexW: a handle to an existing named mutex, or NULL_HANDLE with ERROR_FILE_NOT_FOUND.
Handle openMutex(std::uint32_t desiredAccess, bool inheritHandle, const std::string& name) noexcept;

/// The user's folder of named mutexes: under a machine root <root>/runtime/<uid>/mutexes; else
/// $XDG_RUNTIME_DIR/orv/mutexes, or /tmp/orv-runtime-<uid>/mutexes without that variable. Made
/// when missing; nothing (with ERROR_ACCESS_DENIED) when a part of it is not a folder of the user's
/// that only the user may enter.
std::optional<std::filesystem::path> mutexFolder();

} // namespace oslayer
