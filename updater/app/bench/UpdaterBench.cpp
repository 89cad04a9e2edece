// orv-updater-bench (scripts/bench-updater): what ORVupdater.exe costs next to a floor doing the same
// work on the same files from the same loopback HTTPS server. The program run is the one users run,
// built to trust the test signing key (not the end-to-end tests' build, with its crash points and
// file-call shim). The two sides run interleaved and each target compares the median of the paired
// rounds' ratios (testing/PairedRuns.h). A failed run of the updater keeps its machine's logs and its
// failure names the folder.
//
// The floor of the first two is orv-raw-update (RawUpdate.cpp): one process on the updater's
// libraries, one HTTPS connection for every request, and nothing beyond the work itself, with the
// durability the update needs (the updater's syncs). Each job prints, beside the wall times, the
// processor time of each side (the benchmark's process, with its loopback server, and what it ran)
// and the syncs of one more, untimed run of each side under strace.
// - up-to-date: a Normal run with nothing new, next to the floor fetching the four documents the
//   updater reads (both components' manifests and signatures) and checking both signatures.
// - self-update: BackgroundPrefetch, BackgroundNormal, Ready and the Move it starts, installing a
//   launcher component of <files> files (<megabytes> MB together, random bytes) on a fresh fake
//   machine, next to the floor fetching and checking both manifests, then fetching every file's
//   archive of both components, unpacking it and checking its size, MD5 and SHA-256 (the checks the
//   updater makes), writing it durably and moving it into place as a crash-safe move must (a journal
//   line made durable per file, the folders and a record of the update made durable). No fixed wait
//   of the updater remains on this path (the exit wait for problem reports ends at once when none is
//   pending), so the floor carries none.
// - move: the component mover moving a component of <move-files> small files (finding the
//   downloaded copies, checking them, renaming, journalling, cleaning up), next to one Python process
//   doing per file what the pending check and the move require: MD5 of both copies, SHA-256, the two
//   renames and a journal append made durable with fsync, then the clean-up.
//
//     orv-updater-bench [--rounds N] [--files N] [--megabytes M] [--move-files N] [--only NAME]
//     orv-updater-bench --system-calls     the system calls of one up-to-date run (strace -f -c);
//                                          ORV_BENCH_TRACE=<prefix> also writes every call, per
//                                          process; ORV_BENCH_HOLD=1 keeps the machine for a profiler

#include "testing/FileContents.h"
#include "testing/PairedRuns.h"
#include "testing/Polling.h"
#include "testing/ProcessCosts.h"
#include "testing/TemporaryDirectory.h"
#include "testing/UpdaterMachine.h"
#include "updater/install/ComponentMover.h"
#include "updater/shared/UpdaterConfiguration.h"
#include "testing/updater/MoverTestSupport.h"

#include <QCoreApplication>

#include <Poco/Logger.h>

#include <fmt/format.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using testing_support::ComponentRelease;
using testing_support::since;
using Clock = std::chrono::steady_clock;

int rounds = 5;
int fileCount = 200;
int megabytes = 100;
int moveFileCount = 10000;

struct Fixture {
    Fixture() : server(ORV_TEST_SIGNING_KEY)
    {
        std::mt19937_64 random(7);
        const std::size_t size = static_cast<std::size_t>(megabytes) * 1024 * 1024 / fileCount;
        for (int index = 0; index < fileCount; ++index) {
            std::string bytes(size, '\0');
            for (char& byte : bytes) {
                byte = static_cast<char>(random());
            }
            const std::string path = "data/part" + std::to_string(index) + ".bin";
            launcherV2.files[path] = bytes;
            launcherV1.files[path] = "old";
        }
        launcherV1.files["ORVlauncher.exe"] = "launcher 1";
        launcherV2.files["ORVlauncher.exe"] = "launcher 2";
        const std::string program = testing_support::readFile(ORV_BENCH_SIGNED_UPDATER);
        updater = {"1.0.0.0",
                   {{"ORVupdater.exe", program},
                    {"resources/certificates.pem", testing_support::readFile(server.server().trustStorePath())}}};
        server.publish("desktop-orv-launcher", launcherV2);
        server.publish("desktop-orv-updater", updater);
        testing_support::writeFile(tools / "public.pem",
                                 testing_support::readFile(fs::path(ORV_TEST_SIGNING_KEY).parent_path() / "public.pem"));
    }

