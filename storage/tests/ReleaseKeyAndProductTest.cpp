// Release keys and products of the desktop client's database.

#include "storage/tests/ClientDatabaseFixture.h"

#include "storage/DatabaseStream.h"
#include "storage/Product.h"
#include "storage/ReleaseKeySerialisation.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace holvex::sql_fundamentals;
using holvex::fundamentals::GameReleaseKey;
using holvex::fundamentals::Optional;
using holvex::fundamentals::SupportedPlatform;
using storage_tests::ClientDatabase;

namespace {

std::string demangledName(const Entity& entity)
{
    return typeName(entity);
}

} // namespace

TEST(ReleaseKeys, UnusableKeysAreInvalidDataAndTouchNothing)
{
    ClientDatabase database;
    const int changesBefore = database.totalChanges();
    const struct {
        GameReleaseKey key;
        std::string message;
    } cases[] = {
        {GameReleaseKey(SupportedPlatform("unknown"), "570"),
         "Failed to store game release key, 'unknown_570' due to invalid platform."},
        {GameReleaseKey(), "Failed to store game release key, 'unknown_' due to invalid platform."},
        {GameReleaseKey(SupportedPlatform("steam"), ""),
         "Failed to store game release key, 'steam_' due to invalid platform product identifier."},
    };
    for (const auto& testCase : cases) {
        const EntityOperationResult result = GameReleaseKeySerialisation(testCase.key).store(database.session);
        EXPECT_EQ(result.result, DatabaseOperationResult::InvalidData) << testCase.key;
        EXPECT_EQ(result.message, testCase.message);
    }
    EXPECT_EQ(database.totalChanges(), changesBefore);
    EXPECT_EQ(database.sql("SELECT [key] FROM ReleaseKeys ORDER BY [key];"), "quv_1001\nquv_1005\nsteam_570");
}

TEST(ReleaseKeys, StoreInsertsOnceAndRemoveDeletesExactlyTheKey)
{
    ClientDatabase database;
    const GameReleaseKeySerialisation key(GameReleaseKey(SupportedPlatform("epic"), "Fern"));

    EXPECT_FALSE(key.exists(database.session));
    EXPECT_EQ(key.store(database.session).result, DatabaseOperationResult::Inserted);
    EXPECT_TRUE(key.exists(database.session));
    EXPECT_EQ(key.store(database.session).result, DatabaseOperationResult::AlreadyUpToDate);
    EXPECT_EQ(database.sql("SELECT [key] FROM ReleaseKeys ORDER BY [key];"), "epic_Fern\nquv_1001\nquv_1005\nsteam_570");

    deleteEntry(database.session, key);
    EXPECT_EQ(database.sql("SELECT [key] FROM ReleaseKeys ORDER BY [key];"), "quv_1001\nquv_1005\nsteam_570");
    try {
        key.remove(database.session);
        FAIL() << "removed a missing key";
    } catch (const GeneralDatabaseError& error) {
        EXPECT_EQ(error.message(), "Failed to delete game release key, 'epic_Fern'.");
    }

    GameReleaseKeySerialisation loaded(GameReleaseKey("1001"));
    try {
        loaded.retrieve(database.session);
        FAIL() << "retrieved a release key";
    } catch (const std::logic_error& error) {
        EXPECT_EQ(std::string(error.what()), "Entity '" + demangledName(loaded) + "' does not implement retrieve.");
    }
}

TEST(Products, StoringAProductFirstInsertsItsMissingParentAndNeverChangesAStoredRow)
{
    ClientDatabase database;
    const Product dlc("9002", std::string("Expansion"), std::string("9001"));

    database.session.store(dlc);
    EXPECT_EQ(database.sql("SELECT id, quote(name), quote(parentId) FROM Products WHERE id >= 9000 ORDER BY id;"),
              "9001|NULL|NULL\n9002|'Expansion'|9001");

    const int changesBefore = database.totalChanges();
    for (const Product& again : {dlc, Product("9002", std::string("Renamed"), std::string("1001")), Product("9002")}) {
        const EntityOperationResult result = again.store(database.session);
        EXPECT_EQ(result.result, DatabaseOperationResult::AlreadyUpToDate);
        EXPECT_EQ(result.message, "");
    }
    EXPECT_EQ(database.totalChanges(), changesBefore);
    EXPECT_EQ(database.sql("SELECT id, quote(name), quote(parentId) FROM Products WHERE id >= 9000 ORDER BY id;"),
              "9001|NULL|NULL\n9002|'Expansion'|9001");
}

TEST(Products, RetrieveLoadsNameAndParentOrReportsWhatIsWrong)
{
    ClientDatabase database;
    Product dlc("2001");
    EXPECT_EQ(dlc.retrieve(database.session).result, DatabaseOperationResult::Retrieved);
    EXPECT_EQ(dlc.name(), std::string("DLC One"));
    EXPECT_EQ(dlc.parentId(), std::string("1001"));

    Product loose("2003");
    loose.retrieve(database.session);
    EXPECT_FALSE(loose.parentId().hasValue());

    Product missing("42");
    const EntityOperationResult result = missing.retrieve(database.session);
    EXPECT_EQ(result.result, DatabaseOperationResult::MissingEntity);
    EXPECT_EQ(result.message, "Entity for product '42' is missing.");

    // A row that names itself as parent (only possible with the table's checks switched off).
    database.sql("PRAGMA ignore_check_constraints = ON; INSERT INTO Products (id, parentId) VALUES (77, 77);");
    Product selfParent("77");
    try {
        selfParent.retrieve(database.session);
        FAIL() << "loaded a product that is its own parent";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "The parent of a product cannot be itself.");
    }
}

TEST(Products, InvalidProductsAreRefusedBeforeTheDatabase)
{
    ClientDatabase database;
    try {
        Product("5", {}, std::string("5"));
        FAIL() << "built a product that is its own parent";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "The parent of a product cannot be itself.");
    }

    Product empty("");
    EXPECT_EQ(empty.retrieve(database.session).message, "Product ID cannot be empty when retrieving a product.");
    EXPECT_EQ(empty.store(database.session).message, "Product ID cannot be empty when storing a product.");
    EXPECT_FALSE(empty.exists(database.session));
    EXPECT_THROW(Product("abc").exists(database.session), std::logic_error);

    try {
        deleteEntry(database.session, Product("1001"));
        FAIL() << "removed a product";
    } catch (const std::logic_error& error) {
        EXPECT_EQ(std::string(error.what()), "Entity 'holvex::sql_fundamentals::Product' does not implement remove.");
    }
}
