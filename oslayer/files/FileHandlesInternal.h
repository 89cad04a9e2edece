#pragma once
// What the layer's own writers add to CreateFileW on this host.

#include "oslayer/Handles.h"

#include <cstdint>
#include <optional>
#include <string>

namespace oslayer::internals {

/// createFile, where a file the open creates gets exactly the host's permission bits given
/// (instead of those a new file gets from the process), before the handle is handed out.
Handle createFileWithPermissions(const std::string& path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                                 std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes,
                                 std::optional<unsigned> permissions) noexcept;

} // namespace oslayer::internals
