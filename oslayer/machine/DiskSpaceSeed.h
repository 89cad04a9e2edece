#pragma once
// The free space the emulated machine's volumes report, when a test seeds it: every volume then
// has that many bytes free to the caller (and free in all), so a low-disk case does not depend on
// the host's disks. Kept in the machine seed "disks" ({"freeBytes": <n>}).

#include <cstdint>
#include <optional>

namespace oslayer {

/// The seeded free bytes, or nothing (no machine root, no seed, or a seed without the value).
/// Never throws. oslayer/seeds/DiskSeeds.h seeds them.
std::optional<std::uint64_t> seededFreeDiskSpace() noexcept;

} // namespace oslayer
