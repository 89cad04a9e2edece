#pragma once
// The switch behind flushesReturnAtOnce, which only the layer's seeding turns.

#include <atomic>

namespace oslayer::internals {

extern std::atomic<bool> flushesReturnAtOnceSwitch;

} // namespace oslayer::internals
