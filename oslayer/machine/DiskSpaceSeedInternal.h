#pragma once
// Where the machine keeps the seeded free space of its volumes, for the layer's seeding.

namespace oslayer::internals {

inline constexpr const char* disksSeed = "disks";
inline constexpr const char* freeBytesMember = "freeBytes";

} // namespace oslayer::internals
