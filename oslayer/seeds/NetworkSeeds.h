#pragma once
// Seeding the machine's connection to the internet (oslayer/network/Network.h).

#include "oslayer/network/Network.h"

#include <optional>

namespace oslayer {

/// Seeds the answer; nothing returns to the host's own interfaces. Throws std::runtime_error
/// without a machine root.
void seedConnectedState(std::optional<ConnectedStateSeed> seed);

} // namespace oslayer
