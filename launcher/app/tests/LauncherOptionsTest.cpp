// launcher/app/LauncherOptions.h: the launcher's command line, its logging and secrets.

#include "launcher/app/LauncherOptions.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using orv::launcher_application::LauncherOptions;

/// What a parse yields, in a form tests compare at once.
struct Parsed {
    bool verify = false;
    bool firstLaunch = false;
    bool headless = false;
    std::optional<std::string> gameDirectory;
    std::optional<std::int64_t> quitDelay;
    std::optional<std::string> chromiumVersion;
    bool isModsModeLaunch = false;
    bool areModsEnabled = false;
    QStringList gameArguments;
    std::vector<std::string> warningsAndErrors;

    bool operator==(const Parsed& other) const
    {
        return verify == other.verify && firstLaunch == other.firstLaunch && headless == other.headless
            && gameDirectory == other.gameDirectory && quitDelay == other.quitDelay
            && chromiumVersion == other.chromiumVersion && isModsModeLaunch == other.isModsModeLaunch
            && areModsEnabled == other.areModsEnabled && gameArguments == other.gameArguments
            && warningsAndErrors == other.warningsAndErrors;
    }
};

std::ostream& operator<<(std::ostream& out, const Parsed& parsed)
{
    out << "verify=" << parsed.verify << " firstLaunch=" << parsed.firstLaunch << " headless=" << parsed.headless
        << " gameDirectory=" << parsed.gameDirectory.value_or("<none>")
        << " quitDelay=" << (parsed.quitDelay ? std::to_string(*parsed.quitDelay) : "<none>")
        << " chromiumVersion=" << parsed.chromiumVersion.value_or("<none>") << " mods=" << parsed.isModsModeLaunch
        << "/" << parsed.areModsEnabled << " gameArguments=[" << parsed.gameArguments.join("|").toStdString() << "]";
    for (const auto& line : parsed.warningsAndErrors) {
        out << "\n  " << line;
    }
    return out;
}

Parsed parse(const QStringList& arguments)
{
    testing_support::LogCapture capture;
    const LauncherOptions options(arguments);
    Parsed parsed;
    parsed.verify = options.verify;
    parsed.firstLaunch = options.firstLaunch;
    parsed.headless = options.headless;
    if (options.gameDirectory) {
        parsed.gameDirectory = options.gameDirectory->text();
    }
    if (options.quitDelay) {
        parsed.quitDelay = *options.quitDelay;
    }
    if (options.chromiumVersion) {
        parsed.chromiumVersion = options.chromiumVersion->toStdString();
    }
    parsed.isModsModeLaunch = options.isModsModeLaunch;
    parsed.areModsEnabled = options.areModsEnabled;
    parsed.gameArguments = options.gameArguments;
    for (const auto& line : testing_support::levelTaggedLines(capture)) {
        if (line[0] == 'W' || line[0] == 'E') {
            parsed.warningsAndErrors.push_back(line);
        }
    }
    return parsed;
}

const QString program = QStringLiteral("/opt/orv/ORVlauncher.exe");

