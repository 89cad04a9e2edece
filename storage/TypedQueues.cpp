/*
 * Holds the registry's non-template parts and the producer's path to the game data queue.
 */
#include "storage/TypedQueues.h"

namespace holvex::fundamentals {

TypedQueueRegistry& TypedQueueRegistry::instance()
{
    // Never destroyed: producers may push while the process shuts down.
    static auto* registry = new TypedQueueRegistry;
    return *registry;
}

void TypedQueueRegistry::unregisterQueue(std::int32_t id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.erase(id);
}

bool TypedQueueRegistry::isRegistered(std::int32_t id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queues_.count(id) != 0;
}

// The sets drop duplicates: codes 17, 17 and 18 become 17 and 18.
GameDataChangedEvent::GameDataChangedEvent(const std::vector<GameReleaseKey>& keys,
                                           const std::vector<std::int32_t>& codes)
    : releaseKeys(keys.begin(), keys.end()), changes(codes.begin(), codes.end())
{
}

void pushGameDataChangedEvent(const GameReleaseKey& key, const std::int32_t& change)
{
    // The locked pointer keeps the queue alive through the push, even if the consumer unregisters
    // it meanwhile. An unregistered id throws here instead of yielding null.
    const auto queue = TypedQueueRegistry::instance().queue<GameDataChangedEvent>(gameDataChangedQueueId).lock();
    if (!queue) {
        return;
    }
    queue->push(GameDataChangedEvent({key}, {change}));
}

} // namespace holvex::fundamentals
