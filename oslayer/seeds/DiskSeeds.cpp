/*
 * Free space lives in a seed document, which is removed whole when no value is given. The flush
 * setting is a switch in this process's memory, so it involves no document and ends with the
 * process.
 */
#include "oslayer/seeds/DiskSeeds.h"

#include "oslayer/machine/DiskSpaceSeedInternal.h"
#include "oslayer/machine/FlushSeedInternal.h"
#include "oslayer/machine/MachineSeedChanges.h"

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
