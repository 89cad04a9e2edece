// Measures one game detection pass of the launcher over a fake machine with many store entries: the
// desktop client's database with its installed products and Steam libraries full of app manifests.
// The pass is timed as a real start runs it (fresh process, installed-products cache read once),
// beside the raw cost of reading the same files with cat and the sqlite3 tool; the two interleaved,
// the target the median of the paired ratios.
//
//   orv-detection-bench [entries] [rounds]     (default 1000, split evenly between the stores; 7)

#include "launcher/app/GameHandler.h"
#include "launcher/games/tests/StoreTestSupport.h"
#include "storage/HolvexDb.h"
#include "storage/InstalledProduct.h"
#include "testing/PairedRuns.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"

#include <QCoreApplication>

#include <unistd.h>

#include <Poco/Logger.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace st = store_test_support;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// The child: one detection pass as a real start runs it, its time in milliseconds on the output.
int detectOnce(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    Poco::Logger::root().setLevel("warning");
    orv::launcher_application::GameHandler handler;
    const auto detectionStart = Clock::now();
    handler.runDetection();
    const double detection = millisecondsSince(detectionStart);
    std::string found;
    for (const auto& [platform, games] : handler.detectedGames()) {
        found += " " + platform.toString() + ":" + std::to_string(games.size());
    }
    std::printf("%.3f%s\n", detection, found.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && std::string(argv[1]) == "--detect-once") {
        return detectOnce(argc, argv);
    }
    const int entries = argc > 1 ? std::stoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 7;
    if (entries < 4 || entries > 100000) {
        std::fprintf(stderr, "entries must be between 4 and 100000\n");
        return 2;
    }
    const testing_support::TemporaryMachineRoot machine;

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
    std::vector<std::string> steamFiles{(steam / "steamapps" / "libraryfolders.vdf").string()};
    const int steamEntries = entries - rows;
    for (int index = 0; index < steamEntries; ++index) {
        const std::string appId = index == 0 ? st::nexvalePrimeAppId
            : index == 1                     ? st::tarnelAppId
                                             : std::to_string(300000 + index);
        const auto file = std::filesystem::path(libraries[index % libraries.size()]) / "steamapps"
            / ("appmanifest_" + appId + ".acf");
        st::writeFile(file, st::appManifest(appId, {std::to_string(300000 + index + 1)}));
        steamFiles.push_back(file.string());
    }
    // The raw side asks the database what detection learns from it: every installed base product
    // with its language and builds (the same query), and the DLCs, settings and configurations of
    // all of them, each in one query.
    const std::string queries =
        holvex::product_management::InstalledProduct::allEntriesText() + ";\n"
        "SELECT ip.productId, p.parentId FROM InstalledProducts AS ip INNER JOIN Products AS p ON ip.productId = p.id "
        "WHERE p.parentId IS NOT NULL;\n"
        "SELECT gameReleaseKey FROM ProductSettings;\n"
        "SELECT productId FROM ProductConfiguration;\n";

    // The set-up's writes settle first: at a real start the stores' files have been there for long.
    ::sync();
    std::string found;
    const auto ours = [&] {
        const auto run = testing_support::runProgram("/proc/self/exe", {"--detect-once"});
        if (run.exitCode != 0) {
            throw std::runtime_error("the detection failed: " + run.err);
        }
        found = run.out.substr(run.out.find(' ') == std::string::npos ? run.out.size() : run.out.find(' '));
        return std::chrono::duration<double>(std::stod(run.out) / 1000);
    };
    const auto raw = [&] {
        const auto start = Clock::now();
        const auto cat = testing_support::runProgram("/bin/cat", steamFiles);
        const auto query = testing_support::runProgram(ORV_SQLITE3_PROGRAM, {database}, queries);
        const auto elapsed = testing_support::since(start);
        if (cat.exitCode != 0 || query.exitCode != 0) {
            throw std::runtime_error("the raw reads failed: " + cat.err + " " + query.err);
        }
        return elapsed;
    };
    const auto result = testing_support::runPaired("detection", rounds, ours, raw);
    std::printf("entries %d (client rows %d, steam manifests %d); detected%s", entries,
                static_cast<int>(products.size()) + 1, steamEntries, found.c_str());
    testing_support::printPaired(result, "detection", "raw reads (cat of the Steam files, one sqlite3)");
    std::printf("\n%s\n", testing_support::targetLine(fmt::format("detection of {} entries", entries),
                                                       result.ratioMedian, 1.2, result.failure)
                                .c_str());
    return 0;
}
