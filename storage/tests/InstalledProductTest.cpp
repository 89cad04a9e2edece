// Installed products of the desktop client: reading them (one by one, all at once, through the
// process-wide cache and its dump tool), storing and removing them.

#include "storage/tests/ClientDatabaseFixture.h"
#include "storage/tests/SqliteTool.h"

#include "logging/LoggingState.h"
#include "storage/DatabaseStream.h"
#include "storage/InstalledProduct.h"
#include "storage/InstalledProducts.h"
#include "storage/StorageFolder.h"
#include "testing/LogCapture.h"
#include "testing/TemporaryDirectory.h"

#include <Poco/Data/SQLite/Utility.h>
#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <thread>

using namespace holvex::product_management;
using holvex::fundamentals::GameReleaseKey;
using holvex::fundamentals::Optional;
using holvex::fundamentals::language::QuvLanguage;
using holvex::sql_fundamentals::DatabaseOperationResult;
using holvex::sql_fundamentals::GeneralDatabaseError;
using holvex::sql_fundamentals::SecondsTimePoint;
using storage_tests::ClientDatabase;
using storage_tests::GameDataQueue;
using testing_support::TemporaryDirectory;
using storage_tests::ToolResult;

namespace {

const std::string product1001 =
    "Product Build: productId '1001' (language 'English' buildId '5001' latestBuildId '5005' branch 'beta' dlcs "
    "'2001 2002') at '/games/Base Game A' with settings key: quv_1001; selectedBuildId: 5001; selectedBranch: beta; "
    "branchPassword: br...-1; autoUpdateEnabled: true; cloudStorageEnabled: false; overlayEnabled: true; "
    "desktopShortcut: true; customLaunchParameters: false; areModsEnabled: <NULL> with Configuration Stored At: "
    "2020-01-02 03:04:05 for '1001' Cloud saves configuration for '1001': enabled=true, locations=(Location: 'Saves', "
    "name: 'Saved games', filtering on: '.*\\.sav'; Location: 'config', name: 'Configuration', filtering on: '') "
    "Overlay supported=true using method 'default' and its installation is identified by 9007199254740993 for "
    "content generation 2";
const std::string product1002 =
    "Product Build: productId '1002' (language 'German' buildId '0' latestBuildId '0' branch '(none)' dlcs '') at "
    "'/games/Base Game B' with settings key: quv_1002; selectedBuildId: <NULL>; selectedBranch: <NULL>; "
    "branchPassword: <NULL>; autoUpdateEnabled: true; cloudStorageEnabled: true; overlayEnabled: true; "
    "desktopShortcut: false; customLaunchParameters: false; areModsEnabled: <NULL> with Configuration Stored At: "
    "2020-06-07 08:09:10 for '1002' Cloud saves configuration for '1002': enabled=false, locations=() <NULL> and its "
    "installation is identified by 42 for content generation 0";
const std::string product1005 =
    "Product Build: productId '1005' (language 'German' buildId '5007' latestBuildId '0' branch '(none)' dlcs '') at "
    "'/games/Base Game E' with settings key: quv_1005; selectedBuildId: <NULL>; selectedBranch: <NULL>; "
    "branchPassword: <NULL>; autoUpdateEnabled: false; cloudStorageEnabled: true; overlayEnabled: false; "
    "desktopShortcut: false; customLaunchParameters: true; areModsEnabled: true with Configuration Stored At: "
    "1970-01-01 00:00:00 for '1005' <NULL> <NULL> and its installation is identified by 45 for content generation 1";

/// Runs the dump tool on a storage folder, with local time in UTC.
ToolResult dumpInstalledProducts(const std::string& storageFolder)
{
    Poco::Pipe output;
    Poco::Pipe errors;
    Poco::Process::Env environment{{"TZ", "UTC"}};
    Poco::ProcessHandle process =
        Poco::Process::launch(ORV_INSTALLED_PRODUCTS_PROBE, {storageFolder}, nullptr, &output, &errors, environment);
    return storage_tests::collectResult(process, output, errors);
}

InstalledProduct loaded(ClientDatabase& database, const std::string& productId)
{
    InstalledProduct product(productId);
    database.session.retrieve(product);
    return product;
}

/// A product that the fixture does not install, with its Products and language rows.
void addNewGame(ClientDatabase& database)
{
    database.sql("INSERT INTO Products (id, name) VALUES (3001, 'New Game');"
                 "INSERT INTO AvailableLanguages (productId, buildId, languageId) VALUES (3001, NULL, 1), "
                 "(3001, 6001, 2);");
}

InstalledProduct newGame(Optional<std::uint64_t> buildId, QuvLanguage language)
{
    InstalledProductBuild build{"3001", buildId, 77U, {"4001"}, language, {}};
    ProductSettings settings(GameReleaseKey("3001"), false, true, true, false, false, 6001U, std::string("main"),
                             std::string("secret"));
    return InstalledProduct(std::move(build), std::move(settings), ProductConfiguration("3001"), 0, 1, "/games/New",
                            SecondsTimePoint(std::chrono::seconds(1'600'000'000)));
}

std::string installedRows(ClientDatabase& database)
{
    return database.sql("SELECT group_concat(productId, ' ') FROM (SELECT productId FROM InstalledProducts "
                        "ORDER BY productId);");
}

/// Forty more installed games, ids 6001 to 6040 (installation ids 7001 to 7040), each followed by
/// `perGame` formatted with the game's id, installation id, and the two ids 8000 and 9000 + n.
std::string fortyInstalledGames(const std::string& perGame)
{
    std::string rows;
    for (int index = 1; index <= 40; ++index) {
        rows += fmt::format(fmt::runtime("INSERT INTO Products (id, name) VALUES ({0}, 'Game {0}');"
                                         "INSERT INTO InstalledProducts (productId) VALUES ({0});"
                                         "INSERT INTO AvailableLanguages (productId, buildId, languageId) "
                                         "VALUES ({0}, NULL, 1);"
                                         "INSERT INTO InstalledBaseProducts (productId, generation, languageId, "
                                         "installationPath, installationId) VALUES ({0}, 0, 1, '/games/{0}', {1});"
                                         + perGame),
                            6000 + index, 7000 + index, 8000 + index, 9000 + index);
    }
    return rows;
}

} // namespace

TEST(InstalledProductsDump, ListsTheInstalledBaseProductsThatHaveALanguage)
{
    TemporaryDirectory folder;
    storage_tests::createClientDatabase(folder.file("holvex-2.0.db"), true);
    const ToolResult run = dumpInstalledProducts(folder.path());
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.output, product1001 + "\n" + product1002 + "\n" + product1005 + "\n");
    EXPECT_EQ(run.errors, "");
}

TEST(InstalledProductsDump, AnEmptyTableListsNothingAndAnUnknownLanguageFailsTheWholeRead)
{
    TemporaryDirectory emptyFolder;
    storage_tests::createClientDatabase(emptyFolder.file("holvex-2.0.db"), false);
    const ToolResult empty = dumpInstalledProducts(emptyFolder.path());
    EXPECT_EQ(empty.exitCode, 0) << empty.errors;
    EXPECT_EQ(empty.output, "");

    TemporaryDirectory folder;
    storage_tests::createClientDatabase(folder.file("holvex-2.0.db"), true);
    storage_tests::querySqlite(folder.file("holvex-2.0.db"), "UPDATE Languages SET code = 'xx-XX' WHERE id = 2;");
    const ToolResult unknown = dumpInstalledProducts(folder.path());
    EXPECT_NE(unknown.exitCode, 0);
    EXPECT_EQ(unknown.output, "");
    EXPECT_EQ(unknown.errors, "The language code 'xx-XX' is not known.\n");

    TemporaryDirectory noDatabase;
    const ToolResult missing = dumpInstalledProducts(noDatabase.path());
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_EQ(missing.errors,
              "Failed to connect to database '" + noDatabase.file("holvex-2.0.db") + "' for 'InstalledProducts Load All'.\n");
}

TEST(InstalledProductsDump, AProductThatTheQueryAnswersTwiceIsKeptOnceAndTheOthersStayWhole)
{
    // A second language row with a NULL build id (the unique index lets NULLs repeat) matches 1002
    // again: the walk gives its product twice, the cache keeps it once, and the products around
    // it stay as they were.
    ClientDatabase database;
    database.sql("INSERT INTO AvailableLanguages (productId, buildId, languageId) VALUES (1002, NULL, 2);");
    std::vector<std::string> walked;
    for (const auto& product : holvex::sql_fundamentals::allEntries<InstalledProduct>(database.session)) {
        walked.push_back(product.productId());
    }
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(walked, (std::vector<std::string>{"1001", "1002", "1002", "1005"}));

    const ToolResult run = dumpInstalledProducts(database.folder.path());
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.output, product1001 + "\n" + product1002 + "\n" + product1005 + "\n");
}

TEST(InstalledProductRead, RecordsAreFoundByTheTextOfTheirIdsWhateverValueTheDatabaseHolds)
{
    // An id stored as a text: its number (0) finds no record, its text does.
    ClientDatabase database;
    database.sql("INSERT INTO AvailableLanguages (productId, buildId, languageId) VALUES ('x7', 5001, 1), "
                 "(3001, 5001, 1);"
                 "INSERT INTO InstalledBaseProducts (productId, generation, languageId, installationPath, "
                 "installationId, buildId) VALUES ('x7', 0, 1, '/games/x7', 77, 5001), (3001, 0, 1, '/games/3001', "
                 "78, 5001);");
    InstalledProductRecords records;
    InstalledProduct::readAll(database.session, records);

    const struct {
        const char* id;
        const char* path;
    } cases[] = {{"1001", "/games/Base Game A"}, {"3001", "/games/3001"}, {"x7", "/games/x7"}, {"03001", nullptr},
                 {"0", nullptr},                 {"1003", nullptr},       {"", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const InstalledProductRecord* found = records.find(c.id);
        ASSERT_EQ(found != nullptr, c.path != nullptr);
        if (found != nullptr) {
            EXPECT_EQ(found->productId, c.id);
            EXPECT_EQ(found->installationPath, c.path);
        }
    }
    EXPECT_EQ(records.records.size(), 5U);

    // A real number whose integer part is another product's: the walk takes its row for another
    // row of that product, whose settings (read or default) its checks refuse under another id.
    const struct {
        const char* id;
        const char* build;
        const char* language;
        const char* message;
    } reals[] = {{"3001.5", "5001", "1", "'3001.5' to '3001'."}, {"1005.5", "5007", "3", "'1005.5' to '1005'."}};
    for (const auto& real : reals) {
        SCOPED_TRACE(real.id);
        database.sql(fmt::format("DELETE FROM InstalledBaseProducts WHERE productId BETWEEN 3001.1 AND 3001.9 OR "
                                 "productId BETWEEN 1005.1 AND 1005.9;"
                                 "INSERT INTO AvailableLanguages (productId, buildId, languageId) VALUES ({0}, {1}, {2});"
                                 "INSERT INTO InstalledBaseProducts (productId, generation, languageId, installationPath, "
                                 "installationId, buildId) VALUES ({0}, 0, {2}, '/games/real', 80, {1});",
                                 real.id, real.build, real.language));
        try {
            InstalledProduct::readAll(database.session, records);
            ADD_FAILURE() << "read a product under another product's settings";
        } catch (const holvex::error_handling::TracedError& error) {
            EXPECT_EQ(error.message(), std::string("An installed product cannot have two different settings product IDs ")
                                           + real.message);
        }
    }
}

TEST(InstalledProductsCache, EightThreadsAskingAtOnceFillTheCacheOnce)
{
    ClientDatabase database;
    holvex::sql_fundamentals::setStorageFolderProvider([path = database.folder.path()] { return path; });
    holvex::logging::loggingState().channels.push_back({6, "Timer"});
    testing_support::LogCapture capture;

    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    std::vector<std::string> answers(8);
    for (int index = 0; index < 8; ++index) {
        threads.emplace_back([&, index] {
            ++ready;
            while (ready.load() < 8) {
                std::this_thread::yield();
            }
            const auto& cache = InstalledProducts::instance();
            for (const char* id : {"1001", "1002", "1003", "1004", "1005", "2001"}) {
                answers[index] += cache.isInstalled(id) ? '1' : '0';
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    holvex::sql_fundamentals::setStorageFolderProvider({});

    EXPECT_EQ(answers, std::vector<std::string>(8, "110010"));
    EXPECT_EQ(storage_tests::linesContaining(storage_tests::messages(capture, "Timer"), "started."),
              std::vector<std::string>{"allEntries (holvex::product_management::InstalledProduct) started."})
        << capture.dump();
    EXPECT_EQ(storage_tests::linesContaining(storage_tests::messages(capture),
                                             "Starting transaction for session 'InstalledProducts Load All'."),
              std::vector<std::string>{"Starting transaction for session 'InstalledProducts Load All'."});
    EXPECT_EQ(InstalledProducts::instance().products().size(), 3U);
}

TEST(InstalledProductRead, ReadsDatesToTheSecondAndReportsAProductWithoutLanguageAsMissing)
{
    ClientDatabase database;
    const auto products = holvex::sql_fundamentals::allEntries<InstalledProduct>(database.session);
    std::vector<std::string> dates;
    for (const InstalledProduct& product : products) {
        dates.push_back(product.productId() + "="
                        + (product.installationDate().hasValue()
                               ? std::to_string(product.installationDate()->time_since_epoch().count())
                               : "none"));
    }
    std::sort(dates.begin(), dates.end());
    EXPECT_EQ(dates, (std::vector<std::string>{"1001=1614834367", "1002=none", "1005=1577836799"}));

    EXPECT_EQ(loaded(database, "1001"), *std::find_if(products.begin(), products.end(), [](const auto& product) {
        return product.productId() == "1001";
    }));
    EXPECT_EQ(installedDlcIds(database.session, "1001"), (std::set<std::string>{"2001", "2002"}));

    InstalledProduct withoutLanguage("1003");
    const auto result = withoutLanguage.retrieve(database.session);
    EXPECT_EQ(result.result, DatabaseOperationResult::MissingEntity);
    EXPECT_EQ(result.message, "The installed base product was not found for '1003'.");
    EXPECT_TRUE(withoutLanguage.exists(database.session));
    EXPECT_FALSE(InstalledProduct("2001").exists(database.session));
}

TEST(InstalledProductRead, AWalkAsksTheSameQuestionsOnceEachWhateverTheNumberOfRows)
{
    // SQLite asks the authorizer while it prepares a statement, once per SELECT, and traces each
    // statement when it starts to run: a question asked per row shows in the second count.
    const auto questionsOfAWalk = [](ClientDatabase& database) {
        std::pair<int, int> counts{0, 0};
        sqlite3* connection = Poco::Data::SQLite::Utility::dbHandle(database.session);
        sqlite3_set_authorizer(
            connection,
            [](void* count, int action, const char*, const char*, const char*, const char*) {
                if (action == SQLITE_SELECT) {
                    ++static_cast<std::pair<int, int>*>(count)->first;
                }
                return SQLITE_OK;
            },
            &counts);
        sqlite3_trace_v2(
            connection, SQLITE_TRACE_STMT,
            [](unsigned, void* count, void*, void*) {
                ++static_cast<std::pair<int, int>*>(count)->second;
                return 0;
            },
            &counts);
        const auto products = holvex::sql_fundamentals::allEntries<InstalledProduct>(database.session);
        sqlite3_set_authorizer(connection, nullptr, nullptr);
        sqlite3_trace_v2(connection, 0, nullptr, nullptr);
        return std::make_pair(products.size(), counts);
    };
    ClientDatabase few;
    ClientDatabase many;
    // Every game with settings and a configuration with all its parts.
    many.sql(fortyInstalledGames(
        "INSERT INTO ReleaseKeys ([key]) VALUES ('quv_{0}');"
        "INSERT INTO ProductSettings (gameReleaseKey, autoUpdate, cloudStorage, overlay, desktopShortcut, "
        "customLaunchParameters) VALUES ('quv_{0}', 1, 1, 1, 0, 0);"
        "INSERT INTO ProductConfiguration (productId, createdAt) VALUES ({0}, '2020-01-01 00:00:00');"
        "INSERT INTO CloudSavesConfiguration (productId, enabled) VALUES ({0}, 1);"
        "INSERT INTO CloudSavesLocations (productId, location, name, regex) VALUES ({0}, 'Saves', 'Saves', '.*');"
        "INSERT INTO OverlayConfiguration (productId, isSupported, injectionMethod) VALUES ({0}, 1, 'default');"
        "INSERT INTO InstallationConfiguration (productId, installDlcsWithBaseGame) VALUES ({0}, 1);"
        "INSERT INTO Products (id, name, parentId) VALUES ({2}, 'DLC {2}', {0});"
        "INSERT INTO DlcInstallationConfiguration (baseId, dlcId, installWithBaseGame) VALUES ({0}, {2}, 1);"));
    const auto [fewProducts, fewQuestions] = questionsOfAWalk(few);
    const auto [manyProducts, manyQuestions] = questionsOfAWalk(many);
    EXPECT_EQ(fewProducts, 3U);
    EXPECT_EQ(manyProducts, 43U);
    EXPECT_GT(fewQuestions.first, 0);
    EXPECT_EQ(manyQuestions.first, fewQuestions.first);
    EXPECT_GT(fewQuestions.second, 0);
    EXPECT_EQ(manyQuestions.second, fewQuestions.second);
    // Nothing stays open on the connection once the walk is over.
    EXPECT_EQ(sqlite3_next_stmt(Poco::Data::SQLite::Utility::dbHandle(many.session), nullptr), nullptr);
}

TEST(InstalledProductRead, AWalkAsksForTheConfigurationPartsOnlyThatItsProductsCanHave)
{
    // Each part table is a statement prepared on the client's schema: a walk asks for a part only
    // when one of its products has the configuration (or the cloud saves, or the installation
    // configuration) that the part belongs to, and reads the same products either way.
    const std::string parts[] = {"CloudSavesConfiguration", "CloudSavesLocations", "OverlayConfiguration",
                                 "InstallationConfiguration", "DlcInstallationConfiguration"};
    const struct {
        const char* name;
        const char* change;
        std::vector<std::string> asked;
    } cases[] = {
        {"the fixture's product configured with every part", "",
         {"CloudSavesConfiguration", "CloudSavesLocations", "OverlayConfiguration", "InstallationConfiguration",
          "DlcInstallationConfiguration"}},
        {"a configuration without parts",
         "DELETE FROM CloudSavesLocations; DELETE FROM CloudSavesConfiguration; DELETE FROM OverlayConfiguration;"
         "DELETE FROM DlcInstallationConfiguration; DELETE FROM InstallationConfiguration;",
         {"CloudSavesConfiguration", "OverlayConfiguration", "InstallationConfiguration"}},
        // Part rows of a product without a configuration are never read, so never asked for.
        {"no configuration, its part rows left", "DELETE FROM ProductConfiguration;", {}},
        {"a configuration of a product that is not installed only",
         "DELETE FROM ProductConfiguration;"
         "INSERT INTO ProductConfiguration (productId, createdAt) VALUES (9001, '2020-01-01 00:00:00');",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientDatabase database;
        if (*c.change != '\0') {
            database.sql(c.change);
        }
        std::vector<std::string> statements;
        sqlite3* connection = Poco::Data::SQLite::Utility::dbHandle(database.session);
        sqlite3_trace_v2(
            connection, SQLITE_TRACE_STMT,
            [](unsigned, void* texts, void*, void* text) {
                static_cast<std::vector<std::string>*>(texts)->push_back(static_cast<const char*>(text));
                return 0;
            },
            &statements);
        const auto products = holvex::sql_fundamentals::allEntries<InstalledProduct>(database.session);
        sqlite3_trace_v2(connection, 0, nullptr, nullptr);
        std::vector<std::string> asked;
        for (const std::string& part : parts) {
            if (std::any_of(statements.begin(), statements.end(), [&](const std::string& statement) {
                    return statement.find("FROM " + part) != std::string::npos;
                })) {
                asked.push_back(part);
            }
        }
        EXPECT_EQ(asked, c.asked);
        ASSERT_EQ(products.size(), 3U);
        for (const InstalledProduct& product : products) {
            EXPECT_EQ(product, loaded(database, product.productId()));
        }
    }
}

TEST(InstalledProductRead, AWalkReadsTheRowsOfItsProductsOnlyAndTheirPartsOnlyUnderAConfiguration)
{
    // A location that cannot be read (no filter) fails the walk only where it belongs to a product
    // read: a row of another product, or of a product without a configuration, is passed over.
    ClientDatabase database;
    database.sql("INSERT INTO CloudSavesConfiguration (productId, enabled) VALUES (9001, 1), (1005, 1);"
                 "INSERT INTO CloudSavesLocations (productId, location, name, regex) VALUES "
                 "(9001, 'Saves', 'Saves', NULL), (1005, 'Saves', 'Saves', NULL);");
    const auto products = holvex::sql_fundamentals::allEntries<InstalledProduct>(database.session);
    ASSERT_EQ(products.size(), 3U);
    for (const InstalledProduct& product : products) {
        EXPECT_EQ(product, loaded(database, product.productId()));
    }
    const auto product1005 = std::find_if(products.begin(), products.end(),
                                          [](const InstalledProduct& product) { return product.productId() == "1005"; });
    ASSERT_NE(product1005, products.end());
    EXPECT_FALSE(product1005->configuration().cloudSaves().hasValue());

    database.sql("INSERT INTO CloudSavesLocations (productId, location, name, regex) VALUES (1001, 'More', 'More', NULL);");
    try {
        holvex::sql_fundamentals::allEntries<InstalledProduct>(database.session);
        FAIL() << "read a location without a filter";
    } catch (const GeneralDatabaseError& error) {
        EXPECT_EQ(error.message(), "Reading from column 'regex' failed.");
    }
}

TEST(InstalledProductRead, AWalkReadsTheDlcsOfAllItsProductsInOneQuestion)
{
    // Asked per product, the question scans the installed products each time (no index on
    // parentId): a start over a large library spent most of its detection there.
    ClientDatabase database;
    // Each game has two DLCs, one of them installed.
    database.sql(fortyInstalledGames("INSERT INTO Products (id, name, parentId) VALUES ({2}, 'DLC {2}', {0}), "
                                     "({3}, 'DLC {3}', {0});"
                                     "INSERT INTO InstalledProducts (productId) VALUES ({2});"));
    int dlcQuestions = 0;
    sqlite3* connection = Poco::Data::SQLite::Utility::dbHandle(database.session);
    sqlite3_trace_v2(
        connection, SQLITE_TRACE_STMT,
        [](unsigned, void* count, void* statement, void*) {
            const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
            if (text != nullptr && std::string(text).find("parentId") != std::string::npos) {
                ++*static_cast<int*>(count);
            }
            return 0;
        },
        &dlcQuestions);
    const auto products = holvex::sql_fundamentals::allEntries<InstalledProduct>(database.session);
    sqlite3_trace_v2(connection, 0, nullptr, nullptr);
    EXPECT_EQ(dlcQuestions, 1);
    ASSERT_EQ(products.size(), 43U);
    for (const InstalledProduct& product : products) {
        const int id = std::stoi(product.productId());
        const std::set<std::string> expected = id > 6000 ? std::set<std::string>{std::to_string(id + 2000)}
                                               : id == 1001 ? std::set<std::string>{"2001", "2002"}
                                                            : std::set<std::string>{};
        EXPECT_EQ(product.build().dlcs, expected) << product.productId();
    }
}

TEST(InstalledProductRead, RowsThatBreakTheConstructionChecksFailTheRead)
{
    const auto build = [](const std::string& id) {
        InstalledProductBuild value;
        value.productId = id;
        return value;
    };
    const struct {
        std::function<void()> construct;
        std::string message;
    } cases[] = {
        {[&] { InstalledProduct(build("1"), ProductSettings(GameReleaseKey("1")), ProductConfiguration("1"), 1, 3, "/p", {}); },
         "The generation for '1' cannot be greater than the latest generation. The supplied generation is 3, but the "
         "latest is 2."},
        {[&] { InstalledProduct(build("1"), ProductSettings(GameReleaseKey("1")), ProductConfiguration("1"), 1, 2, "", {}); },
         "The path to '1' cannot be empty."},
        {[&] { InstalledProduct(build("1"), ProductSettings(GameReleaseKey("2")), ProductConfiguration("1"), 1, 2, "/p", {}); },
         "An installed product cannot have two different settings product IDs '1' to '2'."},
        {[&] { InstalledProduct(build("1"), ProductSettings(GameReleaseKey("1")), ProductConfiguration("3"), 1, 2, "/p", {}); },
         "An installed product cannot two different configuration product IDs '1' to '3'."},
    };
    for (const auto& testCase : cases) {
        try {
            testCase.construct();
            ADD_FAILURE() << "built: " << testCase.message;
        } catch (const holvex::error_handling::TracedError& error) {
            EXPECT_EQ(error.message(), testCase.message);
        }
    }

    ClientDatabase database;
    database.sql("UPDATE InstalledBaseProducts SET generation = 3 WHERE productId = 1002;");
    try {
        holvex::sql_fundamentals::allEntries<InstalledProduct>(database.session);
        FAIL() << "read a row of generation 3";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "The generation for '1002' cannot be greater than the latest generation. The "
                                   "supplied generation is 3, but the latest is 2.");
    }
}

TEST(InstalledProductStore, ANewInstallationGetsARandomIdAndEverythingReadsBack)
{
    ClientDatabase database;
    GameDataQueue consumer;
    addNewGame(database);
    const InstalledProduct product = newGame({}, QuvLanguage::English);
    const ProductSettings settingsBefore = product.settings();

    database.session.store(product);
    EXPECT_GE(product.installationId(), 1);
    EXPECT_LE(product.installationId(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(product.settings(), settingsBefore);
    EXPECT_EQ(product.settings().branchPassword(), std::string("secret"));
    EXPECT_EQ(database.sql("SELECT productId, generation, languageId, installationPath, installationId, "
                           "quote(buildId), quote(branch), installationDate FROM InstalledBaseProducts "
                           "WHERE productId = 3001;"),
              "3001|1|1|/games/New|" + std::to_string(product.installationId()) + "|NULL|NULL|2020-09-13 12:26:40");
    EXPECT_EQ(installedRows(database), "1001 1002 1003 1004 1005 2001 2002 2003 3001 4001");
    EXPECT_EQ(database.sql("SELECT quote(parentId) FROM Products WHERE id = 4001;"), "3001");
    EXPECT_EQ(database.sql("SELECT buildId FROM ImportedLatestBuildIds WHERE productId = 3001;"), "77");
    EXPECT_EQ(database.sql("SELECT quote(selectedBuildId), branch, password FROM ProductSettings "
                           "WHERE gameReleaseKey = 'quv_3001';"),
              "6001|main|secret");

    const auto events = consumer.queue->drain();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].changes, std::set<std::int32_t>{17});
    EXPECT_EQ(events[1].changes, std::set<std::int32_t>{18});
    EXPECT_EQ(events[1].releaseKeys, std::set<GameReleaseKey>{GameReleaseKey("3001")});

    EXPECT_EQ(loaded(database, "3001"), product);
    const int changesBefore = database.totalChanges();
    EXPECT_EQ(product.store(database.session).result, DatabaseOperationResult::AlreadyUpToDate);
    EXPECT_EQ(database.totalChanges(), changesBefore);
}

TEST(InstalledProductStore, AnUpdateRewritesDlcsAndLatestBuildButNotTheInstallationDate)
{
    ClientDatabase database;
    const InstalledProduct stored = loaded(database, "1001");
    InstalledProductBuild build = stored.build();
    build.dlcs = {"2001"};
    build.latestBuildId = {};
    build.language = QuvLanguage::German;
    build.branch = {};
    const InstalledProduct changed(build, stored.settings(), stored.configuration(), stored.installationId(), 1,
                                   "/games/Moved", {});
    EXPECT_EQ(changed.store(database.session).result, DatabaseOperationResult::Updated);
    EXPECT_EQ(installedRows(database), "1001 1002 1003 1004 1005 2001 2003");
    EXPECT_EQ(database.sql("SELECT COUNT(*) FROM ImportedLatestBuildIds;"), "0");
    EXPECT_EQ(database.sql("SELECT productId, generation, languageId, installationPath, installationId, buildId, "
                           "quote(branch), installationDate FROM InstalledBaseProducts WHERE productId = 1001;"),
              "1001|1|2|/games/Moved|9007199254740993|5001|NULL|2021-03-04 05:06:07");

    build.dlcs = {};
    build.latestBuildId = 5009U;
    const InstalledProduct noDlcs(build, stored.settings(), stored.configuration(), stored.installationId(), 1,
                                  "/games/Moved", {});
    EXPECT_EQ(noDlcs.store(database.session).result, DatabaseOperationResult::Updated);
    EXPECT_EQ(installedRows(database), "1001 1002 1003 1004 1005 2003");
    EXPECT_EQ(database.sql("SELECT productId, buildId FROM ImportedLatestBuildIds;"), "1001|5009");
}

TEST(InstalledProductStore, InvalidInstallationsWriteNothing)
{
    ClientDatabase database;
    addNewGame(database);
    const InstalledProduct stored = loaded(database, "1001");
    const InstalledProductBuild dlcBuild{"2001", 5001U, {}, {}, QuvLanguage::English, {}};
    const struct {
        InstalledProduct product;
        std::string message;
    } cases[] = {
        {newGame({}, QuvLanguage::None), "An installed product build cannot have an unknown language when storing."},
        {InstalledProduct(dlcBuild, ProductSettings(GameReleaseKey("2001")), ProductConfiguration("2001"), 0, 0, "/d",
                          {}),
         "An installed product build should be based upon a base product ID when storing."},
        {InstalledProduct(stored.build(), stored.settings(), stored.configuration(), 0, 2, "/x", {}),
         "The installation ID must be valid when storing an update."},
    };
    const int changesBefore = database.totalChanges();
    for (const auto& testCase : cases) {
        const auto result = testCase.product.store(database.session);
        EXPECT_EQ(result.result, DatabaseOperationResult::InvalidData);
        EXPECT_EQ(result.message, testCase.message);
    }
    EXPECT_EQ(database.totalChanges(), changesBefore);

    // No AvailableLanguages row for build 6002: the language sub-select gives NULL, which the
    // table refuses, and the store leaves no rows behind.
    try {
        database.session.store(newGame(6002U, QuvLanguage::English));
        FAIL() << "stored an installation without a language row";
    } catch (const GeneralDatabaseError& error) {
        EXPECT_EQ(error.message(), "Unexpected DB error while storing holvex::product_management::InstalledProduct.");
    }
    EXPECT_EQ(installedRows(database), "1001 1002 1003 1004 1005 2001 2002 2003");
}

TEST(InstalledProductRemove, RemovingAnInstallationTakesItsDlcsAndLatestBuildWithIt)
{
    ClientDatabase database;
    holvex::sql_fundamentals::deleteEntry(database.session, InstalledProduct("1001"));
    EXPECT_EQ(installedRows(database), "1002 1003 1004 1005 2003");
    EXPECT_EQ(database.sql("SELECT group_concat(productId, ' ') FROM InstalledBaseProducts;"), "1002 1003 1004 1005");
    EXPECT_EQ(database.sql("SELECT COUNT(*) FROM ImportedLatestBuildIds;"), "0");

    std::vector<std::string> ids;
    for (const auto& product : holvex::sql_fundamentals::allEntries<InstalledProduct>(database.session)) {
        ids.push_back(product.productId());
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"1002", "1005"}));

    try {
        InstalledProduct("1001").remove(database.session);
        FAIL() << "removed a product twice";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "No installed product records found to delete, 1001.");
    }
}
