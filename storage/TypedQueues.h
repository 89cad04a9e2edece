#pragma once
// Process-wide queues of typed events, registered under integer ids.
//
// Producers look a queue up by id and element type and append to it; the consumer registers the
// queue, drains it on its own thread and unregisters it. Events come out first in, first out,
// with one wake-up per event.

#include "foundation/GameReleaseKey.h"
#include "foundation/TracedError.h"

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <typeinfo>
#include <vector>

namespace holvex::fundamentals {

template <typename T>
class ConcurrentQueue {
public:
    ConcurrentQueue() = default;
    ConcurrentQueue(const ConcurrentQueue&) = delete;
    ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

    /// Appends and wakes one waiting consumer.
    void push(T value)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(value));
        }
        condition_.notify_one();
    }

    /// The oldest element, or nothing when the queue is empty.
    std::optional<T> tryPop()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return takeFront();
    }

    /// The oldest element, waiting up to the time-out for one to arrive.
    std::optional<T> waitPop(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait_for(lock, timeout, [this] { return !items_.empty(); });
        return takeFront();
    }

    /// Every element, oldest first; the queue is left empty.
    std::vector<T> drain()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<T> all(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
        items_.clear();
        return all;
    }

    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

private:
    std::optional<T> takeFront()
    {
        if (items_.empty()) {
            return std::nullopt;
        }
        std::optional<T> front(std::move(items_.front()));
        items_.pop_front();
        return front;
    }

    mutable std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<T> items_;
};

class TypedQueueRegistry {
public:
    static TypedQueueRegistry& instance();

    TypedQueueRegistry(const TypedQueueRegistry&) = delete;
    TypedQueueRegistry& operator=(const TypedQueueRegistry&) = delete;

    /// The queue of T registered under the id (empty when its holder is empty). Throws
    /// TracedError "Attempted to access queue that wasn't registered" for an unknown id and
    /// "Attempted to access queue that was created for another type." for another element type.
    template <typename T>
    std::weak_ptr<ConcurrentQueue<T>> queue(std::int32_t id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto entry = queues_.find(id);
        if (entry == queues_.end()) {
            throw error_handling::TracedError("Attempted to access queue that wasn't registered");
        }
        if (!entry->second.has_value()) {
            return {};
        }
        try {
            return std::any_cast<std::shared_ptr<ConcurrentQueue<T>>>(entry->second);
        } catch (const std::bad_any_cast& error) {
            throw error_handling::TracedError(error, "Attempted to access queue that was created for another type.");
        }
    }

    /// Registers the queue under the id, replacing what was registered there.
    template <typename T>
    void registerQueue(std::int32_t id, std::shared_ptr<ConcurrentQueue<T>> queue)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queues_[id] = std::move(queue);
    }

    /// Removes the id's entry; producers then get the "wasn't registered" error again.
    void unregisterQueue(std::int32_t id);

    bool isRegistered(std::int32_t id) const;

private:
    TypedQueueRegistry() = default;

    mutable std::mutex mutex_;
    std::map<std::int32_t, std::any> queues_;
};

/// Game data that changed: which games and what changed (change codes).
struct GameDataChangedEvent {
    GameDataChangedEvent(const std::vector<GameReleaseKey>& keys, const std::vector<std::int32_t>& codes);

    std::set<GameReleaseKey> releaseKeys;
    std::set<std::int32_t> changes;
};

/// The queue id of GameDataChangedEvent.
inline constexpr std::int32_t gameDataChangedQueueId = 0;

/// Change codes.
inline constexpr std::int32_t productSettingsChanged = 17;
inline constexpr std::int32_t installedProductChanged = 18;

/// Appends an event with the key and the code to queue 0; does nothing when the registered queue
/// is gone. The registry's errors reach the caller.
void pushGameDataChangedEvent(const GameReleaseKey& key, const std::int32_t& change);

} // namespace holvex::fundamentals
