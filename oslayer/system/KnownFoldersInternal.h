#pragma once
// Where the machine keeps its seeded folders, for the layer's seeding.

namespace oslayer::internals {

inline constexpr const char* foldersSeed = "folders";

} // namespace oslayer::internals
