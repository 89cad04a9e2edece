#include "oslayer/FlushSeed.h"
#include "oslayer/FlushSeedInternal.h"

namespace oslayer {

namespace internal {

std::atomic<bool> flushesReturnAtOnceSwitch{false};

} // namespace internal

bool flushesReturnAtOnce() noexcept
{
    return internal::flushesReturnAtOnceSwitch.load();
}

} // namespace oslayer
