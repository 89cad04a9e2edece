#pragma once
// Seeding the machine's code signing: the trust root that signatures must chain to
// (oslayer/CodeSigning.h).

#include <string>

namespace oslayer {

/// Sets the trust root (needs a machine root).
void seedCodeSigningTrustRoot(const std::string& pemFile);

} // namespace oslayer
