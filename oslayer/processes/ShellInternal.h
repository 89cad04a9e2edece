#pragma once
// Where the machine keeps its consent policy, the consent prompts it showed and its opener, for the
// layer's seeding.

namespace oslayer::internals {

inline constexpr const char* consentSeed = "consent";
inline constexpr const char* promptsSeed = "consent-prompts";
inline constexpr const char* openerSeed = "opener";

} // namespace oslayer::internals
