// Measures one game detection pass of the launcher over a fake machine with many store entries: the
// desktop client's database with its installed products and Steam libraries full of app manifests.
// The pass is timed as a real start runs it (fresh process, installed-products cache read once),
// after the game handler is built, as the launcher builds it as it starts (its stores' detectors and
// the threads of their detections, half a second or more before the first pass; here just before),
// beside its floor: in a fresh process too, the files the pass reads read whole (the user's
// registry hive, where the Steam path is, and Steam's library list), the maker's app manifests
// looked for in every library as the pass looks for them (it never opens the other manifests, so
// neither does the floor), and the client's database asked the same questions through the SQLite
// library the launcher uses (one connection, one read transaction, one statement per question),
// every column of every answer kept as a plain value. Both are timed inside their process, from the
// start of the work to its end: the process start counts on neither side. The two run interleaved;
// a loaded machine only ever adds time, so the target is the ratio of each side's fastest run, and
// the spread of the paired ratios says how stable the figure was.
//
//   orv-detection-bench [entries] [rounds]     (default 1000, split evenly between the stores; 15)
//   ORV_BENCH_HOLD=1 keeps the machine and prints the commands of both sides, for a profiler

#include "launcher/app/detection/GameHandler.h"
#include "launcher/games/SteamHandling.h"
#include "testing/launcher/StoreTestSupport.h"
#include "storage/HolvexDb.h"
#include "storage/InstalledProduct.h"
#include "testing/PairedRuns.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"

#include <QCoreApplication>
#include <QTimer>

#include <sqlite3.h>

#include <unistd.h>

#include <Poco/Logger.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <variant>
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
    double detection = 0;
    Clock::time_point detectionStart;
    // Each store's result comes on its own: the pass is timed until every store's is back here.
    QObject::connect(&handler, &orv::launcher_application::GameHandler::gamesDetected, &application, [&] {
        if (handler.detectedGames().size() == handler.detectors().size()) {
            detection = millisecondsSince(detectionStart);
            application.quit();
        }
    });
    bool complete = true;
    QTimer::singleShot(orv::launcher_application::detectionDeadline + std::chrono::seconds(1), &application, [&] {
        complete = false;
        application.quit();
    });
    detectionStart = Clock::now();
    handler.runDetection();
    application.exec();
    if (!complete) {
        std::fprintf(stderr, "not every store answered: %zu of %zu\n", handler.detectedGames().size(),
                     handler.detectors().size());
        return 1;
    }
    std::string found;
    for (const auto& [platform, games] : handler.detectedGames()) {
        found += " " + platform.toString() + ":" + std::to_string(games.size());
    }
    std::printf("%.3f%s\n", detection, found.c_str());
    // The detectors' threads may still be winding down: the process ends without its static destructors.
    std::fflush(stdout);
    std::_Exit(0);
}

/// One column's value of an answer, as the floor keeps it.
using PlainValue = std::variant<std::monostate, std::int64_t, double, std::string>;

/// Runs each statement of the text in turn and keeps every column of every row in `values` (a deque:
/// each value stays where it was made, never copied to a larger array); the number of rows, or -1
/// after a failure (written on standard error).
long keepAnswers(sqlite3* database, const std::string& questions, std::deque<PlainValue>& values)
{
    long rows = 0;
    for (const char* next = questions.c_str(); *next != '\0';) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(database, next, -1, &statement, &next) != SQLITE_OK) {
            std::fprintf(stderr, "a question failed: %s\n", sqlite3_errmsg(database));
            return -1;
        }
        if (statement == nullptr) {
            continue;
        }
        int status = SQLITE_ROW;
        while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
            ++rows;
            for (int column = 0, columns = sqlite3_column_count(statement); column < columns; ++column) {
                switch (sqlite3_column_type(statement, column)) {
                case SQLITE_NULL: values.emplace_back(); break;
                case SQLITE_INTEGER: values.emplace_back(sqlite3_column_int64(statement, column)); break;
                case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(statement, column)); break;
                default:
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
                    values.emplace_back(
                        std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
                }
            }
        }
        sqlite3_finalize(statement);
        if (status != SQLITE_DONE) {
            std::fprintf(stderr, "a question failed: %s\n", sqlite3_errmsg(database));
            return -1;
        }
    }
    return rows;
}

