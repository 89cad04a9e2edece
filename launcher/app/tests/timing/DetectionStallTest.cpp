// The real stores' detection, games and goodies together as a start runs them, against a machine
// whose store files are hostile: the launcher's thread must keep turning while they are read.

#include "launcher/app/detection/GameHandler.h"
#include "launcher/app/detection/GoodiesManager.h"
#include "launcher/app/tests/StoreFakes.h"
#include "testing/launcher/StoreTestSupport.h"
#include "storage/HolvexDb.h"
#include "testing/TemporaryMachineRoot.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace st = store_test_support;
namespace env = orv::environment;
using holvex::fundamentals::EpicPlatform;
using holvex::fundamentals::QuvPlatform;
using holvex::fundamentals::SteamPlatform;
using orv::launcher_application::DetectedGames;
using orv::launcher_application::GameHandler;
using orv::launcher_application::GoodiesManager;

/// A Steam library list of about `bytes` bytes: the two numbered libraries among a child object
/// holding a great many attributes that nothing reads.
std::string hugeLibraryList(const std::string& library, std::size_t bytes)
{
    std::string text = "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + library + "\"\n\t}\n\t\"stats\"\n\t{\n";
    for (std::size_t index = 0; text.size() < bytes; ++index) {
        text += "\t\t\"entry" + std::to_string(index) + "\"\t\t\"" + std::string(40, 'x') + "\"\n";
    }
    return text + "\t}\n}\n";
}

TEST(StoreDetection, TheLaunchersThreadKeepsTurningWhileAHostileDatabaseAndAHugeSteamListAreRead)
{
    const testing_support::TemporaryMachineRoot machine;
    // The client's database: its installed products are a view over a long recursion.
    const std::string database = holvex::product_storage::holvex_db::databasePath();
    st::createClientDatabase(database, {st::nexvalePrimeProductId});
    const auto altered = testing_support::runProgram(
        ORV_SQLITE3_PROGRAM, {database},
        "DROP TABLE InstalledBaseProducts; CREATE VIEW InstalledBaseProducts AS "
        "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < 5000000) "
        "SELECT x AS productId, 1 AS generation, 1 AS languageId, '/games' AS installationPath, x AS installationId, "
        "7001 AS buildId, NULL AS branch, NULL AS installationDate FROM r WHERE x < 0;");
    ASSERT_EQ(altered.exitCode, 0) << altered.err;
    // Steam: a library list of 14 MB, under the whole-file cap, and the first game with its bonus.
    const std::filesystem::path steam = machine.path() / "Steam";
    st::setRegistryString(st::steamKey, "SteamPath", steam.string());
    st::writeFile(steam / "steamapps" / "libraryfolders.vdf", hugeLibraryList(steam.string(), 14 * 1000 * 1000));
    st::writeFile(steam / "steamapps" / ("appmanifest_" + st::nexvalePrimeAppId + ".acf"),
                  st::appManifest(st::nexvalePrimeAppId, {st::bonusDepotId}));

    GameHandler games;
    GoodiesManager goodies;
    ASSERT_TRUE(games.isClientDatabaseAvailable());
    DetectedGames detected;
    std::set<env::OrvGameId> withGoodies;
    bool goodiesDone = false;
    // Each store's result comes as it is ready, each time with the stores before it.
    QObject::connect(&games, &GameHandler::gamesDetected, [&](const DetectedGames& found) { detected = found; });
    QObject::connect(&goodies, &GoodiesManager::goodiesDetected, [&](const std::set<env::OrvGameId>& found) {
        withGoodies = found;
        goodiesDone = true;
    });

    // The thread's own timer: the longest time between two of its ticks is the longest stall.
    QElapsedTimer sinceTick;
    qint64 longestStall = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestStall = std::max(longestStall, sinceTick.restart());
    });
    QElapsedTimer pass;
    pass.start();
    sinceTick.start();
    ticker.start();
    games.runDetection();
    goodies.runDetection();
    longestStall = std::max(longestStall, sinceTick.elapsed());
    ASSERT_TRUE(app_test::handleEventsUntil([&] { return detected.size() == 3 && goodiesDone; }, std::chrono::seconds(60)));
    ticker.stop();

    std::printf("longest stall %lld ms in a pass of %lld ms\n", static_cast<long long>(longestStall),
                static_cast<long long>(pass.elapsed()));
    EXPECT_LT(longestStall, 100);
    // Epic has no list on this machine: nothing is installed there.
    EXPECT_EQ(detected,
              (DetectedGames{{EpicPlatform, {}}, {QuvPlatform, {}}, {SteamPlatform, {env::nexvalePrimeGameId}}}));
    EXPECT_EQ(withGoodies, std::set<env::OrvGameId>{env::nexvalePrimeGameId});
    EXPECT_GT(pass.elapsed(), 300) << "the files were not hostile enough to show a stall";
}

} // namespace
