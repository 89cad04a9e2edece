// storage/TypedQueues.h: typed event queues and their registry.

#include "storage/TypedQueues.h"

#include <gtest/gtest.h>

#include <thread>

using namespace holvex::fundamentals;
using namespace std::chrono_literals;

namespace {

struct RegistryTest : ::testing::Test {
    ~RegistryTest() override { TypedQueueRegistry::instance().unregisterQueue(gameDataChangedQueueId); }

    TypedQueueRegistry& registry = TypedQueueRegistry::instance();
    GameReleaseKey key{"1207664643"};
};

} // namespace

TEST_F(RegistryTest, PushingWithoutARegisteredQueueFailsAndRegistersNothing)
{
    try {
        pushGameDataChangedEvent(key, productSettingsChanged);
        FAIL() << "pushed";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "Attempted to access queue that wasn't registered");
    }
    EXPECT_FALSE(registry.isRegistered(gameDataChangedQueueId));
}

TEST_F(RegistryTest, EventsReachTheConsumerInPushOrderOnePerPush)
{
    auto queue = std::make_shared<ConcurrentQueue<GameDataChangedEvent>>();
    registry.registerQueue(gameDataChangedQueueId, queue);
    const GameReleaseKey steamKey(SupportedPlatform("steam"), "570");

    std::thread consumer([&] {
        // The consumer is woken by the first push.
        const auto first = queue->waitPop(30s);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->releaseKeys, std::set<GameReleaseKey>{key});
        EXPECT_EQ(first->changes, std::set<std::int32_t>{productSettingsChanged});
    });
    pushGameDataChangedEvent(key, productSettingsChanged);
    consumer.join();
    pushGameDataChangedEvent(key, installedProductChanged);
    pushGameDataChangedEvent(steamKey, productSettingsChanged);

    const auto rest = queue->drain();
    ASSERT_EQ(rest.size(), 2U);
    EXPECT_EQ(rest[0].releaseKeys, std::set<GameReleaseKey>{key});
    EXPECT_EQ(rest[0].changes, std::set<std::int32_t>{installedProductChanged});
    EXPECT_EQ(rest[1].releaseKeys, std::set<GameReleaseKey>{steamKey});
    EXPECT_EQ(queue->size(), 0U);
    EXPECT_FALSE(queue->tryPop().has_value());
}

TEST_F(RegistryTest, AQueueOfAnotherTypeOrOneThatIsGoneIsHandled)
{
    registry.registerQueue(gameDataChangedQueueId, std::make_shared<ConcurrentQueue<int>>());
    try {
        pushGameDataChangedEvent(key, productSettingsChanged);
        FAIL() << "pushed";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "Attempted to access queue that was created for another type.");
        EXPECT_FALSE(error.rootException().empty());
    }

    // A registered queue that no longer exists takes the push silently.
    registry.registerQueue(gameDataChangedQueueId, std::shared_ptr<ConcurrentQueue<GameDataChangedEvent>>());
    EXPECT_NO_THROW(pushGameDataChangedEvent(key, productSettingsChanged));

    // A producer's weak reference keeps nothing alive.
    auto queue = std::make_shared<ConcurrentQueue<GameDataChangedEvent>>();
    registry.registerQueue(gameDataChangedQueueId, queue);
    const auto weak = registry.queue<GameDataChangedEvent>(gameDataChangedQueueId);
    registry.unregisterQueue(gameDataChangedQueueId);
    queue.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(GameDataChangedEvent, DuplicatesCollapse)
{
    const GameReleaseKey key("42");
    const GameDataChangedEvent event({key, key}, {18, 17, 18});
    EXPECT_EQ(event.releaseKeys.size(), 1U);
    EXPECT_EQ(event.changes, (std::set<std::int32_t>{17, 18}));
}