/// The child: the floor's reads, its time in milliseconds on the output. The arguments are the
/// database, the file holding the questions, the files to read whole, "--exists" and the files
/// only looked for.
int readOnce(int argc, char** argv)
{
    const auto start = Clock::now();
    std::size_t bytes = 0;
    std::size_t found = 0;
    bool lookOnly = false;
    for (int index = 4; index < argc; ++index) {
        if (std::string(argv[index]) == "--exists") {
            lookOnly = true;
            continue;
        }
        if (lookOnly) {
            std::error_code ignored;
            found += std::filesystem::exists(argv[index], ignored) ? 1 : 0;
            continue;
        }
        std::ifstream file(argv[index], std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        if (!file.good() && !file.eof()) {
            std::fprintf(stderr, "cannot read %s\n", argv[index]);
            return 1;
        }
        bytes += content.size();
    }
    sqlite3* database = nullptr;
    if (sqlite3_open_v2(argv[2], &database, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s\n", argv[2]);
        sqlite3_close(database);
        return 1;
    }
    std::ifstream questionsFile(argv[3], std::ios::binary);
    const std::string questions{std::istreambuf_iterator<char>(questionsFile), std::istreambuf_iterator<char>()};
    std::deque<PlainValue> values;
    const long rows = keepAnswers(database, questions, values);
    sqlite3_close(database);
    if (rows < 0) {
        return 1;
    }
    std::printf("%.3f %zu bytes, %zu files found, %ld rows, %zu values\n", millisecondsSince(start), bytes, found,
                rows, values.size());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && std::string(argv[1]) == "--detect-once") {
        return detectOnce(argc, argv);
    }
    if (argc > 3 && std::string(argv[1]) == "--read-once") {
        return readOnce(argc, argv);
    }
    const int entries = argc > 1 ? std::stoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 15;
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
    // What the pass reads of Steam: the registry hive with the Steam path, the library list, and
    // the maker's manifests looked for in each library.
    std::vector<std::string> steamFiles{(machine.path() / "registry" / "HKEY_CURRENT_USER.reg").string(),
                                        (steam / "steamapps" / "libraryfolders.vdf").string(), "--exists"};
    for (const std::string& appId : orv::steam_handling::detectionOrder()) {
        for (const std::string& library : libraries) {
            steamFiles.push_back(
                (std::filesystem::path(library) / "steamapps" / ("appmanifest_" + appId + ".acf")).string());
        }
    }
    const int steamEntries = entries - rows;
    for (int index = 0; index < steamEntries; ++index) {
        const std::string appId = index == 0 ? st::nexvalePrimeAppId
            : index == 1                     ? st::tarnelAppId
                                             : std::to_string(300000 + index);
        const auto file = std::filesystem::path(libraries[index % libraries.size()]) / "steamapps"
            / ("appmanifest_" + appId + ".acf");
        st::writeFile(file, st::appManifest(appId, {std::to_string(300000 + index + 1)}));
    }
    // The raw side asks the database the questions the pass asks, in one read transaction as the
    // pass does: every installed base product with its language and builds, and the DLCs, settings
    // and configurations of all of them (no product here has one, so the pass asks for none of
    // their parts), and keeps every column of every answer.
    const std::string queries = "BEGIN;\n" + holvex::product_management::InstalledProduct::allEntriesText() + ";\n"
        + holvex::product_management::InstalledProduct::allInstalledDlcsText() + "\n"
        + holvex::product_management::ProductSettings::allRowsText() + ";\n"
        + holvex::product_management::ProductConfiguration::allRowsText() + ";\nCOMMIT;\n";

    // The set-up's writes settle first: at a real start the stores' files have been there for long.
    ::sync();
    // The children start by the bench's own path, not /proc/self/exe: under a profiler that follows
    // children (valgrind's) the link names the profiler, its path the bench.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string found;
    const auto ours = [&] {
        const auto run = testing_support::runProgram(self, {"--detect-once"});
        if (run.exitCode != 0) {
            throw std::runtime_error("the detection failed: " + run.err);
        }
        found = run.out.substr(run.out.find(' ') == std::string::npos ? run.out.size() : run.out.find(' '));
        return std::chrono::duration<double>(std::stod(run.out) / 1000);
    };
    const std::filesystem::path questions = machine.path() / "questions.sql";
    st::writeFile(questions, queries);
    std::vector<std::string> readArguments{"--read-once", database, questions.string()};
    readArguments.insert(readArguments.end(), steamFiles.begin(), steamFiles.end());
    const auto raw = [&] {
        const auto run = testing_support::runProgram(self, readArguments);
        if (run.exitCode != 0) {
            throw std::runtime_error("the floor's reads failed: " + run.err);
        }
        return std::chrono::duration<double>(std::stod(run.out) / 1000);
    };
    // ORV_BENCH_HOLD=1: the machine stays until standard input ends, and the two commands are
    // printed, for a profiler or a debugger.
    if (const char* hold = std::getenv("ORV_BENCH_HOLD"); hold != nullptr && std::string(hold) == "1") {
        std::string floor = "'" + self + "'";
        for (const std::string& argument : readArguments) {
            floor += " '" + argument + "'";
        }
        std::printf("ORV_SYSTEM_ROOT='%s' '%s' --detect-once\nORV_SYSTEM_ROOT='%s' %s\n", machine.path().c_str(),
                    self.c_str(), machine.path().c_str(), floor.c_str());
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
    }
    const auto result = testing_support::runPaired("detection", rounds, ours, raw);
    std::printf("entries %d (client rows %d, steam manifests %d); detected%s", entries,
                static_cast<int>(products.size()) + 1, steamEntries, found.c_str());
    testing_support::printPaired(result, "detection", "floor (the same reads and questions, in one process)");
    testing_support::printStability(result);
    std::printf("\n%s\n", testing_support::targetLine(fmt::format("detection of {} entries", entries),
                                                       result.ratioOfMinimums, 1.2, result.failure)
                                .c_str());
    return 0;
}
