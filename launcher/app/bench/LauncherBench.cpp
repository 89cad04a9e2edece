// orv-launcher-bench --launcher <ORVlauncher.exe> --bare <orv-bare-page-load> --page <index.html>
//                    [--runs N] [--warmup N] [--timeout SECONDS] [--logging-level N] [--online|--offline]
//                    [--trace] [--keep-machine]
//
// Times the launcher's start to its frontend being loaded next to a bare load of the same page,
// on one fake machine (BenchMachine.h), in one run, on the display of the environment. Each start
// is timed from just before its process is created to the arrival of its load line on its output:
// the launcher's log line "The GUI was loaded successfully." (the page called
// application.frontendLoadFinished()) and the bare program's "Frontend loaded." (the same call of the
// same page). The runs alternate between the two so that a change of the machine's load hits both,
// and each round pairs the launcher's time with the bare load's plus the gamepad manager's fixed
// 500 ms wait at start (the one wait that stays). Prints every time, the medians and, at the end,
// one target line per backend: the median of the paired ratios within 1.1. The launcher's backend
// is a loopback HTTPS service that answers every request with success (online), then a closed
// loopback port (offline); --online or --offline runs only one of them.
// --trace prints the output of the median run of each with the time each line arrived.
// --keep-machine leaves the last fake machine in place and prints how to start the launcher there
// by hand (under a profiler, say); offline it needs nothing else, online its backend is gone.

#include "launcher/app/LauncherOptions.h"
#include "launcher/app/bench/BenchMachine.h"
#include "launcher/app/bench/TimedRun.h"
#include "oslayer/machine/MachineRoot.h"
#include "testing/HttpsTestServer.h"
#include "testing/PairedRuns.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using orv::launcher_bench::RunResult;
using std::chrono::microseconds;

constexpr const char* launcherLoadedLine = "The GUI was loaded successfully.";
constexpr const char* bareLoadedLine = "Frontend loaded.";
constexpr double targetFactor = 1.1;
constexpr double gamepadWaitMilliseconds = 500.0;

struct Settings {
    std::filesystem::path launcher;
    std::filesystem::path bare;
    std::filesystem::path page;
    int runs = 5;
    int warmup = 1;
    int timeoutSeconds = 30;
    int loggingLevel = 0;
    bool trace = false;
    bool keepMachine = false;
    std::vector<bool> offline{false, true};
};

int number(const std::string& option, const char* text, int lowest)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < lowest || value > 1000) {
        throw std::invalid_argument(option + " needs a number from " + std::to_string(lowest) + " to 1000");
    }
    return static_cast<int>(value);
}

Settings parse(int argc, char** argv)
{
    Settings settings;
    for (int index = 1; index < argc; ++index) {
        const std::string option = argv[index];
        if (option == "--trace") {
            settings.trace = true;
            continue;
        }
        if (option == "--keep-machine") {
            settings.keepMachine = true;
            continue;
        }
        if (option == "--online" || option == "--offline") {
            settings.offline = {option == "--offline"};
            continue;
        }
        if (index + 1 == argc) {
            throw std::invalid_argument("unknown option or missing value: " + option);
        }
        const char* value = argv[++index];
        if (option == "--launcher") {
            settings.launcher = value;
        } else if (option == "--bare") {
            settings.bare = value;
        } else if (option == "--page") {
            settings.page = value;
        } else if (option == "--runs") {
            settings.runs = number(option, value, 1);
        } else if (option == "--warmup") {
            settings.warmup = number(option, value, 0);
        } else if (option == "--timeout") {
            settings.timeoutSeconds = number(option, value, 1);
        } else if (option == "--logging-level") {
            settings.loggingLevel = number(option, value, 1);
        } else {
            throw std::invalid_argument("unknown option: " + option);
        }
    }
    if (settings.launcher.empty() || settings.bare.empty() || settings.page.empty()) {
        throw std::invalid_argument("--launcher, --bare and --page are needed");
    }
    return settings;
}

double milliseconds(microseconds duration)
{
    return static_cast<double>(duration.count()) / 1000.0;
}

std::string joined(const std::vector<double>& values)
{
    std::string text;
    for (const double value : values) {
        char item[32];
        std::snprintf(item, sizeof item, "%s%.0f", text.empty() ? "" : " ", value);
        text += item;
    }
    return text;
}