    testing_support::UpdateServer server;
    ComponentRelease launcherV1{"1.0.0.0", {}};
    ComponentRelease launcherV2{"2.0.0.0", {}};
    ComponentRelease updater;
    // The floor works in a folder of its own.
    testing_support::TemporaryDirectory toolsFolder{"orv-bench"};
    const fs::path tools{toolsFolder.path()};
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

void runShell(const std::string& script, const fs::path& folder)
{
    const pid_t child = testing_support::spawnRedirected(
        "/bin/bash", {"-c", "set -e; cd '" + folder.string() + "'; " + script}, "/dev/null", "/dev/null",
        (folder / "shell.err").string());
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the raw tools failed: " + testing_support::readFile(folder / "shell.err"));
    }
}

/// A run of the floor (RawUpdate.cpp) for the components, installing their files into a
/// folder emptied before the run (not timed) when `install` is set; throws with its errors when it
/// fails.
std::chrono::duration<double> timedFloor(bool install)
{
    Fixture& bench = fixture();
    const fs::path out = bench.tools / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    const auto start = Clock::now();
    const auto run = testing_support::runProgram(
        ORV_RAW_UPDATE, {bench.server.server().baseUrl(), bench.server.server().trustStorePath(),
                         (bench.tools / "public.pem").string(), install ? out.string() : "-",
                         "desktop-orv-updater", "desktop-orv-launcher"});
    const auto elapsed = since(start);
    if (run.exitCode != 0) {
        throw std::runtime_error("the floor failed: " + run.err);
    }
    return elapsed;
}

/// Copies the machine's logs to a folder that outlives the benchmark; the text names it, for the
/// failure of a run.
std::string keptLogs(const testing_support::UpdaterMachine& machine, const std::string& run)
{
    const fs::path kept = fs::temp_directory_path() / fmt::format("orv-bench-logs-{}-{}", ::getpid(), run);
    std::error_code error;
    fs::create_directories(kept, error);
    if (!error) {
        fs::copy(machine.logs(), kept, fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
    }
    return error ? " (its logs could not be kept: " + error.message() + ")" : " (its logs: " + kept.string() + ")";
}

bool waitForLog(const testing_support::UpdaterMachine& machine, const std::string& name, const std::string& text)
{
    return testing_support::pollUntil([&] { return machine.log(name).find(text) != std::string::npos; },
                                      [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); },
                                      std::chrono::seconds(120));
}

// ---- up-to-date check

std::chrono::duration<double> upToDate()
{
    Fixture& bench = fixture();
    static testing_support::InstalledLauncher installed(bench.server, ORV_BENCH_SIGNED_UPDATER, bench.launcherV2,
                                                        bench.updater);
    const auto start = Clock::now();
    const int status = installed.machine.run(testing_support::launcherOptions(installed.machine.dataFolder, "Normal"));
    const auto elapsed = since(start);
    if (status != 3) {
        throw std::runtime_error("the up-to-date check answered " + std::to_string(status) + ", not 3" +
                                 keptLogs(installed.machine, "up-to-date"));
    }
    return elapsed;
}

std::chrono::duration<double> rawUpToDate()
{
    return timedFloor(false);
}

