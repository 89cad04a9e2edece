#pragma once
// The switch behind flushesReturnAtOnce, which only the layer's seeding turns.

#include <atomic>

namespace oslayer::internal {

extern std::atomic<bool> flushesReturnAtOnceSwitch;

} // namespace oslayer::internal
