#pragma once
// The fake machine of the launcher demonstration, under a temporary ORV_SYSTEM_ROOT: the launcher
// installed in its per-user data folder with the demo page as its frontend and the backend's
// authority as its trust store, environment.json pointing the backend's endpoints at loopback,
// background self-updates switched off, the console's user seeded (whose registry key keeps the
// refresh token), and a game folder with the two configuration files and the demo game as the only
// edition's program. The launcher's folders are computed once per process: one machine a process.

#include "testing/TemporaryMachineRoot.h"

#include <filesystem>
#include <string>
#include <vector>

namespace launcher_demo {

class DemoBackend;

/// What the demo page does by itself (gui/demo-settings.js).
struct PageSettings {
    /// Signs in once the page is loaded and plays once signed in, without a click.
    bool automatic = false;
    /// How long the automatic page shows the signed-in state before it plays.
    int pauseBeforePlayMilliseconds = 1500;
};

class DemoMachine {
public:
    /// The game's id and its one edition, as the configuration files name them.
    static constexpr const char* gameId = "morlith";
    static constexpr const char* edition = "standard";

    /// Sets the machine up; `launcherProgram` and `gameProgram` are copied in, the page's files are
    /// taken from `pageFolder`. Throws std::runtime_error when a step fails.
    DemoMachine(const DemoBackend& backend, const std::filesystem::path& launcherProgram,
                const std::filesystem::path& gameProgram, const std::filesystem::path& pageFolder,
                const PageSettings& page);

    const std::filesystem::path& root() const { return machine_.path(); }
    /// The launcher's per-user data folder, where the launcher is installed.
    const std::filesystem::path& installFolder() const { return installFolder_; }
    std::filesystem::path launcherProgram() const { return installFolder_ / "ORVlauncher.exe"; }
    std::filesystem::path launcherLog() const;
    const std::filesystem::path& gameFolder() const { return gameFolder_; }
    /// Where the demo game writes what it did (the ORV_DEMO_GAME_RECORD variable names it).
    std::filesystem::path gameRecord() const { return machine_.path() / "demo-game.txt"; }

    /// The machine's ProgramData folder, which the launcher's store detections look for among the
    /// system's data folders (XDG_DATA_DIRS on this host).
    std::filesystem::path programDataFolder() const;

    /// The launcher's command line after the program: the game directory option.
    std::vector<std::string> launcherArguments() const;

private:
    testing_support::TemporaryMachineRoot machine_;
    std::filesystem::path installFolder_;
    std::filesystem::path gameFolder_;
};

} // namespace launcher_demo