void printLines(const RunResult& run, std::size_t first)
{
    for (std::size_t index = first; index < run.lines.size(); ++index) {
        std::printf("%8.1f  %s\n", milliseconds(run.lines[index].arrival), run.lines[index].text.c_str());
    }
}

/// The reason and the last lines of the output; all of it with --trace.
void printFailure(const char* what, const RunResult& result, bool wholeOutput)
{
    std::printf("%s: %s. %s (milliseconds since the start of its process):\n", what, result.failure.c_str(),
                wholeOutput ? "Its output" : "Its last lines");
    const std::size_t shown = 40;
    printLines(result, wholeOutput || result.lines.size() <= shown ? 0 : result.lines.size() - shown);
}

/// The run whose time is nearest the median.
const RunResult& medianRun(const std::vector<RunResult>& runs, double medianTime)
{
    return *std::min_element(runs.begin(), runs.end(), [medianTime](const RunResult& left, const RunResult& right) {
        return std::abs(milliseconds(left.elapsed) - medianTime) < std::abs(milliseconds(right.elapsed) - medianTime);
    });
}

void printTrace(const char* what, const RunResult& run)
{
    std::printf("\nOutput of the %s's median run (milliseconds since the start of its process):\n", what);
    printLines(run, 0);
}

/// Runs the rounds with the backend online or offline; answers the target line.
std::string benchmark(const Settings& settings, bool offline)
{
    const std::string targetName =
        std::string("launcher start to frontend loaded, ") + (offline ? "offline" : "online");
    // The engine's sandbox cannot run as root.
    if (::geteuid() == 0) {
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    }
    orv::launcher_bench::becomeSubreaper();
    // Online: one loopback HTTPS service answers every backend request with success: what is posted
    // (metrics, problem reports) with 204 as the real services do, anything else with 200 and the
    // API status document. Offline: nothing listens on port 1 of the loopback address, so every
    // request fails at once, as without a network.
    std::unique_ptr<testing_support::HttpsTestServer> backend;
    orv::launcher_bench::Services services{"127.0.0.1:1", settings.launcher.parent_path() / "resources" / "certificates.pem"};
    if (!offline) {
        backend = std::make_unique<testing_support::HttpsTestServer>();
        backend->setHandler([](const testing_support::RecordedRequest& request) {
            if (request.method == "POST") {
                return testing_support::ScriptedResponse{204, {}, {}, {}};
            }
            return testing_support::ScriptedResponse{200, {}, {{"Content-Type", "application/json"}}, R"({"status": "online"})"};
        });
        services = {backend->host() + ":" + std::to_string(backend->port()), backend->trustStorePath()};
    }
    orv::launcher_bench::BenchMachine machine(settings.launcher, settings.page,
                                                    std::string(ORV_PE_FIXTURE_DIR) + "/game.exe", services,
                                                    settings.loggingLevel);

    std::vector<std::string> bareCommand{settings.bare.string(), machine.page().string(), machine.bareStorage().string()};
    // The launcher appends these to its own arguments; the bare load gets the same.
    for (const QString& engineSwitch : orv::launcher_application::chromiumSwitches()) {
        bareCommand.push_back(engineSwitch.toStdString());
    }
    const std::vector<std::string> launcherCommand{machine.launcher().string(), "--launcher-game-directory",
                                                   machine.gameDirectory().string()};
    const char* engineFlags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    std::printf("Machine root: %s\nDisplay: %s\nEngine switches of both: %s %s%s\n", machine.root().c_str(),
                std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "(none)",
                bareCommand[3].c_str(), bareCommand[4].c_str(),
                engineFlags != nullptr ? (std::string(" + QTWEBENGINE_CHROMIUM_FLAGS=") + engineFlags).c_str() : "");
    std::printf("Backend: %s\n", offline ? "offline (every endpoint on a closed loopback port)"
                                                  : "online (one loopback HTTPS service answering as the real services do)");
    std::printf("Runs: %d (after %d warm-up run%s of each), alternating\n\n", settings.runs, settings.warmup,
                settings.warmup == 1 ? "" : "s");
    std::fflush(stdout);

    const std::chrono::seconds timeout(settings.timeoutSeconds);
    std::vector<double> bareTimes;
    std::vector<double> launcherTimes;
    std::vector<RunResult> bareRuns;
    std::vector<RunResult> launcherRuns;
    std::vector<double> ratios;
    int launcherFailures = 0;
    for (int run = 0; run < settings.warmup + settings.runs; ++run) {
        const bool counted = run >= settings.warmup;
        RunResult bare;
        RunResult launcher;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (run % 2 == 0)) {
                bare = orv::launcher_bench::timeUntilLine(bareCommand, bareLoadedLine, timeout);
                if (!bare.reached) {
                    printFailure("The bare page load failed", bare, settings.trace);
                    return testing_support::targetLine(targetName, 0, targetFactor,
                                                       "the bare page load failed: " + bare.failure);
                }
            } else {
                // A start that never reports its frontend loaded is a finding, not the end of the
                // benchmark: it is shown, counted and left out of the times.
                launcher = orv::launcher_bench::timeUntilLine(launcherCommand, launcherLoadedLine, timeout);
                if (!launcher.reached) {
                    printFailure("The launcher did not load its frontend", launcher, settings.trace);
                    ++launcherFailures;
                }
            }
        }
        const std::string launcherTime =
            launcher.reached ? fmt::format("{:7.1f} ms", milliseconds(launcher.elapsed)) : std::string("no load line");
        std::printf("%-7s %2d: bare page load %7.1f ms   launcher %s\n", counted ? "run   " : "warm-up",
                    counted ? run - settings.warmup + 1 : run + 1, milliseconds(bare.elapsed), launcherTime.c_str());
        std::fflush(stdout);
        if (counted) {
            bareTimes.push_back(milliseconds(bare.elapsed));
            bareRuns.push_back(std::move(bare));
        }
        if (counted && launcher.reached) {
            launcherTimes.push_back(milliseconds(launcher.elapsed));
            ratios.push_back(milliseconds(launcher.elapsed) / (milliseconds(bare.elapsed) + gamepadWaitMilliseconds));
            launcherRuns.push_back(std::move(launcher));
        }
    }

    if (launcherFailures > 0) {
        std::printf("\nLauncher starts that never logged \"%s\" within %d s: %d of %d\n", launcherLoadedLine,
                    settings.timeoutSeconds, launcherFailures, settings.warmup + settings.runs);
    }
    if (launcherTimes.empty()) {
        return testing_support::targetLine(targetName, 0, targetFactor, "the launcher never loaded its frontend");
    }
    const double bareMedian = testing_support::median(bareTimes);
    const double launcherMedian = testing_support::median(launcherTimes);
    std::printf("\nBare page load (start to the page's load call): median %.0f ms (%s)\n", bareMedian,
                joined(bareTimes).c_str());
    std::printf("Launcher (start to \"%s\"): median %.0f ms (%s)\n", launcherLoadedLine, launcherMedian,
                joined(launcherTimes).c_str());
    std::printf("Median of the paired ratios launcher / (bare + %.0f ms gamepad wait): %.2f (launcher - bare: "
                "%.0f ms)\n",
                gamepadWaitMilliseconds, testing_support::median(ratios), launcherMedian - bareMedian);
    if (settings.trace) {
        printTrace("bare page load", medianRun(bareRuns, bareMedian));
        printTrace("launcher", medianRun(launcherRuns, launcherMedian));
    }
    if (settings.keepMachine) {
        machine.keep();
        std::printf("\nThe machine stays. To start the launcher there:\n  %s=%s XDG_DATA_DIRS=%s "
                    "QTWEBENGINE_CHROMIUM_FLAGS='%s' %s",
                    oslayer::machineRootVariable, machine.root().c_str(), std::getenv("XDG_DATA_DIRS"),
                    engineFlags != nullptr ? engineFlags : "", ::geteuid() == 0 ? "QTWEBENGINE_DISABLE_SANDBOX=1 " : "");
        for (const std::string& argument : launcherCommand) {
            std::printf(" '%s'", argument.c_str());
        }
        std::printf("\n");
    }
    std::printf("\n");
    return testing_support::targetLine(targetName, testing_support::median(ratios), targetFactor,
                                       launcherFailures > 0 ? fmt::format("{} of {} starts never loaded their frontend",
                                                                          launcherFailures,
                                                                          settings.warmup + settings.runs)
                                                            : std::string());
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const Settings settings = parse(argc, argv);
        std::vector<std::string> targets;
        for (const bool offline : settings.offline) {
            targets.push_back(benchmark(settings, offline));
        }
        for (const std::string& line : targets) {
            std::printf("%s\n", line.c_str());
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orv-launcher-bench: %s\n", error.what());
        return 2;
    }
}
