// Per-game settings of the desktop client's database.

#include "storage/tests/ClientDatabaseFixture.h"

#include "foundation/StringUtils.h"
#include "storage/DatabaseStream.h"
#include "storage/ProductSettings.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

using namespace holvex::product_management;
using holvex::fundamentals::GameReleaseKey;
using holvex::fundamentals::Optional;
using holvex::fundamentals::SupportedPlatform;
using holvex::sql_fundamentals::DatabaseOperationResult;
using holvex::sql_fundamentals::GeneralDatabaseError;
using storage_tests::ClientDatabase;
using storage_tests::GameDataQueue;

namespace {

const std::string settingsColumns =
    "SELECT gameReleaseKey, quote(selectedBuildId), quote(branch), quote(password), autoUpdate, cloudStorage, overlay, "
    "desktopShortcut, customLaunchParameters, quote(selectedLaunchParameters), quote(areModsEnabled) "
    "FROM ProductSettings WHERE gameReleaseKey = ";

} // namespace

TEST(ProductSettingsText, DefaultsShowNullOptionalsAndPasswordsAreAbbreviated)
{
    const ProductSettings defaults(GameReleaseKey("7"));
    EXPECT_EQ(toString(defaults),
              "key: quv_7; selectedBuildId: <NULL>; selectedBranch: <NULL>; branchPassword: <NULL>; "
              "autoUpdateEnabled: true; cloudStorageEnabled: true; overlayEnabled: true; desktopShortcut: false; "
              "customLaunchParameters: false; areModsEnabled: <NULL>");

    const std::string password = "open-sesame-1234";
    const ProductSettings protectedBranch(GameReleaseKey("7"), false, false, false, true, true, 99U,
                                          std::string("beta"), password, false);
    const std::string text = fmt::format("{}", protectedBranch);
    EXPECT_EQ(text, "key: quv_7; selectedBuildId: 99; selectedBranch: beta; branchPassword: "
                        + holvex::fundamentals::abbreviate(password)
                        + "; autoUpdateEnabled: false; cloudStorageEnabled: false; overlayEnabled: false; "
                          "desktopShortcut: true; customLaunchParameters: true; areModsEnabled: false");
    EXPECT_EQ(text.find(password), std::string::npos);
}

TEST(ProductSettingsStore, StoringAgainUpdatesTheNamedColumnsAndKeepsTheClientsOwn)
{
    ClientDatabase database;
    GameDataQueue consumer;
    const GameReleaseKey key("1001");

    const ProductSettings changed(key, false, true, false, false, true, {}, std::string("stable"), {}, true);
    database.session.store(changed);
    EXPECT_EQ(database.sql(settingsColumns + "'quv_1001';"), "quv_1001|NULL|'stable'|NULL|0|1|0|0|1|3|1");
    database.session.store(ProductSettings(key));
    // selectedLaunchParameters (3) belongs to the desktop client and survives both stores.
    EXPECT_EQ(database.sql(settingsColumns + "'quv_1001';"), "quv_1001|NULL|NULL|NULL|1|1|1|0|0|3|NULL");

    const auto events = consumer.queue->drain();
    ASSERT_EQ(events.size(), 2U);
    for (const auto& event : events) {
        EXPECT_EQ(event.releaseKeys, std::set<GameReleaseKey>{key});
        EXPECT_EQ(event.changes, std::set<std::int32_t>{17});
    }
}

TEST(ProductSettingsStore, ANewKeyGetsItsReleaseKeyRowAndAnUnusableKeyWritesNothing)
{
    ClientDatabase database;
    const ProductSettings settings(GameReleaseKey(SupportedPlatform("steam"), "440"), true, false);
    EXPECT_EQ(settings.store(database.session).result, DatabaseOperationResult::Inserted);
    EXPECT_EQ(settings.store(database.session).result, DatabaseOperationResult::Inserted);
    EXPECT_EQ(database.sql("SELECT [key] FROM ReleaseKeys WHERE [key] = 'steam_440';"), "steam_440");
    EXPECT_EQ(database.sql(settingsColumns + "'steam_440';"), "steam_440|NULL|NULL|NULL|1|0|1|0|0|NULL|NULL");

    const int changesBefore = database.totalChanges();
    try {
        database.session.store(ProductSettings(GameReleaseKey(SupportedPlatform("steam"), "")));
        FAIL() << "stored settings without a product id";
    } catch (const GeneralDatabaseError& error) {
        EXPECT_EQ(error.message(), "Failed to store game release key, 'steam_' due to invalid platform product identifier.");
    }
    EXPECT_EQ(database.totalChanges(), changesBefore);
}

