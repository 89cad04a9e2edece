#pragma once
// Where the machine keeps its code-signing trust root, for the layer's seeding.

namespace oslayer::internal {

/// The seed document and its member naming the trust root's PEM file.
inline constexpr const char* codeSigningSeed = "codesigning";
inline constexpr const char* trustRootMember = "trustRoot";

} // namespace oslayer::internal
