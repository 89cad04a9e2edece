// orv-updater-bench (scripts/bench-updater): what a self-update and an up-to-date check by
// ORVupdater.exe cost, next to the same work done by raw tools on the same files from the same
// loopback HTTPS server.
//
// The self-update installs a launcher component of <files> files (<megabytes> MB together, random
// bytes) and runs BackgroundPrefetch, BackgroundNormal, Ready and the Move it starts, on a fresh
// fake machine each time. The raw counterpart fetches the same archives with curl, unpacks them
// with unzip, hashes them with md5sum and sha256sum (the two checks the updater makes) and sleeps
// the updater's fixed report waits (100 ms per run); the bare minimum is curl, sha256sum and
// unzip. The up-to-date check is a Normal run with nothing new, next to curl fetching the
// manifest and its signature, openssl verifying it and one 100 ms wait.
//
//     orv-updater-bench [--files N] [--megabytes M] [benchmark options]

#include "testing/UpdaterMachine.h"

#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <csignal>
#include <iostream>
#include <random>

namespace {

namespace fs = std::filesystem;
using testing_support::ComponentRelease;

// Defaults that main may overwrite from the command line. The Fixture constructor reads them once,
// so they must be set before the first call of fixture().
int fileCount = 200;
int megabytes = 100;

// What the benchmarks share: the server with the published releases, and a folder where the raw
// tools find their URL list, digests and public key. Building it is costly, so it happens once and
// outside the timed sections.
struct Fixture {
    Fixture() : server(ORV_TEST_SIGNING_KEY)
    {
        std::mt19937_64 random(7);
        // Multiplied before dividing, and in size_t so that a large total does not overflow int.
        // With the defaults, 104,857,600 / 200 gives 524,288 bytes a file; a remainder is dropped.
        const std::size_t size = static_cast<std::size_t>(megabytes) * 1024 * 1024 / fileCount;
        for (int index = 0; index < fileCount; ++index) {
            std::string bytes(size, '\0');
            for (char& byte : bytes) {
                // Takes one draw per byte and keeps its low eight bits. Random content hardly
                // compresses, so the transfer stays close to the nominal size.
                byte = static_cast<char>(random());
            }
            const std::string path = "data/part" + std::to_string(index) + ".bin";
            launcherV2.files[path] = bytes;
            // The same path with other content, so the update has to replace each data file.
            launcherV1.files[path] = "old";
        }
        launcherV1.files["ORVlauncher.exe"] = "launcher 1";
        launcherV2.files["ORVlauncher.exe"] = "launcher 2";
        const std::string program = file_test_support::content(ORV_TEST_SIGNED_UPDATER);
        // The updater release carries the server's trust store beside the program, so an updater
        // installed from it has the certificates for this loopback server.
        updater = {"1.0.0.0",
                   {{"ORVupdater.exe", program},
                    {"resources/certificates.pem", file_test_support::content(server.server().trustStorePath())}}};
        // Only version 2 of the launcher is published. Version 1 exists just as the installed
        // state that selfUpdate starts from.
        server.publish("desktop-orv-launcher", launcherV2);
        server.publish("desktop-orv-updater", updater);
        // The raw tools work in a folder of their own with the same archives and digests.
        tools = fs::temp_directory_path() / ("orv-bench-" + std::to_string(::getpid()));
        fs::create_directories(tools);
        std::string md5;
        std::string sha;
        std::string urls;
        for (const auto& [path, content] : launcherV2.files) {
            // The folder part is dropped because the digest lists expect the unpacked files
            // directly in out: data/part0.bin is checked as out/part0.bin. The index in the name
            // keeps the files apart.
            const std::string name = fs::path(path).filename().string();
            // Digest, two spaces and path is the line format that md5sum -c and sha256sum -c read.
            md5 += testing_support::hexDigest(content, QCryptographicHash::Md5) + "  out/" + name + "\n";
            sha += testing_support::hexDigest(content, QCryptographicHash::Sha256) + "  out/" + name + "\n";
            // One url and output pair per file, in the format of curl's -K option. The output path
            // is relative, so curl has to run in the tools folder.
            urls += "url = \"" + server.server().baseUrl() + "/files/desktop-orv-launcher/2.0.0.0/" + path +
                    ".zip\"\noutput = \"zips/" + name + ".zip\"\n";
        }
        file_test_support::write(tools / "md5.txt", md5);
        file_test_support::write(tools / "sha256.txt", sha);
        file_test_support::write(tools / "urls.txt", urls);
        // Needed by rawUpToDateCheck, where openssl verifies the manifest's signature with it.
        file_test_support::write(tools / "public.pem", file_test_support::content(fs::path(ORV_TEST_SIGNING_KEY)
                                                                                      .parent_path() /
                                                                                  "public.pem"));
    }

    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor.
    ~Fixture()
    {
        std::error_code ignored;
        fs::remove_all(tools, ignored);
    }