/// The system calls of one up-to-date run (strace -f -c): the total, the threads and processes it
/// made, the files it opened, and the most frequent calls. Not timed.
void printUpToDateSystemCalls()
{
    Fixture& bench = fixture();
    static testing_support::InstalledLauncher installed(bench.server, ORV_BENCH_SIGNED_UPDATER, bench.launcherV2,
                                                        bench.updater);
    // As in the timed rounds, the run traced is not the machine's first: that one makes the folders
    // every later run finds.
    int status = installed.machine.run(testing_support::launcherOptions(installed.machine.dataFolder, "Normal"));
    if (status != 3) {
        throw std::runtime_error("the up-to-date check answered " + std::to_string(status) + ", not 3" +
                                 keptLogs(installed.machine, "system-calls"));
    }
    const testing_support::SystemCallSummary summary = testing_support::traceProgram(
        installed.machine.program().string(),
        testing_support::launcherOptions(installed.machine.dataFolder, "Normal"), status);
    if (status != 3) {
        throw std::runtime_error("the traced up-to-date check answered " + std::to_string(status) + ", not 3" +
                                 keptLogs(installed.machine, "system-calls"));
    }
    // ORV_BENCH_TRACE=<prefix>: every call of a second run, per process, for reading.
    if (const char* prefix = std::getenv("ORV_BENCH_TRACE")) {
        testing_support::traceProgramToFiles(installed.machine.program().string(),
                                             testing_support::launcherOptions(installed.machine.dataFolder, "Normal"),
                                             prefix);
    }
    // ORV_BENCH_HOLD=1: the machine and its update server stay until standard input ends, and the
    // command that runs the check there is printed, then the floor's, for a profiler or a debugger.
    if (const char* hold = std::getenv("ORV_BENCH_HOLD"); hold != nullptr && std::string(hold) == "1") {
        std::string command = "ORV_SYSTEM_ROOT='" + installed.machine.machine.path().string() + "' '" +
                              installed.machine.program().string() + "'";
        for (const std::string& option : testing_support::launcherOptions(installed.machine.dataFolder, "Normal")) {
            command += " '" + option + "'";
        }
        std::printf("%s\n", command.c_str());
        // The floor's command beside it, against the same server.
        std::printf("'%s' '%s' '%s' '%s' - desktop-orv-updater desktop-orv-launcher\n", ORV_RAW_UPDATE,
                    bench.server.server().baseUrl().c_str(), bench.server.server().trustStorePath().c_str(),
                    (bench.tools / "public.pem").c_str());
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
    }
    std::vector<std::pair<long, std::string>> ranked;
    for (const auto& [name, calls] : summary.calls) {
        ranked.emplace_back(calls, name);
    }
    std::sort(ranked.rbegin(), ranked.rend());
    std::printf("up-to-date check: %ld system calls; %ld threads or processes made, %ld files opened, %ld syncs\n",
                summary.total, summary.count({"clone", "clone3", "fork", "vfork"}),
                summary.count({"open", "openat", "openat2"}), summary.count(testing_support::syncSystemCalls()));
    std::string top;
    for (std::size_t index = 0; index < ranked.size() && index < 15; ++index) {
        top += fmt::format("{}{} {}", index == 0 ? "" : ", ", ranked[index].second, ranked[index].first);
    }
    std::printf("  the most frequent: %s\n", top.c_str());
}

// ---- self-update


std::chrono::duration<double> selfUpdate()
{
    Fixture& bench = fixture();
    testing_support::InstalledLauncher installed(bench.server, ORV_BENCH_SIGNED_UPDATER, bench.launcherV1, bench.updater);
    const fs::path copy = installed.machine.prefetchFolder() / "desktop-orv-updater" / "ORVupdater.exe";
    const auto options = [&](const std::string& strategy) {
        return testing_support::launcherOptions(installed.machine.dataFolder, strategy);
    };
    const auto start = Clock::now();
    const int prefetch = installed.machine.run(options("BackgroundPrefetch"));
    const int normal = installed.machine.run(options("BackgroundNormal"), copy);
    const int ready = installed.machine.run(options("Ready"), copy);
    const bool moved = waitForLog(installed.machine, "ORVupdater-Move.log", "The updater exited (Move)");
    const auto elapsed = since(start);
    // The Move that Ready started is this process's child now (a subreaper's): once it has ended it is
    // reaped, and its processor time counts with the run's.
    installed.waitForUpdaters();
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (prefetch != 0 || normal != 1 || ready != 229 || !moved ||
        installed.machine.log("ORVupdater-Move.log").find("return code 0,") == std::string::npos) {
        throw std::runtime_error(fmt::format("the self-update failed (prefetch {}, normal {}, ready {}, moved {}){}",
                                             prefetch, normal, ready, moved, keptLogs(installed.machine, "self-update")));
    }
    return elapsed;
}

std::chrono::duration<double> rawSelfUpdate()
{
    return timedFloor(true);
}

// ---- move

// Per file: MD5 of the downloaded and the installed copy, SHA-256 of the downloaded one, the two
// renames, one journal line appended and made durable; then the clean-up of the old copies and the
// journal.
constexpr const char* rawMoveScript = R"(
import hashlib, os, sys
install, download, listing = sys.argv[1], sys.argv[2], sys.argv[3]
paths = open(listing).read().split('\n')[:-1]
journal = os.open(os.path.join(install, 'move.journal'), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
def digest(path, kind):
    with open(path, 'rb') as f:
        return hashlib.new(kind, f.read()).hexdigest()
for path in paths:
    new, old = os.path.join(download, path), os.path.join(install, path)
    digest(new, 'md5'); digest(old, 'md5')
    digest(new, 'sha256')
    os.rename(old, old + '.old')
    os.rename(new, old)
    os.write(journal, (old + '\n').encode())
    os.fsync(journal)
for path in paths:
    os.unlink(os.path.join(install, path) + '.old')
os.close(journal)
os.unlink(os.path.join(install, 'move.journal'))
)";