TEST(ProductSettingsRetrieve, NullBranchKeepsTheHeldOneAndNullModsFlagIsAbsent)
{
    ClientDatabase database;
    ProductSettings legacy(GameReleaseKey("1005"), true, true, true, true, true, 12U, std::string("held"),
                           std::string("held-password"), false);
    EXPECT_EQ(legacy.retrieve(database.session).result, DatabaseOperationResult::Retrieved);
    EXPECT_EQ(legacy, ProductSettings(GameReleaseKey("1005"), false, true, false, false, true, {}, std::string("held"),
                                      std::string("held-password"), true));

    ProductSettings beta(GameReleaseKey("1001"), true, true, true, true, true, {}, {}, {}, true);
    beta.retrieve(database.session);
    EXPECT_EQ(beta, ProductSettings(GameReleaseKey("1001"), true, false, true, true, false, 5001U, std::string("beta"),
                                    std::string("branch-secret-1"), {}));

    ProductSettings missing(GameReleaseKey(SupportedPlatform("steam"), "570"));
    const auto result = missing.retrieve(database.session);
    EXPECT_EQ(result.result, DatabaseOperationResult::MissingEntity);
    EXPECT_EQ(result.message, "Can't find product settings with given key 'steam_570'.");
}

TEST(ProductSettingsRemove, RemovesTheRowOnceAndAnnouncesNothingWithoutAConsumer)
{
    ClientDatabase database;
    testing_support::LogCapture capture;
    const ProductSettings settings(GameReleaseKey("1005"));
    holvex::sql_fundamentals::deleteEntry(database.session, settings);
    EXPECT_EQ(database.sql("SELECT COUNT(*) FROM ProductSettings WHERE gameReleaseKey = 'quv_1005';"), "0");
    EXPECT_EQ(storage_tests::linesContaining(storage_tests::messages(capture),
                                             "No consumer listens for game data changes; change 17 of 'quv_1005'"),
              std::vector<std::string>{
                  "No consumer listens for game data changes; change 17 of 'quv_1005' is not announced."});
    try {
        settings.remove(database.session);
        FAIL() << "removed missing settings";
    } catch (const GeneralDatabaseError& error) {
        EXPECT_EQ(error.message(), "No product settings record found to delete under the release key 'quv_1005'");
    }
}

TEST(ProductSettingsNotification, AQueueOfAnotherTypeIsStillAnError)
{
    holvex::fundamentals::TypedQueueRegistry::instance().registerQueue(
        holvex::fundamentals::gameDataChangedQueueId, std::make_shared<holvex::fundamentals::ConcurrentQueue<int>>());
    try {
        ProductSettings(GameReleaseKey("1")).notifyChanged();
        ADD_FAILURE() << "pushed onto a queue of another type";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "Attempted to access queue that was created for another type.");
    }
    holvex::fundamentals::TypedQueueRegistry::instance().unregisterQueue(holvex::fundamentals::gameDataChangedQueueId);
}

TEST(ProductSettingsMove, MoveAssignmentTakesTheSourceKeyOnlyIntoAnEmptyKey)
{
    const GameReleaseKey keyA("100");
    const GameReleaseKey keyB(SupportedPlatform("steam"), "200");
    ProductSettings emptyTarget{GameReleaseKey()};
    emptyTarget = ProductSettings(keyA, false, false, false, false, false, 3U);
    EXPECT_EQ(emptyTarget, ProductSettings(keyA, false, false, false, false, false, 3U));

    ProductSettings keyedTarget(keyB);
    ProductSettings source(keyA, false, false, false, false, false, 3U, std::string("x"));
    keyedTarget = std::move(source);
    EXPECT_EQ(keyedTarget, ProductSettings(keyB, false, false, false, false, false, 3U, std::string("x")));
    EXPECT_FALSE(source.branch().hasValue());
}
