// A product's configuration with its cloud-save, overlay and installation parts.

#include "storage/tests/ClientDatabaseFixture.h"

#include "storage/DatabaseStream.h"
#include "storage/ProductConfiguration.h"
#include "testing/ScopedVariable.h"

#include <Poco/Data/SQLite/Utility.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <ctime>

using namespace holvex::product_management;
using holvex::fundamentals::Optional;
using holvex::sql_fundamentals::DatabaseOperationResult;
using holvex::sql_fundamentals::GeneralDatabaseError;
using holvex::sql_fundamentals::SystemTimePoint;
using holvex::sql_fundamentals::Ticks;
using storage_tests::ClientDatabase;

namespace {

/// Local time is UTC while it lives.
struct UtcTime {
    UtcTime() { ::tzset(); }
    ~UtcTime() { ::tzset(); }
    testing_support::ScopedVariable variable{"TZ", "UTC"};
};

ProductConfiguration loadedConfiguration(ClientDatabase& database, const std::string& productId)
{
    ProductConfiguration configuration(productId);
    database.session.retrieve(configuration);
    return configuration;
}

const char* const dlcChoicesQuery = "SELECT baseId, dlcId, quote(installWithBaseGame) FROM DlcInstallationConfiguration "
                                    "ORDER BY dlcId;";
const char* const locationsQuery = "SELECT productId, location, name, regex FROM CloudSavesLocations ORDER BY location;";

} // namespace

TEST(ProductConfigurationRead, LoadsThePartsThatExistAndWritesItsTextForm)
{
    ClientDatabase database;
    UtcTime utc;
    const ProductConfiguration full = loadedConfiguration(database, "1001");
    EXPECT_EQ(full.createdAt(), SystemTimePoint(std::chrono::seconds(1577934245)));
    ASSERT_TRUE(full.installation().hasValue());
    EXPECT_FALSE(full.installation()->installDlcsWithBaseGame());
    EXPECT_EQ(full.installation()->dlcChoices(),
              (InstallationConfiguration::DlcChoices{{"2001", true}, {"2002", Optional<bool>()}}));
    EXPECT_EQ(toString(full),
              "Configuration Stored At: 2020-01-02 03:04:05 for '1001' Cloud saves configuration for '1001': "
              "enabled=true, locations=(Location: 'Saves', name: 'Saved games', filtering on: '.*\\.sav'; "
              "Location: 'config', name: 'Configuration', filtering on: '') Overlay supported=true using method "
              "'default'");
    ASSERT_TRUE(full.cloudSaves().hasValue());
    EXPECT_TRUE(full.cloudSaves()->locations().begin()->regex.match("SLOT1.SAV").hasMatch());

    const ProductConfiguration onlyCloud = loadedConfiguration(database, "1002");
    EXPECT_EQ(onlyCloud, ProductConfiguration("1002", CloudSavesConfiguration("1002")));
    EXPECT_EQ(toString(ProductConfiguration("9")),
              "Configuration Stored At: 1970-01-01 00:00:00 for '9' <NULL> <NULL>");

    ProductConfiguration missing("1005");
    const auto result = missing.retrieve(database.session);
    EXPECT_EQ(result.result, DatabaseOperationResult::MissingEntity);
    EXPECT_EQ(result.message, "ProductConfiguration for product '1005' is missing");
}

TEST(ProductConfigurationRead, ANullFilterFailsWithTheColumnReadersError)
{
    ClientDatabase database;
    database.sql("UPDATE CloudSavesLocations SET regex = NULL WHERE location = 'config';");
    CloudSavesConfiguration cloudSaves("1001");
    try {
        database.session.retrieve(cloudSaves);
        FAIL() << "read a NULL filter";
    } catch (const GeneralDatabaseError& error) {
        EXPECT_EQ(error.message(), "Reading from column 'regex' failed.");
    }
}

TEST(ProductConfigurationStore, StoringWhatIsStoredChangesNoRow)
{
    ClientDatabase database;
    const ProductConfiguration full = loadedConfiguration(database, "1001");
    const int changesBefore = database.totalChanges();

    EXPECT_EQ(full.store(database.session).result, DatabaseOperationResult::AlreadyUpToDate);
    EXPECT_EQ(full.cloudSaves()->store(database.session).result, DatabaseOperationResult::AlreadyUpToDate);
    EXPECT_EQ(full.cloudSaves()->locations().store(database.session).result, DatabaseOperationResult::AlreadyUpToDate);
    EXPECT_EQ(full.overlay()->store(database.session).result, DatabaseOperationResult::AlreadyUpToDate);
    EXPECT_EQ(full.installation()->store(database.session).result, DatabaseOperationResult::AlreadyUpToDate);
    EXPECT_EQ(database.totalChanges(), changesBefore);
}

