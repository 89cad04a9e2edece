#pragma once
// Seeding the machine's code signing (oslayer/security/CodeSigning.h): the trust roots that signers and
// time-stamping authorities must chain to, and the clock that signatures without a timestamp are
// checked at.

#include <cstdint>
#include <optional>
#include <string>

namespace oslayer {

/// Sets the trust roots: a PEM file of one or more root certificates; empty: none (needs a machine
/// root).
void seedCodeSigningTrustRoot(const std::string& pemFile);

/// Sets the machine's clock for signature checks, seconds since 1970 (UTC); nothing: the host's
/// clock again (needs a machine root).
void seedCodeSigningTime(std::optional<std::int64_t> secondsSince1970);

} // namespace oslayer
