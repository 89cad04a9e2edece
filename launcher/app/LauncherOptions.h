#pragma once
// The launcher's command line: its own options, all with two leading dashes, and the arguments it
// hands on to the game.

#include "foundation/Optional.h"
#include "foundation/files/Path.h"

#include <QString>
#include <QStringList>

#include <cstdint>

namespace orv::launcher_application {

/// The switches the entry function appends for the embedded browser ("--force-gpu-rasterization",
/// "--enable-smooth-scrolling", in this order); they never reach the game.
const QStringList& chromiumSwitches();

/// The parsed command line. Read-only after construction; every field defaults to false, absent or
/// empty.
struct LauncherOptions {
    bool verify = false;                                              ///< launcher-verify
    bool firstLaunch = false;                                         ///< launcher-first-launch
    bool headless = false;                                            ///< launcher-headless
    holvex::fundamentals::Optional<holvex::file_system::Path> gameDirectory; ///< launcher-game-directory
    holvex::fundamentals::Optional<std::int64_t> quitDelay;           ///< launcher-quit-delay, seconds, never negative
    holvex::fundamentals::Optional<QString> chromiumVersion;          ///< launcher-selenium
    QStringList gameArguments;                                        ///< what the launcher does not consume
    bool isModsModeLaunch = false; ///< launcher-mods-mode given with "enabled" or "disabled"
    bool areModsEnabled = false;   ///< launcher-mods-mode given with "enabled"

    LauncherOptions() = default;

    /// Parses the application's argument list (program path first). Never throws: unknown,
    /// repeated and malformed options are logged or ignored, and an empty game directory counts as
    /// no game directory.
    ///
    /// The game arguments are the list without the program path (a first entry ending in ".exe",
    /// any case), without every entry that begins with "--" and the name of an option found, without
    /// the values the launcher's options took as separate entries, and without the browser switches.
    explicit LauncherOptions(QStringList arguments);
};

} // namespace orv::launcher_application
