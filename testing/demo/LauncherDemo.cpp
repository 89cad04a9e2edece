// orv-launcher-demo (scripts/run): ORVlauncher.exe on a fake machine, from its window to the game.
//
// Starts a loopback HTTPS backend with an authority made for this run (token service, user
// information, API status, event collector, rewards), makes a machine under a temporary
// ORV_SYSTEM_ROOT with the launcher installed beside the demo page and a game folder whose only
// edition is the demo game, and runs the launcher with that game directory. It prints each step as
// the launcher's log, the backend and the game tell it: window shown, page loaded, signed in, game
// started, game window shown, launcher exited with its code.
//
//     orv-launcher-demo [--automatic] [--screenshot <file.png>] [--keep]
//
//     --automatic   the page signs in and plays by itself (no clicks needed; for virtual displays)
//     --screenshot  with --automatic: saves a picture of the launcher's window once signed in
//     --keep        leaves the fake machine in place and prints its folder
//
// Exits 0 when every step happened and the launcher exited with 0.

#include "testing/ToolRunner.h"
#include "testing/demo/DemoBackend.h"
#include "testing/demo/DemoMachine.h"
#include "testing/demo/Screenshot.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
    bool automatic = false;
    bool keep = false;
    std::optional<fs::path> screenshot;
};

/// A step of the run, the text the launcher's log or the game's record shows it by, and what the
/// demonstration prints for it.
struct Step {
    const char* marker;
    const char* title;
    bool required;
    bool seen = false;
};

/// Reads the lines a growing file gained since the last call.
class FileFollower {
public:
    explicit FileFollower(fs::path file) : file_(std::move(file)) {}

    std::vector<std::string> newLines()
    {
        std::vector<std::string> lines;
        std::ifstream stream(file_, std::ios::binary);
        if (!stream) {
            return lines;
        }
        stream.seekg(static_cast<std::streamoff>(offset_));
        std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        std::size_t position = 0;
        for (std::size_t end; (end = text.find('\n', position)) != std::string::npos; position = end + 1) {
            lines.push_back(text.substr(position, end - position));
        }
        offset_ += position;
        return lines;
    }

private:
    fs::path file_;
    std::size_t offset_ = 0;
};

/// The level and the message of a launcher log line
/// ("<date> <time> [<level>][<thread> (<n>)] [TID <id>][<logger>]: <message>").
std::pair<std::string, std::string> splitLogLine(const std::string& line)
{
    const std::size_t levelStart = line.find('[');
    const std::size_t levelEnd = line.find(']', levelStart == std::string::npos ? 0 : levelStart);
    const std::size_t message = line.find("]: ");
    if (levelStart == std::string::npos || levelEnd == std::string::npos || message == std::string::npos) {
        return {"", line};
    }
    return {line.substr(levelStart + 1, levelEnd - levelStart - 1), line.substr(message + 3)};
}

std::string elapsed(Clock::time_point start)
{
    std::ostringstream text;
    text << "[" << std::fixed << std::setprecision(1) << std::setw(5)
         << std::chrono::duration<double>(Clock::now() - start).count() << " s] ";
    return text.str();
}

Options parse(int argc, char** argv)
{
    Options options;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--automatic") {
            options.automatic = true;
        } else if (argument == "--keep") {
            options.keep = true;
        } else if (argument == "--screenshot" && index + 1 < argc) {
            options.screenshot = fs::absolute(argv[++index]);
        } else {
            throw std::invalid_argument("unknown argument '" + argument +
                                        "'; usage: orv-launcher-demo [--automatic] [--screenshot <file.png>] [--keep]");
        }
    }
    if (options.screenshot && !options.automatic) {
        throw std::invalid_argument("--screenshot needs --automatic");
    }
    return options;
}