TEST(ProductConfigurationStore, ShrunkSetsDeleteExactlyTheMissingRows)
{
    ClientDatabase database;
    database.sql("INSERT INTO DlcInstallationConfiguration VALUES (1002, 2003, 0);"
                 "INSERT INTO CloudSavesLocations VALUES (1002, 'other', 'Other', '');");

    const InstallationConfiguration fewerDlcs("1001", false, {{"2002", Optional<bool>()}});
    database.session.store(fewerDlcs);
    EXPECT_EQ(database.sql(dlcChoicesQuery), "1001|2002|NULL\n1002|2003|0");

    const CloudSavesConfiguration fewerLocations("1001", {makeCloudSavesLocation("Saved games", "Saves", "*.bak")},
                                                 true);
    database.session.store(fewerLocations);
    EXPECT_EQ(database.sql(locationsQuery), "1001|Saves|Saved games|*.bak\n1002|other|Other|");

    database.session.store(CloudSavesConfiguration("1001", {}, false));
    EXPECT_EQ(database.sql(locationsQuery), "1002|other|Other|");
    EXPECT_EQ(database.sql("SELECT productId, enabled FROM CloudSavesConfiguration ORDER BY productId;"),
              "1001|0\n1002|0");
}

TEST(ProductConfigurationStore, MoreRowsThanOneStatementMayBindGoInSeveralStatements)
{
    ClientDatabase database;
    // A connection that binds at most 10 variables: 3 DLC choices or 2 cloud-save locations a
    // statement, 9 keys beside the product id in a deletion.
    sqlite3_limit(Poco::Data::SQLite::Utility::dbHandle(database.session), SQLITE_LIMIT_VARIABLE_NUMBER, 10);

    InstallationConfiguration::DlcChoices choices;
    std::string expectedChoices;
    for (int dlc = 5001; dlc <= 5025; ++dlc) {
        const Optional<bool> choice = dlc % 3 == 0 ? Optional<bool>() : Optional<bool>(dlc % 3 == 1);
        choices.emplace(std::to_string(dlc), choice);
        expectedChoices += (expectedChoices.empty() ? "" : "\n") + std::string("4001|") + std::to_string(dlc) + "|" +
                           (dlc % 3 == 0 ? "NULL" : dlc % 3 == 1 ? "1" : "0");
    }
    EXPECT_EQ(InstallationConfiguration("4001", true, choices).store(database.session).result,
              DatabaseOperationResult::Inserted);
    EXPECT_EQ(database.sql("SELECT baseId, dlcId, quote(installWithBaseGame) FROM DlcInstallationConfiguration "
                           "WHERE baseId = 4001 ORDER BY dlcId;"),
              expectedChoices);

    // 23 choices fewer: three deletions.
    EXPECT_EQ(InstallationConfiguration("4001", true, {{"5001", true}, {"5025", false}}).store(database.session).result,
              DatabaseOperationResult::Updated);
    EXPECT_EQ(database.sql("SELECT baseId, dlcId, quote(installWithBaseGame) FROM DlcInstallationConfiguration "
                           "WHERE baseId = 4001 ORDER BY dlcId;"),
              "4001|5001|1\n4001|5025|0");

    CloudSavesLocationSet locations;
    std::string expectedLocations;
    for (int index = 0; index < 5; ++index) {
        const std::string location = "L" + std::to_string(index);
        locations.insert(makeCloudSavesLocation("Name " + std::to_string(index), location, "*.sav"));
        expectedLocations += (expectedLocations.empty() ? "" : "\n") + std::string("4001|") + location + "|Name " +
                             std::to_string(index) + "|*.sav";
    }
    database.session.store(CloudSavesConfiguration("4001", locations, true));
    EXPECT_EQ(database.sql("SELECT productId, location, name, regex FROM CloudSavesLocations WHERE productId = 4001 "
                           "ORDER BY location;"),
              expectedLocations);
}

