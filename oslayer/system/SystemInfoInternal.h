#pragma once
// Where the machine keeps its seeded system version and compatibility layer, for the layer's
// seeding.

#include "oslayer/system/SystemInfo.h"

namespace oslayer::internals {

inline constexpr const char* osVersionSeed = "osversion";
inline constexpr const char* compatibilitySeed = "compatibility";

/// The name a system of the family goes by when its seed names none.
const char* defaultName(OsFamily family);

} // namespace oslayer::internals
