#pragma once
// A test seed for the whole process: flushes that return at once. For tests that time their own
// work and have no power to lose; never set by the programs. While it is on, FlushFileBuffers,
// FILE_FLAG_WRITE_THROUGH (of handles opened meanwhile), MOVEFILE_WRITE_THROUGH and the durable
// writes (oslayer/files/DurableFile.h) do everything but wait for the disk.

namespace oslayer {

/// Whether the seed is on (oslayer/seeds/DiskSeeds.h turns it on and off).
bool flushesReturnAtOnce() noexcept;

} // namespace oslayer
