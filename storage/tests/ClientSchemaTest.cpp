// The desktop client's schema script and fixture rows that the database readers are tested on.

#include "storage/tests/SqliteTool.h"

#include "storage/ColumnReaders.h"
#include "storage/DatabaseStream.h"
#include "testing/TemporaryDirectory.h"

#include <Poco/Data/RecordSet.h>

#include <gtest/gtest.h>

using namespace holvex::sql_fundamentals;
using namespace std::chrono_literals;
using Poco::Data::Keywords::now;
using testing_support::TemporaryDirectory;
using storage_tests::querySqlite;
using storage_tests::runSqlite;

namespace {

struct ClientSchemaTest : ::testing::Test {
    ClientSchemaTest() { storage_tests::createClientDatabase(path, true); }

    TemporaryDirectory folder;
    std::string path = folder.file("holvex-2.0.db");
};

} // namespace

TEST_F(ClientSchemaTest, FixtureHoldsTheInstalledProductsThatTheJoinedQueryReturns)
{
    DatabaseSession session("Schema", path, 1000ms);
    ReadStatement statement(session);
    statement << "SELECT ibp.productId, ibp.generation, l.code, ibp.installationPath, ibp.installationId, ibp.buildId,"
                 " ibp.branch, STRFTIME('%s', ibp.installationDate) AS installationDate, ilbi.buildId AS latestBuildId"
                 " FROM InstalledBaseProducts AS ibp"
                 " INNER JOIN AvailableLanguages AS al ON ibp.languageId = al.languageId"
                 " AND (ibp.buildId = al.buildId OR (ibp.buildId IS NULL AND al.buildId IS NULL))"
                 " AND ibp.productId = al.productId"
                 " INNER JOIN Languages AS l ON al.languageId = l.id"
                 " LEFT OUTER JOIN ImportedLatestBuildIds AS ilbi ON ibp.productId = ilbi.productId"
                 " ORDER BY ibp.productId",
        now;
    Poco::Data::RecordSet records(statement);

    std::vector<std::string> products;
    for (std::size_t index = 0; index < records.rowCount(); ++index) {
        const Poco::Data::Row& row = records.row(index);
        products.push_back(fmt::format(
            "{} g{} {} {} id={} build={} branch={} latest={} date={}", readText(row, "productId"),
            readUInt8(row, "generation"), readText(row, "code"), readText(row, "installationPath"),
            productIdText(readInt64(row, "installationId")), readNullableInt64(row, "buildId"),
            readNullableText(row, "branch"), readNullableInt64(row, "latestBuildId"),
            readNullableTimePoint(row, "installationDate").hasValue()
                ? std::to_string(readNullableTimePoint(row, "installationDate")->time_since_epoch().count())
                : "<NULL>"));
    }
    EXPECT_EQ(products,
              (std::vector<std::string>{
                  "1001 g2 en-US /games/Base Game A id=9007199254740993 build=5001 branch=beta latest=5005 date=1614834367",
                  "1002 g0 de-DE /games/Base Game B id=42 build=<NULL> branch=<NULL> latest=<NULL> date=<NULL>",
                  "1005 g1 de /games/Base Game E id=45 build=5007 branch=<NULL> latest=<NULL> date=1577836799",
              }));

    EXPECT_EQ(querySqlite(path, "SELECT group_concat(ip.productId) FROM InstalledProducts AS ip"
                                " INNER JOIN Products AS p ON ip.productId = p.id WHERE p.parentId = 1001;"),
              "2001,2002");
}

TEST_F(ClientSchemaTest, SchemaEnforcesItsChecksAndSupportsTheUpserts)
{
    const std::string refused[] = {
        "INSERT INTO ReleaseKeys([key]) VALUES ('steam570');",
        "INSERT INTO ReleaseKeys([key]) VALUES ('  ');",
        "INSERT INTO ReleaseKeys([key]) VALUES ('_570');",
        "INSERT INTO Products(id, parentId) VALUES (7, 7);",
        "INSERT INTO Languages(name, code) VALUES ('Blank', ' ');",
        "INSERT INTO InstalledBaseProducts(productId, generation, languageId, installationPath, installationId)"
        " VALUES (1002, 0, 2, '/elsewhere', 42);",
        "INSERT INTO CloudSavesLocations(productId, location, name, regex) VALUES (1001, 'Saves', 'Again', '');",
    };
    for (const auto& sql : refused) {
        EXPECT_NE(runSqlite(path, sql).exitCode, 0) << sql;
    }

    querySqlite(path,
                "INSERT INTO ReleaseKeys([key]) VALUES ('steam_570x');"
                "INSERT INTO InstallationConfiguration(productId, installDlcsWithBaseGame) VALUES (1001, 1)"
                " ON CONFLICT(productId) DO UPDATE SET installDlcsWithBaseGame = excluded.installDlcsWithBaseGame;"
                "INSERT INTO DlcInstallationConfiguration(baseId, dlcId, installWithBaseGame) VALUES (1001, 2002, 0)"
                " ON CONFLICT(dlcId) DO UPDATE SET installWithBaseGame = excluded.installWithBaseGame;"
                "INSERT INTO CloudSavesLocations(productId, location, name, regex) VALUES (1001, 'Saves', 'Renamed', 'x')"
                " ON CONFLICT(productId, location) DO UPDATE SET name = excluded.name, regex = excluded.regex;");
    EXPECT_EQ(querySqlite(path, "SELECT installDlcsWithBaseGame FROM InstallationConfiguration WHERE productId = 1001;"
                                "SELECT group_concat(dlcId || '=' || ifnull(installWithBaseGame, 'NULL'))"
                                " FROM DlcInstallationConfiguration;"
                                "SELECT group_concat(location || ':' || name, ';') FROM"
                                " (SELECT * FROM CloudSavesLocations ORDER BY location);"),
              "1\n2001=1,2002=0\nSaves:Renamed;config:Configuration");
}
