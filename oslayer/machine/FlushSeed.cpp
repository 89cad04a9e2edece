/*
 * Keeps one process-wide switch, off at start and atomic so that threads may read it while it is
 * turned.
 */
#include "oslayer/machine/FlushSeed.h"
#include "oslayer/machine/FlushSeedInternal.h"

namespace oslayer {

namespace internals {

std::atomic<bool> flushesReturnAtOnceSwitch{false};

} // namespace internals

bool flushesReturnAtOnce() noexcept
{
    return internals::flushesReturnAtOnceSwitch.load();
}

} // namespace oslayer