std::vector<mover_test::FileVersions> moveFiles()
{
    std::vector<mover_test::FileVersions> files;
    for (int index = 0; index < moveFileCount; ++index) {
        const std::string path = fmt::format("data/{}/file{}.bin", index % 100, index);
        files.push_back({path, "old " + path, "new version of " + path});
    }
    return files;
}

fs::path freshFolder(const std::string& name)
{
    const fs::path folder = fixture().tools / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

std::chrono::duration<double> move()
{
    const fs::path root = freshFolder("move");
    mover_test::ComponentFixture component(root, moveFiles());
    holvex::commandline::CmdlineOptions options{std::vector<std::string>{}};
    options.setClientUpdatePath(component.install.string());
    orv::updater_components::UpdaterConfiguration configuration{component.download.string(),
                                                                (root / "prefetch").string(), options};
    ::sync();
    const auto start = Clock::now();
    orv::updater_components::ComponentMover mover(configuration, component.component);
    const bool collected = mover.collectDownloadedFiles();
    const auto result = mover.moveComponent(component.component->downloadedFiles);
    // The whole commit as the updater does it: the commit record, the old copies deleted, the journal
    // removed (the settings record is not part of the file work a script does).
    bool finished = false;
    if (result == orv::updater_components::ComponentMoverResult::Success) {
        mover.commit({});
        std::vector<std::string> left;
        finished = mover.deleteOldFiles(left) && left.empty() && mover.removeJournal();
    }
    const auto elapsed = since(start);
    if (!collected || result != orv::updater_components::ComponentMoverResult::Success || !finished ||
        component.component->downloadedFiles.size() != static_cast<std::size_t>(moveFileCount)) {
        throw std::runtime_error("the move failed");
    }
    return elapsed;
}

std::chrono::duration<double> rawMove()
{
    const fs::path root = freshFolder("raw-move");
    const mover_test::ComponentFixture component(root, moveFiles());
    std::string listing;
    for (const auto& file : component.files) {
        listing += file.path + "\n";
    }
    testing_support::writeFile(root / "listing.txt", listing);
    testing_support::writeFile(root / "move.py", rawMoveScript);
    ::sync();
    const auto start = Clock::now();
    runShell("/usr/bin/python3 move.py '" + component.install.string() + "' '" +
                 (component.download / component.component->id).string() + "' listing.txt",
             root);
    return since(start);
}

// ---- peak memory of a large download

int downloadMegabytes = 1024;

/// The updater's peak memory (MiB) while its BackgroundNormal run downloads a launcher component of
/// one file of downloadMegabytes (random bytes, so the archive is as large), measured by
/// /usr/bin/time -v.
double downloadPeakMemory()
{
    testing_support::UpdateServer server(ORV_TEST_SIGNING_KEY);
    ComponentRelease launcherV1{"1.0.0.0", {{"ORVlauncher.exe", "launcher 1"}, {"data/big.bin", "old"}}};
    ComponentRelease launcherV2{"2.0.0.0", {{"ORVlauncher.exe", "launcher 2"}}};
    {
        std::string content(static_cast<std::size_t>(downloadMegabytes) << 20, '\0');
        std::mt19937_64 random(11);
        for (std::size_t index = 0; index + 8 <= content.size(); index += 8) {
            const std::uint64_t value = random();
            std::memcpy(content.data() + index, &value, 8);
        }
        launcherV2.files["data/big.bin"] = std::move(content);
    }
    const ComponentRelease updater{
        "1.0.0.0",
        {{"ORVupdater.exe", testing_support::readFile(ORV_BENCH_SIGNED_UPDATER)},
         {"resources/certificates.pem", testing_support::readFile(server.server().trustStorePath())}}};
    server.publish("desktop-orv-launcher", launcherV2);
    server.publish("desktop-orv-updater", updater);
    launcherV2.files.clear();
    testing_support::InstalledLauncher installed(server, ORV_BENCH_SIGNED_UPDATER, launcherV1, updater);
    const auto options = [&](const std::string& strategy) {
        return testing_support::launcherOptions(installed.machine.dataFolder, strategy);
    };
    if (const int prefetch = installed.machine.run(options("BackgroundPrefetch")); prefetch != 0) {
        throw std::runtime_error("the prefetch run answered " + std::to_string(prefetch) +
                                 keptLogs(installed.machine, "download-memory"));
    }
    const fs::path report = installed.machine.dataFolder / "time.txt";
    std::vector<std::string> arguments{"-v", "-o", report.string(),
                                       (installed.machine.prefetchFolder() / "desktop-orv-updater" / "ORVupdater.exe")
                                           .string()};
    for (const std::string& option : options("BackgroundNormal")) {
        arguments.push_back(option);
    }
    const auto run = testing_support::runProgram("/usr/bin/time", arguments);
    // Kept beside the logs should the run fail.
    testing_support::writeFile(installed.machine.logs() / "ORVupdater-output.txt", run.out + run.err);
    const std::string times = testing_support::readFile(report);
    const std::string key = "Maximum resident set size (kbytes): ";
    const auto found = times.find(key);
    if (found == std::string::npos) {
        throw std::runtime_error("/usr/bin/time gave no peak memory: " + times +
                                 keptLogs(installed.machine, "download-memory"));
    }
    const double mebibytes = std::stod(times.substr(found + key.size())) / 1024;
    std::printf("download of %d MiB: exit code %d, peak memory %.1f MiB\n", downloadMegabytes, run.exitCode, mebibytes);
    if (run.exitCode != 1) {
        throw std::runtime_error(fmt::format("the download run answered {}, not 1 (peak memory {:.1f} MiB){}",
                                             run.exitCode, mebibytes, keptLogs(installed.machine, "download-memory")));
    }
    return mebibytes;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication application(argc, argv);
    std::string only;
    bool systemCalls = false;
    for (int index = 1; index < argc; index += 2) {
        const std::string argument = argv[index];
        const int value = index + 1 < argc ? std::max(1, std::atoi(argv[index + 1])) : 0;
        if (argument != "--system-calls" && index + 1 >= argc) {
            std::fprintf(stderr, "'%s' needs a value\n", argument.c_str());
            return 2;
        }
        if (argument == "--rounds") {
            rounds = value;
        } else if (argument == "--files") {
            fileCount = value;
        } else if (argument == "--megabytes") {
            megabytes = value;
        } else if (argument == "--move-files") {
            moveFileCount = value;
        } else if (argument == "--download-megabytes") {
            downloadMegabytes = value;
        } else if (argument == "--system-calls") {
            // Takes no value.
            --index;
            systemCalls = true;
        } else if (argument == "--only") {
            only = argv[index + 1];
        } else {
            std::fprintf(stderr, "unknown argument '%s'\n", argument.c_str());
            return 2;
        }
    }
    Poco::Logger::root().setLevel("warning");
    if (systemCalls) {
        try {
            printUpToDateSystemCalls();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
        return 0;
    }
    std::printf("%d rounds; self-update of %d files, %d MB; move of %d files\n", rounds, fileCount, megabytes,
                moveFileCount);
    std::vector<std::string> targets;
    // Orphans (the Move that a Ready run starts) become this process's children, so that their
    // processor time can be counted.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const testing_support::PairedCosts costs{true, true};
    // Beside the median of the paired ratios, a job may be held to the ratio of the fastest runs (the
    // figure a loaded machine moves least) and to the ratio of the median processor times.
    struct Also {
        bool minimums = false;
        bool processorTime = false;
    };
    const auto compare = [&](const std::string& name, const std::string& target, double limit,
                             const testing_support::TimedSide& ours, const testing_support::TimedSide& raw,
                             Also also) {
        if (!only.empty() && only != name) {
            return;
        }
        const auto result = testing_support::runPaired(name, rounds, ours, raw, costs);
        testing_support::printPaired(result, "ORVupdater", "floor");
        testing_support::printStability(result);
        targets.push_back(testing_support::targetLine(target, result.ratioMedian, limit, result.failure));
        if (also.minimums) {
            targets.push_back(
                testing_support::targetLine(target + " by minimums", result.ratioOfMinimums, limit, result.failure));
        }
        if (also.processorTime) {
            const double ratio =
                result.rawProcessorMedian > 0 ? result.oursProcessorMedian / result.rawProcessorMedian : 0;
            targets.push_back(testing_support::targetLine(target + " processor time", ratio, limit, result.failure));
        }
    };
    compare("up-to-date", "up-to-date check", 1.2, upToDate, rawUpToDate, {true, false});
    compare("self-update", "self-update", 1.2, selfUpdate, rawSelfUpdate, {});
    compare("move", "move", 1.5, move, rawMove, {false, true});
    // Not part of a plain run: the download benchmark asks for it.
    if (only == "download-memory") {
        std::string failure;
        double mebibytes = 0;
        try {
            mebibytes = downloadPeakMemory();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        targets.push_back(testing_support::targetLine(
            fmt::format("{} MiB download peak memory in MiB", downloadMegabytes), mebibytes, 64, failure));
    }
    std::printf("\n");
    for (const std::string& line : targets) {
        std::printf("%s\n", line.c_str());
    }
    return 0;
}
