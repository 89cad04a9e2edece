#include "oslayer/seeds/DiskSeeds.h"

#include "oslayer/DiskSpaceSeedInternal.h"
#include "oslayer/FlushSeedInternal.h"
#include "oslayer/MachineSeedChanges.h"

namespace oslayer {

using internals::disksSeed;
using internals::freeBytesMember;

void seedFreeDiskSpace(std::optional<std::uint64_t> freeBytes)
{
    if (!freeBytes) {
        seeds::removeSeed(disksSeed);
        return;
    }
    auto document = seeds::readSeedForChange(disksSeed);
    document->set(freeBytesMember, *freeBytes);
    seeds::writeSeed(disksSeed, document);
}

void seedFlushesReturnAtOnce(bool atOnce) noexcept
{
    internals::flushesReturnAtOnceSwitch.store(atOnce);
}

} // namespace oslayer