    // Declared first, so it is ready before the constructor's body publishes to it and asks for
    // its address.
    testing_support::UpdateServer server;
    ComponentRelease launcherV1{"1.0.0.0", {}};
    ComponentRelease launcherV2{"2.0.0.0", {}};
    ComponentRelease updater;
    fs::path tools;
};

// Built on the first call, which comes from a benchmark and so after main has read the options. As
// a static it lives until the program exits, and its destructor then removes the tools folder.
Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

// Runs the script in the given folder and returns its exit code, or -1 when the shell was ended by
// a signal. Error output goes to shell.err, which shellWork quotes on failure.
int runShell(const std::string& script, const fs::path& folder)
{
    // With set -e the first failing command ends the script with its status. Without it the last
    // command would decide, and the closing sleep in rawTools would hide a failed digest check.
    const pid_t child = testing_support::spawnRedirected(
        "/bin/bash", {"-c", "set -e; cd '" + folder.string() + "'; " + script}, "/dev/null", "/dev/null",
        (fixture().tools / "shell.err").string());
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// Times one whole update chain per iteration. Each iteration sets up its own machine with version
// 1 before the clock starts, because the chain leaves version 2 behind.
void selfUpdate(benchmark::State& state)
{
    Fixture& bench = fixture();
    for (auto _ : state) {
        testing_support::InstalledLauncher installed(bench.server, ORV_TEST_SIGNED_UPDATER, bench.launcherV1,
                                                  bench.updater);
        // Where the prefetch run leaves the new updater. The path is worked out beforehand, but
        // the program can be run from there only after that first run.
        const fs::path copy = installed.machine.prefetchFolder() / "desktop-orv-updater" / "ORVupdater.exe";
        const auto options = [&](const std::string& strategy) {
            return testing_support::launcherOptions(installed.machine.dataFolder, strategy);
        };
        const auto start = std::chrono::steady_clock::now();
        const int prefetch = installed.machine.run(options("BackgroundPrefetch"));
        const int normal = installed.machine.run(options("BackgroundNormal"), copy);
        const int ready = installed.machine.run(options("Ready"), copy);
        // Ready starts the Move as a process of its own, so its return is not the end of the
        // update. The log line marks that end, and the time includes noticing it.
        const bool moved = installed.waitForLog("ORVupdater-Move.log", "The updater exited (Move)");
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Success is not 0 for each run: the normal run must give 1 and Ready 229. The Move's exit
        // code can't be collected here, so it is read from its log, as the exit line alone doesn't
        // prove success.
        if (prefetch != 0 || normal != 1 || ready != 229 || !moved ||
            installed.machine.log("ORVupdater-Move.log").find("return code 0,") == std::string::npos) {
            // Leaving the loop after this is required. The failed benchmark also gets no entry in
            // the reporter's times, so no ratio is printed from it.
            state.SkipWithError("the self-update failed");
            break;
        }
        // The benchmarks are registered with UseManualTime, so this value is what counts and the
        // setup above stays out of it.
        state.SetIterationTime(seconds(elapsed));
    }
}

// Runs the script once per iteration and times just the script. The folders are emptied first, so
// no iteration finds files of the one before.
void shellWork(benchmark::State& state, const std::string& script)
{
    Fixture& bench = fixture();
    for (auto _ : state) {
        fs::remove_all(bench.tools / "zips");
        fs::remove_all(bench.tools / "out");
        fs::create_directories(bench.tools / "zips");
        fs::create_directories(bench.tools / "out");
        const auto start = std::chrono::steady_clock::now();
        const int status = runShell(script, bench.tools);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (status != 0) {
            state.SkipWithError(("the raw tools failed: " +
                                 file_test_support::content(bench.tools / "shell.err")).c_str());
            break;
        }
        state.SetIterationTime(seconds(elapsed));
    }
}

// The first part of a script for runShell; it ends in a semicolon so that more commands can
// follow. With -f an HTTP error fails the script instead of leaving an error page as a zip.
std::string curlFiles()
{
    return "curl -sSf --cacert '" + fixture().server.server().trustStorePath() +
           "' --parallel --parallel-max 16 -K urls.txt; ";
}

void rawTools(benchmark::State& state)
{
    // Four updater runs, each with at least one 100 ms report wait.
    shellWork(state, curlFiles() + "for f in zips/*.zip; do unzip -q -o \"$f\" -d out; done; "
                                   "md5sum --quiet -c md5.txt; sha256sum --quiet -c sha256.txt; sleep 0.4");
}

// Leaves out the MD5 pass and the waits of rawTools, so the ratio against it also shows what those
// two cost.
void bareMinimum(benchmark::State& state)
{
    shellWork(state, curlFiles() + "for f in zips/*.zip; do unzip -q -o \"$f\" -d out; done; "
                                   "sha256sum --quiet -c sha256.txt");
}

// Version 2 is installed from the start, so there is nothing to update and one installation serves
// all iterations. The expected exit code for that is 3.
void upToDateCheck(benchmark::State& state)
{
    Fixture& bench = fixture();
    testing_support::InstalledLauncher installed(bench.server, ORV_TEST_SIGNED_UPDATER, bench.launcherV2, bench.updater);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int status = installed.machine.run(testing_support::launcherOptions(installed.machine.dataFolder, "Normal"));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (status != 3) {
            state.SkipWithError("the up-to-date check did not answer 3");
            break;
        }
        state.SetIterationTime(seconds(elapsed));
    }
}

// Fetches manifest and signature in one curl call, then decodes the signature from base64, as
// openssl takes it in binary. A signature that doesn't match gives a non-zero status and so fails
// the benchmark. The files go into zips because shellWork creates it anew each time.
void rawUpToDateCheck(benchmark::State& state)
{
    const std::string base = fixture().server.server().baseUrl() + "/desktop-orv-launcher/7/master/files-windows.json";
    shellWork(state, "curl -sSf --cacert '" + fixture().server.server().trustStorePath() + "' -o zips/m.json '" +
                         base + "' -o zips/m.sig '" + base + ".sig'; base64 -d zips/m.sig > zips/m.bin; "
                         "openssl dgst -sha256 -verify public.pem -signature zips/m.bin zips/m.json > /dev/null; "
                         "sleep 0.1");
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    // Starts with the program name, since the benchmark library expects an argument list shaped
    // like main's.
    std::vector<char*> rest{argv[0]};
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        // An option without a value after it is passed on to the library. Values below 1, and text
        // that atoi reads as 0, become 1, so the file size is never divided by zero.
        if ((argument == "--files" || argument == "--megabytes") && index + 1 < argc) {
            (argument == "--files" ? fileCount : megabytes) = std::max(1, std::atoi(argv[++index]));
        } else {
            rest.push_back(argv[index]);
        }
    }
    int restCount = static_cast<int>(rest.size());
    // Takes the library's own options out of the list and must come before the benchmarks run.
    benchmark::Initialize(&restCount, rest.data());
    const int iterations = 3;
    // The names registered here are the keys that the ratio calls below look up, so the two have
    // to change together. All use milliseconds, which lets their times be divided directly.
    benchmark::RegisterBenchmark("self-update", selfUpdate)->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("self-update/raw-tools", rawTools)->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("self-update/bare-minimum", bareMinimum)->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("up-to-date", upToDateCheck)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("up-to-date/raw-tools", rawUpToDateCheck)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

