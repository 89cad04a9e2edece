#include "storage/ProductChangeNotification.h"

#include "logging/LogTemplate.h"
#include "storage/TypedQueues.h"

namespace holvex::product_management {

void announceGameDataChange(const fundamentals::GameReleaseKey& key, std::int32_t change)
{
    try {
        fundamentals::pushGameDataChangedEvent(key, change);
    } catch (const error_handling::TracedError&) {
        // Asked after the failure, so that a queue unregistered in between counts as absent.
        if (fundamentals::TypedQueueRegistry::instance().isRegistered(fundamentals::gameDataChangedQueueId)) {
            throw;
        }
        logging::logDebug("No consumer listens for game data changes; change {} of '{}' is not announced.", change,
                          key);
    }
}

} // namespace holvex::product_management