TEST(LauncherOptions, OptionTable)
{
    const struct {
        const char* name;
        QStringList arguments;
        Parsed expected;
    } cases[] = {
        {"empty list", {}, {}},
        {"program path only", {program}, {}},
        {"upper-case program path, headless, one game argument",
         {"C:/Games/ORVlauncher.EXE", "--launcher-headless", "-windowed"},
         {false, false, true, {}, {}, {}, false, false, {"-windowed"}, {}}},
        {"a first entry without .exe is a game argument",
         {"/opt/orv/ORVlauncher", "--launcher-headless"},
         {false, false, true, {}, {}, {}, false, false, {"/opt/orv/ORVlauncher"}, {}}},
        {"negative quit delay", {program, "--launcher-quit-delay=-3"},
         {false, false, false, {}, 0, {}, false, false, {}, {"W: Quit delay is negative (-3s), resetting to 0s."}}},
        {"quit delay not a number", {program, "--launcher-quit-delay=soon"},
         {false, false, false, {}, {}, {}, false, false, {}, {"E: Failed to convert 'soon' to integer."}}},
        {"quit delay beyond 32 bits", {program, "--launcher-quit-delay=3000000000"},
         {false, false, false, {}, {}, {}, false, false, {}, {"E: Failed to convert '3000000000' to integer."}}},
        {"quit delay given without a value", {program, "--launcher-quit-delay"},
         {false, false, false, {}, {}, {}, false, false, {}, {"E: Failed to convert '' to integer."}}},
        {"quit delay as a separate entry keeps its value from the game", {program, "--launcher-quit-delay", "12", "-x"},
         {false, false, false, {}, 12, {}, false, false, {"-x"}, {}}},
        {"mods mode enabled", {program, "--launcher-mods-mode=enabled"},
         {false, false, false, {}, {}, {}, true, true, {}, {}}},
        {"mods mode disabled", {program, "--launcher-mods-mode", "disabled"},
         {false, false, false, {}, {}, {}, true, false, {}, {}}},
        {"mods mode compares case-sensitively", {program, "--launcher-mods-mode=Enabled"},
         {false, false, false, {}, {}, {}, false, false, {},
          {"W: Mods Mode launch set, but enabled state is not known. Ignoring."}}},
        {"verify beside other options",
         {program, "--launcher-first-launch", "--launcher-verify", "--launcher-selenium=96.0.4664.110"},
         {true, true, false, {}, {}, "96.0.4664.110", false, false, {}, {}}},
        {"game directory in both forms, the last one wins",
         {program, "--launcher-game-directory", "/games/first", "--launcher-game-directory=/games/Orv Two"},
         {false, false, false, "/games/Orv Two", {}, {}, false, false, {}, {}}},
        {"an empty game directory is no game directory", {program, "--launcher-game-directory=", "-x"},
         {false, false, false, {}, {}, {}, false, false, {"-x"},
          {"W: The game directory option was given without a directory. Ignoring."}}},
        {"the browser switches never reach the game",
         {program, "--force-gpu-rasterization", "-a", "--enable-smooth-scrolling", "--enable-smooth-scrolling", "b"},
         {false, false, false, {}, {}, {}, false, false, {"-a", "b"}, {}}},
        {"unknown options reach the game beside known ones",
         {program, "--unknown-flag", "--launcher-headless", "--launcher-headlessness"},
         {false, false, true, {}, {}, {}, false, false, {"--unknown-flag"}, {}}},
        {"a value taken by an option is not an option",
         {program, "--launcher-selenium", "--launcher-headless", "-y"},
         {false, false, false, {}, {}, "--launcher-headless", false, false, {"-y"}, {}}},
        {"after -- nothing is an option",
         {program, "--", "--launcher-quit-delay", "5"},
         {false, false, false, {}, {}, {}, false, false, {"--", "--launcher-quit-delay", "5"}, {}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.arguments), c.expected) << c.name;
    }
}

TEST(LauncherOptions, TheLoggedCommandLineShortensSecretsAndStaysOnOneShortLine)
{
    testing_support::LogCapture capture;
    const LauncherOptions options(QStringList{program, "-AUTH_PASSWORD=0123456789abcdef", "--token=abcdefghijkl",
                                              "--token", "mnopqrstuvwx", "-AUTH_TYPE=exchangecode", "-epicapp=Game",
                                              "line\r\n[Fatal] forged", QString(100000, QChar('a'))});
    const std::vector<std::string> lines = testing_support::linesAt(capture, Poco::Message::PRIO_DEBUG);
    ASSERT_FALSE(lines.empty());
    const std::string& line = lines[0];
    EXPECT_EQ(line.rfind("Processing commandline arguments: '/opt/orv/ORVlauncher.exe', '-AUTH_PASSWORD=0123...cdef', "
                         "'--token=ab...kl', '--token', 'mn...wx', '-AUTH_TYPE=exchangecode', '-epicapp=Game', "
                         "'line\\r\\n[Fatal] forged', 'aaaa",
                         0),
              0U)
        << line.substr(0, 400);
    EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(line.find("mnopqrstuvwx"), std::string::npos);
    EXPECT_LT(line.size(), 4400U);
}

