#pragma once
// A fake machine with ORVlauncher.exe installed in the launcher's data folder and a game beside it,
// for runs of the real program as a child process: its own machine root, the program (hard-linked,
// so that it finds its own folder there) with its trust store, every backend endpoint pointed at a
// closed loopback port, and a game directory whose fallback edition is a script that counts its
// starts and hands over to the recorder.

#include "testing/FileContents.h"
#include "testing/Recording.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace launcher_program_test {

/// The web engine's switches every program the machine starts gets: the virtual display has no GPU.
inline constexpr const char* engineFlagsWithoutGpu = "--disable-gpu --disable-gpu-compositing";

/// How a launcher child ended: its exit code, or the signal that ended it.
struct LauncherExit {
    bool exited = false;
    int exitCode = -1;
    int signal = 0;
};

class LauncherMachine {
public:
    /// Installs the program (unless told not to) and the game. Self-updates are switched off
    /// unless enabled.
    explicit LauncherMachine(bool updatesEnabled = false, bool installProgram = true);
    ~LauncherMachine();

    LauncherMachine(const LauncherMachine&) = delete;
    LauncherMachine& operator=(const LauncherMachine&) = delete;

    std::filesystem::path program() const { return dataFolder / "ORVlauncher.exe"; }
    std::filesystem::path logs() const { return dataFolder / "logs"; }
    std::filesystem::path launcherSettings() const { return dataFolder / "config" / "launcher.ini"; }
    /// Where the game's script counts its starts, one line each.
    std::filesystem::path launchCounter() const { return gameFolder / "launches.txt"; }
    /// What the recorder wrote for the last start of the game.
    std::filesystem::path gameRecording() const { return gameFolder / "recording.txt"; }

    /// Installs the test frontend (or the given page) as gui/index.html beside the program.
    void installFrontendPage(const std::optional<std::string>& page = std::nullopt) const;
    /// Writes the game configuration with another fallback edition than the one it lists.
    void writeGameConfiguration(const std::string& fallbackEdition) const;

    /// Starts the program with the arguments and the extra environment; its process id.
    pid_t start(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment = {});
    /// The same with another program of the build.
    pid_t startProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment = {});
    /// Waits for a started program to end; nothing when it is still running after the time-out.
    std::optional<LauncherExit> wait(pid_t child, std::chrono::milliseconds timeout);
    /// Runs the program to its end (at most a minute, then it is killed and the test fails).
    LauncherExit run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment = {});

    /// The number of times the game was started.
    int launches() const;
    /// Waits until the game was started at least `count` times; false after the time-out.
    bool waitForLaunches(int count, std::chrono::milliseconds timeout) const;
    /// Waits until the log file holds the text; false after the time-out.
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout,
                    const std::string& file = "ORVlauncher.log") const;
    /// The content of a log file, empty when there is none.
    std::string log(const std::string& name = "ORVlauncher.log") const;
    /// The names of the files in the logs folder.
    std::vector<std::string> logFiles() const;
    /// What the launcher's children printed (for failure messages).
    std::string output() const;

    testing_support::TemporaryMachineRoot machine;
    std::filesystem::path dataFolder;
    std::filesystem::path gameFolder;

private:
    std::vector<pid_t> children_;
    std::filesystem::path outputFile_;
};

using testing_support::readFile;
using testing_support::writeFile;
/// The time of day of a log line's start, in milliseconds; -1 for a line without one.
long long logLineTime(const std::string& line);

} // namespace launcher_program_test
