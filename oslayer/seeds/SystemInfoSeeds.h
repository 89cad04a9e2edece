#pragma once
// Seeding what the machine says about its system (oslayer/system/SystemInfo.h): its version and the
// compatibility layer it runs in.

#include "oslayer/system/SystemInfo.h"

#include <optional>

namespace oslayer {

/// Seeding (nothing: back to the host's answer). Throw std::runtime_error without a machine root.
void seedOsVersion(const std::optional<OsVersion>& version);
void seedCompatibilityLayer(const std::optional<CompatibilityLayer>& layer);

} // namespace oslayer