TEST(ProductConfigurationStore, ChoicesAndPartsRoundTripAndAnAbsentPartIsDeleted)
{
    ClientDatabase database;
    const ProductConfiguration configuration(
        "3001", CloudSavesConfiguration("3001", {makeCloudSavesLocation("Root", "C:/saves", "")}, true),
        OverlayConfiguration("3001", true, "hook"),
        InstallationConfiguration("3001", {}, {{"3002", Optional<bool>()}, {"3003", false}}),
        SystemTimePoint(Ticks(16'000'000'005'000'000)));
    EXPECT_EQ(configuration.store(database.session).result, DatabaseOperationResult::Inserted);
    EXPECT_EQ(database.sql("SELECT id, quote(name), quote(parentId) FROM Products WHERE id > 3000 ORDER BY id;"),
              "3001|NULL|NULL\n3002|NULL|NULL\n3003|NULL|NULL");
    EXPECT_EQ(database.sql("SELECT createdAt FROM ProductConfiguration WHERE productId = 3001;"), "2020-09-13 12:26:40");
    EXPECT_EQ(database.sql("SELECT baseId, dlcId, quote(installWithBaseGame) FROM DlcInstallationConfiguration "
                           "WHERE baseId = 3001 ORDER BY dlcId;"),
              "3001|3002|NULL\n3001|3003|0");

    // createdAt comes back whole seconds, so the next store sees a change and updates the row.
    const ProductConfiguration reloaded = loadedConfiguration(database, "3001");
    EXPECT_EQ(reloaded, configuration);
    EXPECT_EQ(reloaded.createdAt(), SystemTimePoint(std::chrono::seconds(1'600'000'000)));
    EXPECT_EQ(configuration.store(database.session).result, DatabaseOperationResult::Updated);
    EXPECT_EQ(reloaded.store(database.session).result, DatabaseOperationResult::AlreadyUpToDate);

    const ProductConfiguration withoutOverlay("3001", configuration.cloudSaves(), {}, configuration.installation(),
                                              reloaded.createdAt());
    EXPECT_EQ(withoutOverlay.store(database.session).result, DatabaseOperationResult::Updated);
    EXPECT_EQ(database.sql("SELECT COUNT(*) FROM OverlayConfiguration WHERE productId = 3001;"), "0");
    EXPECT_EQ(loadedConfiguration(database, "3001"), withoutOverlay);
}

TEST(ProductConfigurationRemove, RemovingAConfigurationRemovesItsPartsAndTheirRows)
{
    ClientDatabase database;
    holvex::sql_fundamentals::deleteEntry(database.session, ProductConfiguration("1001"));
    for (const char* table : {"ProductConfiguration", "OverlayConfiguration", "InstallationConfiguration",
                              "CloudSavesConfiguration", "CloudSavesLocations"}) {
        EXPECT_EQ(database.sql(std::string("SELECT COUNT(*) FROM ") + table + " WHERE productId = 1001;"), "0") << table;
    }
    EXPECT_EQ(database.sql("SELECT COUNT(*) FROM DlcInstallationConfiguration;"), "0");
    EXPECT_EQ(database.sql("SELECT COUNT(*) FROM CloudSavesConfiguration WHERE productId = 1002;"), "1");
    // Removing what is not there is no error.
    EXPECT_NO_THROW(holvex::sql_fundamentals::deleteEntry(database.session, ProductConfiguration("1001")));
}

TEST(ProductConfigurationChecks, PartsOfAnotherProductAndEmptyIdsAreRefused)
{
    const struct {
        std::function<void()> build;
        std::string message;
    } cases[] = {
        {[] { ProductConfiguration(""); }, "Product configuration's product ID may not be empty"},
        {[] { ProductConfiguration("1", CloudSavesConfiguration("2")); },
         "Product configuration product ID mismatch: '1' != '2' (cloud saves)"},
        {[] { ProductConfiguration("1", {}, OverlayConfiguration("3")); },
         "Product configuration product ID mismatch: '1' != '3' (overlay)"},
        {[] { ProductConfiguration("1", {}, {}, InstallationConfiguration("4")); },
         "Product configuration product ID mismatch: '1' != '4' (installation)"},
        {[] { OverlayConfiguration(""); }, "Overlay configuration's product ID may not be empty"},
        {[] { InstallationConfiguration(""); }, "Installation configuration's product ID may not be empty"},
        {[] { CloudSavesConfiguration(""); }, "Cloud saves configuration's product ID may not be empty"},
        {[] { CloudSavesLocations(""); }, "Cloud saves locations' product ID may not be empty"},
    };
    for (const auto& testCase : cases) {
        try {
            testCase.build();
            ADD_FAILURE() << "built: " << testCase.message;
        } catch (const holvex::error_handling::TracedError& error) {
            EXPECT_EQ(error.message(), testCase.message);
        }
    }
}

TEST(CloudSavesText, LocationsAreInByteOrderSeparatedBySemicolons)
{
    const CloudSavesConfiguration configuration(
        "5", {makeCloudSavesLocation("lower", "saves", "a+"), makeCloudSavesLocation("upper", "Saves", ""),
              makeCloudSavesLocation("again", "saves", "ignored")});
    EXPECT_EQ(toString(configuration), "Cloud saves configuration for '5': enabled=false, locations=(Location: 'Saves', "
                                       "name: 'upper', filtering on: ''; Location: 'saves', name: 'lower', filtering "
                                       "on: 'a+')");
    EXPECT_EQ(toString(CloudSavesConfiguration("5", {}, true)),
              "Cloud saves configuration for '5': enabled=true, locations=()");
}
