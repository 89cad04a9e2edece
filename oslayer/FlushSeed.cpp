#include "oslayer/FlushSeed.h"
#include "oslayer/FlushSeedInternal.h"

namespace oslayer {

namespace internals {

std::atomic<bool> flushesReturnAtOnceSwitch{false};

} // namespace internals

bool flushesReturnAtOnce() noexcept
{
    return internals::flushesReturnAtOnceSwitch.load();
}

} // namespace oslayer
