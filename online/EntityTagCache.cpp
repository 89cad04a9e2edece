/*
 * Holds the process-wide cache pointer in a mutex-guarded slot that is created on first use, so
 * that installing and fetching can happen on different threads.
 */
#include "online/EntityTagCache.h"

#include <mutex>

namespace holvex::http {

namespace {

struct InstalledCache {
    std::mutex mutex;
    std::shared_ptr<EntityTagCache> cache;
};

InstalledCache& installed()
{
    static InstalledCache instance;
    return instance;
}

} // namespace

void installEntityTagCache(std::shared_ptr<EntityTagCache> cache)
{
    InstalledCache& slot = installed();
    const std::lock_guard<std::mutex> lock(slot.mutex);
    slot.cache = std::move(cache);
}

std::shared_ptr<EntityTagCache> installedEntityTagCache()
{
    InstalledCache& slot = installed();
    const std::lock_guard<std::mutex> lock(slot.mutex);
    // The copy keeps the cache alive for its user even if another is installed meanwhile.
    return slot.cache;
}

} // namespace holvex::http