TEST(LauncherOptions, EveryWayOfWritingASecretOptionIsShortenedAmongTheUnknownArguments)
{
    struct Case {
        QStringList arguments;
        const char* shown;
    };
    const std::vector<Case> cases{
        {{"-AUTH_PASSWORD=0123456789abcdef"}, "'-AUTH_PASSWORD=0123...cdef'"},
        {{"/AUTH_PASSWORD=0123456789abcdef"}, "'/AUTH_PASSWORD=0123...cdef'"},
        {{"-AUTH_PASSWORD:0123456789abcdef"}, "'-AUTH_PASSWORD:0123...cdef'"},
        {{"/password:0123456789abcdef"}, "'/password:0123...cdef'"},
        {{"-AuthPassword=0123456789abcdef"}, "'-AuthPassword=0123...cdef'"},
        {{"-ClientSecret=0123456789abcdef"}, "'-ClientSecret=0123...cdef'"},
        {{"-HTTPRefreshToken", "0123456789abcdef"}, "'-HTTPRefreshToken', '0123...cdef'"},
        {{"/AuthPassword", "0123456789abcdef"}, "'/AuthPassword', '0123...cdef'"},
        // Any letter case, with or without a separator between the name's words.
        {{"/authpassword:hunter2"}, "'/authpassword:h...2'"},
        {{"/AUTHPASSWORD", "hunter2"}, "'/AUTHPASSWORD', 'h...2'"},
        {{"-AUTHTOKEN=hunter2"}, "'-AUTHTOKEN=h...2'"},
        {{"--auth-token", "hunter2"}, "'--auth-token', 'h...2'"},
        {{"--Refresh_Token=0123456789abcdef"}, "'--Refresh_Token=0123...cdef'"},
        // The argument after the option is its value, whatever it looks like.
        {{"-password", "-hunter2-", "-w"}, "'-password', '-h...2-', '-w'"},
        {{"/password", "/hunter2"}, "'/password', '/h...r2'"},
        // Not secrets: other names, a name that only holds a secret's letters, a path.
        {{"-AUTH_TYPE=exchangecode", "-epicapp=Game"}, "'-AUTH_TYPE=exchangecode', '-epicapp=Game'"},
        {{"-Passwordless=0123456789abcdef"}, "'-Passwordless=0123456789abcdef'"},
        {{"-url:https://host/?token=0123456789abcdef"}, "'-url:https://host/?token=0123456789abcdef'"},
        {{"/games/password", "0123456789abcdef"}, "'/games/password', '0123456789abcdef'"},
    };
    for (const auto& current : cases) {
        testing_support::LogCapture capture;
        QStringList arguments{program};
        arguments += current.arguments;
        const LauncherOptions options(arguments);
        const auto lines = testing_support::linesAt(capture, Poco::Message::PRIO_DEBUG);
        ASSERT_FALSE(lines.empty()) << current.shown;
        EXPECT_EQ(lines.back(), std::string("Unknown arguments: ") + current.shown + ".");
    }
}

TEST(LauncherOptions, LogsTheListTheParserVerdictAndTheGameArguments)
{
    testing_support::LogCapture capture;
    const LauncherOptions options(QStringList{program, "--launcher-headless", "-w", "--force-gpu-rasterization"});
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_DEBUG),
              (std::vector<std::string>{
                  "Processing commandline arguments: '/opt/orv/ORVlauncher.exe', '--launcher-headless', '-w', "
                  "'--force-gpu-rasterization'.",
                  "Parsed Launcher options without issues: false.",
                  "Unknown arguments: '-w'.",
              }));

    capture.clear();
    const LauncherOptions clean(QStringList{program, "--launcher-headless"});
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_DEBUG)[1],
              "Parsed Launcher options without issues: true.");
}

TEST(LauncherOptions, TheBrowserSwitchesAreTheTwoTheEntryFunctionAppends)
{
    EXPECT_EQ(orv::launcher_application::chromiumSwitches(),
              (QStringList{"--force-gpu-rasterization", "--enable-smooth-scrolling"}));
}

} // namespace
