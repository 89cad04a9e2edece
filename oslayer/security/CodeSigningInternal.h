#pragma once
// Where the machine keeps its code-signing trust roots and clock, for the layer's seeding.

namespace oslayer::internals {

/// The seed document, its member naming the trust roots' PEM file and its member holding the time
/// (seconds since 1970, UTC) that stands for the host's clock in signature checks.
inline constexpr const char* codeSigningSeed = "codesigning";
inline constexpr const char* trustRootMember = "trustRoot";
inline constexpr const char* clockMember = "clock";

} // namespace oslayer::internals
