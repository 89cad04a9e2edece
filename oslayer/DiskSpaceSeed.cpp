#include "oslayer/DiskSpaceSeed.h"

#include "oslayer/MachineSeeds.h"

namespace oslayer {

namespace {

constexpr const char* disksSeed = "disks";
constexpr const char* freeBytesMember = "freeBytes";

} // namespace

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

} // namespace oslayer
