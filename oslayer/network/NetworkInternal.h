#pragma once
// Where the machine keeps its seeded connected state, for the layer's seeding.

namespace oslayer::internals {

inline constexpr const char* networkSeed = "network";
inline constexpr const char* connectedMember = "connected";
inline constexpr const char* flagsMember = "flags";
inline constexpr const char* errorMember = "error";

} // namespace oslayer::internals