/// The environment the launcher and, through it, the game run with.
void prepareEnvironment(const Options& options, const launcher_demo::DemoMachine& machine)
{
    ::setenv("ORV_DEMO_GAME_RECORD", machine.gameRecord().c_str(), 1);
    ::setenv("ORV_DEMO_GAME_SECONDS", options.automatic ? "4" : "10", 1);
    // The store detections look for the machine's ProgramData among the system's data folders.
    const char* dataFolders = std::getenv("XDG_DATA_DIRS");
    ::setenv("XDG_DATA_DIRS",
             (machine.programDataFolder().string() + ":" +
              (dataFolders != nullptr && *dataFolders != '\0' ? dataFolders : "/usr/local/share:/usr/share"))
                 .c_str(),
             1);
    // The web engine's sandbox cannot run as root.
    if (::geteuid() == 0) {
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    }
    // A virtual display has no GPU: without these the engine now and then never paints.
    if (options.automatic) {
        const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
        ::setenv("QTWEBENGINE_CHROMIUM_FLAGS",
                 ((flags ? std::string(flags) + " " : std::string()) + "--disable-gpu --disable-gpu-compositing")
                     .c_str(),
                 1);
    }
}

int run(const Options& options)
{
    std::cout << "== Setting up\n";
    launcher_demo::DemoBackend backend;
    std::cout << "   loopback backend: https://" << backend.hostAndPort()
              << " (token service, user information, API status, events, rewards;\n"
              << "   certificate authority made for this run)\n";

    launcher_demo::PageSettings page;
    page.automatic = options.automatic;
    // A picture is taken while the page shows the signed-in user, before it plays.
    page.pauseBeforePlayMilliseconds = options.screenshot ? 5000 : 1500;
    launcher_demo::DemoMachine machine(backend, ORV_LAUNCHER_PROGRAM, ORV_DEMO_GAME_PROGRAM, ORV_DEMO_PAGE_FOLDER,
                                       page);
    std::cout << "   fake machine: ORV_SYSTEM_ROOT=" << machine.root().string() << "\n"
              << "   launcher installed in " << machine.installFolder().string() << "\n"
              << "     ORVlauncher.exe, resources/certificates.pem (the run's authority), gui/index.html (demo page)\n"
              << "   game folder " << machine.gameFolder().string() << "\n"
              << "     launcher-configuration.json, launcher-language.json, bin/MorlithDemo.exe (demo game)\n"
              << "   environment.json points auth, users, api-status, insights-collector, problem-reports and the\n"
              << "   reward services at the backend; config/environment.ini switches background updates off\n";
    prepareEnvironment(options, machine);

    const std::vector<std::string> arguments = machine.launcherArguments();
    std::cout << "\n== Running ORVlauncher.exe";
    for (const std::string& argument : arguments) {
        std::cout << " " << argument;
    }
    std::cout << "\n   "
              << (options.automatic ? "Automatic run: the page signs in and plays by itself."
                                    : "In the launcher's window press \"Sign in\", then \"Play\".")
              << "\n";
    std::cout.flush();

    const fs::path output = machine.root() / "launcher-output.txt";
    const auto start = Clock::now();
    const pid_t launcher = testing_support::spawnRedirected(machine.launcherProgram().string(), arguments, "/dev/null",
                                                            output.string(), output.string() + ".err");
    if (launcher < 0) {
        std::cout << "   could not start " << machine.launcherProgram().string() << "\n";
        return 1;
    }

    std::vector<Step> launcherSteps{
        {"Starting frontend load timer", "window shown, loading the page", true},
        {"The GUI was loaded successfully.", "page loaded (it signalled the launcher)", true},
        {"Successfully Signed in.", "signed in", true},
        {"The game was launched under PID", "game started", true},
        {"Received shutdown request", "launcher quits after its quit delay", false},
        {"The GUI failed to load.", "the page failed: the launcher starts the game's fallback edition", false},
        {"Frontend load timed out", "the page never signalled: the launcher starts the game", false},
    };
    std::vector<Step> gameSteps{
        {"window shown", "game window shown", true},
        {"closed", "game window closed", false},
    };
    FileFollower log(machine.launcherLog());
    FileFollower game(machine.gameRecord());
    const auto showBackend = [&] {
        for (const std::string& event : backend.takeEvents()) {
            std::cout << "      backend | " << event << "\n";
        }
    };
    const auto follow = [&] {
        for (const std::string& line : log.newLines()) {
            const auto [level, message] = splitLogLine(line);
            for (Step& step : launcherSteps) {
                if (!step.seen && message.find(step.marker) != std::string::npos) {
                    step.seen = true;
                    std::cout << "   " << elapsed(start) << step.title << "\n      launcher | " << message.substr(0, 150)
                              << "\n";
                }
            }
            if (level == "Error" || level == "Critical" || level == "Fatal") {
                std::cout << "      launcher | " << level << ": " << message.substr(0, 200) << "\n";
            }
        }
        showBackend();
        for (const std::string& line : game.newLines()) {
            for (Step& step : gameSteps) {
                if (!step.seen && line.find(step.marker) != std::string::npos) {
                    step.seen = true;
                    std::cout << "   " << elapsed(start) << step.title << "\n";
                }
            }
            std::cout << "      game     | " << line << "\n";
        }
        std::cout.flush();
    };

    const auto deadline = start + std::chrono::seconds(options.automatic ? 180 : 24 * 3600);
    bool screenshotTaken = false;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(launcher, &status, WNOHANG);
        follow();
        if (done == launcher) {
            break;
        }
        if (options.screenshot && !screenshotTaken && launcherSteps[2].seen) {
            screenshotTaken = true;
            // Time for the page to paint the signed-in user.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            std::string problem;
            if (launcher_demo::saveWindowScreenshot(*options.screenshot, problem)) {
                std::cout << "   " << elapsed(start) << "saved a picture of the window: " << options.screenshot->string()
                          << "\n";
            } else {
                std::cout << "   could not save the picture: " << problem << "\n";
            }
        }
        if (Clock::now() > deadline) {
            std::cout << "   the launcher did not exit in time; ending it\n";
            ::kill(launcher, SIGTERM);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int exitCode = WIFEXITED(status) ? static_cast<std::int8_t>(WEXITSTATUS(status)) : -1;
    std::cout << "   " << elapsed(start) << "launcher exited with code " << exitCode
              << (WIFSIGNALED(status) ? " (ended by signal " + std::to_string(WTERMSIG(status)) + ")" : std::string())
              << "\n";

    // The game outlives the launcher: wait for its window to close.
    const auto gameDeadline = Clock::now() + std::chrono::seconds(30);
    while (gameSteps[0].seen && !gameSteps[1].seen && Clock::now() < gameDeadline) {
        follow();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    follow();

    bool complete = exitCode == 0;
    std::string missing;
    for (const std::vector<Step>* steps : {&launcherSteps, &gameSteps}) {
        for (const Step& step : *steps) {
            if (step.required && !step.seen) {
                complete = false;
                missing += std::string(missing.empty() ? "" : ", ") + step.title;
            }
        }
    }
    if (options.screenshot && !screenshotTaken) {
        complete = false;
    }
    std::cout << "\n"
              << (complete ? "Demo complete: the launcher showed its page, signed in, started the game and quit."
                           : "Demo INCOMPLETE" + (missing.empty() ? std::string() : ": no " + missing) + ".")
              << "\n";
    if (options.keep) {
        std::cout << "Kept the fake machine: nothing is removed (ORV_SYSTEM_ROOT above). The launcher's log:\n   "
                  << machine.launcherLog().string() << "\n";
        std::cout.flush();
        std::quick_exit(complete ? 0 : 1);
    }
    return complete ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run(parse(argc, argv));
    } catch (const std::exception& error) {
        std::cout << "The demo failed: " << error.what() << "\n";
        return 1;
    }
}