    // The ratios come from the same runs the table shows.
    class Ratios : public benchmark::ConsoleReporter {
    public:
        // Prints the usual table first, then keeps the time per iteration of each run without an
        // error.
        void ReportRuns(const std::vector<Run>& runs) override
        {
            ConsoleReporter::ReportRuns(runs);
            for (const Run& run : runs) {
                if (!run.error_occurred) {
                    // The function name is the registered name without suffixes such as the
                    // iteration count, so it matches the lookup below.
                    times[run.run_name.function_name] = run.GetAdjustedRealTime();
                }
            }
        }
        std::map<std::string, double> times;
    } reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Prints nothing when either time is missing, as after a failure or when a filter left a
    // benchmark out. For example, 1500 ms against 1200 ms prints 1.25x.
    const auto ratio = [&](const std::string& ours, const std::string& theirs) {
        const auto a = reporter.times.find(ours);
        const auto b = reporter.times.find(theirs);
        if (a != reporter.times.end() && b != reporter.times.end() && b->second > 0) {
            std::cout << ours << " / " << theirs << ": " << fmt::format("{:.2f}", a->second / b->second) << "x\n";
        }
    };
    std::cout << "\nRatios (manual time, mean of the iterations):\n";
    ratio("self-update", "self-update/raw-tools");
    ratio("self-update", "self-update/bare-minimum");
    ratio("up-to-date", "up-to-date/raw-tools");
    benchmark::Shutdown();
    return 0;
}
