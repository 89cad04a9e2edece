#pragma once
// Seeding the machine's disks: the free space its volumes report (oslayer/machine/DiskSpaceSeed.h), and, for
// the whole process, flushes that return at once (oslayer/machine/FlushSeed.h).

#include <cstdint>
#include <optional>

namespace oslayer {

/// Seeds the free bytes of every volume; nothing returns to the host's own figures. Throws
/// std::runtime_error without a machine root.
void seedFreeDiskSpace(std::optional<std::uint64_t> freeBytes);

/// Turns the seed on (flushes return at once) or off (they wait for the disk, the default).
void seedFlushesReturnAtOnce(bool atOnce) noexcept;

} // namespace oslayer
