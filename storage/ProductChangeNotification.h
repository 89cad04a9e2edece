#pragma once
// Announcing that a game's data changed, on the process-wide game-data queue.

#include "foundation/GameReleaseKey.h"

#include <cstdint>

namespace holvex::product_management {

/// Pushes an event with the key and the change code on the game-data queue. A process in which no
/// consumer registered that queue is not at fault: the change is only written at debug level, so
/// a successful write is never reported as a failure. A queue registered for another element type
/// still throws the registry's error.
void announceGameDataChange(const fundamentals::GameReleaseKey& key, std::int32_t change);

} // namespace holvex::product_management
