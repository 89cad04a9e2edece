/*
 * Looks the free space up in the machine seed on every call, so a changed seed counts at once.
 */
#include "oslayer/machine/DiskSpaceSeed.h"
#include "oslayer/machine/DiskSpaceSeedInternal.h"

#include "oslayer/machine/MachineSeeds.h"

namespace oslayer {

using internals::disksSeed;
using internals::freeBytesMember;

std::optional<std::uint64_t> seededFreeDiskSpace() noexcept
{
    try {
        const auto document = seeds::readSeed(disksSeed);
        if (document.isNull() || !document->has(freeBytesMember)) {
            return std::nullopt;
        }
        return document->getValue<std::uint64_t>(freeBytesMember);
    } catch (...) {
        // A malformed seed, or a value that does not convert, counts as unseeded.
        return std::nullopt;
    }
}

} // namespace oslayer
