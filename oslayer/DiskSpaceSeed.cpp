#include "oslayer/DiskSpaceSeed.h"
#include "oslayer/DiskSpaceSeedInternal.h"

#include "oslayer/MachineSeeds.h"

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
        return std::nullopt;
    }
}

} // namespace oslayer
