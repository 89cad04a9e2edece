// Measures one game detection pass of the launcher over a fake machine with many store entries: the
// desktop client's database with its installed products and Steam libraries full of app manifests.
// The pass is timed as a real start runs it (fresh process, installed-products cache read once),
// beside the raw cost of reading the same files with cat and the sqlite3 tool.
//
//   orv-detection-bench [entries]     (default 1000, split evenly between the stores)

#include "launcher/app/GameHandler.h"
#include "launcher/games/tests/StoreTestSupport.h"
#include "storage/HolvexDb.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"

#include <QCoreApplication>

#include <unistd.h>

#include <Poco/Logger.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace st = store_test_support;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const int entries = argc > 1 ? std::stoi(argv[1]) : 1000;
    if (entries < 4 || entries > 100000) {
        std::fprintf(stderr, "entries must be between 4 and 100000\n");
        return 2;
    }
    const testing_support::TemporaryMachineRoot machine;
    QCoreApplication application(argc, argv);
    Poco::Logger::root().setLevel("warning");

    // The client's database: half of the entries, the maker's products among them.
    const int rows = entries / 2;
    std::vector<std::string> products{st::nexvalePrimeProductId, st::tarnelProductId, st::morlithProductId};
    for (int index = static_cast<int>(products.size()); index < rows - 1; ++index) {
        products.push_back(std::to_string(1400000000LL + index));
    }
    const std::string database = holvex::product_storage::holvex_db::databasePath();
    st::createClientDatabase(database, products); // adds one product of another maker
    if (!std::filesystem::exists(database)) {
        std::fprintf(stderr, "the client's database could not be built\n");
        return 1;
    }

    // Steam: the other half, app manifests spread over four libraries, the maker's two games among them.
    const std::filesystem::path steam = machine.path() / "Steam";
    std::vector<std::string> libraries;
    for (int library = 0; library < 4; ++library) {
        libraries.push_back((library == 0 ? steam : machine.path() / ("Library " + std::to_string(library))).string());
    }
    st::setRegistryString(st::steamKey, "SteamPath", steam.string());
    st::writeFile(steam / "steamapps" / "libraryfolders.vdf", st::libraryList(libraries));
    std::vector<std::string> manifests;
    const int steamEntries = entries - rows;
    for (int index = 0; index < steamEntries; ++index) {
        const std::string appId = index == 0 ? st::nexvalePrimeAppId
            : index == 1                     ? st::tarnelAppId
                                             : std::to_string(300000 + index);
        const auto file = std::filesystem::path(libraries[index % libraries.size()]) / "steamapps"
            / ("appmanifest_" + appId + ".acf");
        st::writeFile(file, st::appManifest(appId, {std::to_string(300000 + index + 1)}));
        manifests.push_back(file.string());
    }

    // The set-up's writes settle first: at a real start the stores' files have been there for long.
    ::sync();
    orv::launcher_application::GameHandler handler;
    const auto detectionStart = Clock::now();
    handler.runDetection();
    const double detection = millisecondsSince(detectionStart);

    const auto catStart = Clock::now();
    const auto cat = testing_support::runProgram("/bin/cat", manifests);
    const double catTime = millisecondsSince(catStart);
    const auto queryStart = Clock::now();
    const auto query = testing_support::runProgram(
        ORV_SQLITE3_PROGRAM, {database, "SELECT productId FROM InstalledProducts ORDER BY productId;"});
    const double queryTime = millisecondsSince(queryStart);
    if (cat.exitCode != 0 || query.exitCode != 0) {
        std::fprintf(stderr, "the raw reads failed: %s %s\n", cat.err.c_str(), query.err.c_str());
        return 1;
    }

    std::string found;
    for (const auto& [platform, games] : handler.detectedGames()) {
        found += " " + platform.toString() + ":" + std::to_string(games.size());
    }
    std::printf("entries %d (client rows %d, steam manifests %d); detected%s\n", entries, static_cast<int>(products.size()) + 1,
                steamEntries, found.c_str());
    std::printf("detection %.2f ms | raw: cat of every manifest %.2f ms + sqlite3 query %.2f ms = %.2f ms\n",
                detection, catTime, queryTime, catTime + queryTime);
    return 0;
}
