// The fake machine that the launcher's end-to-end tests run ORVlauncher.exe on (LauncherMachine.h).

#include "launcher/app/tests/end-to-end/LauncherMachine.h"

#include "foundation/windows/KnownFolders.h"
#include "environment/EnvironmentSettings.h"
#include "testing/Polling.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>

// Builds a throw-away installation of the launcher and a scripted game on disk, starts programs
// against it as child processes and reads back what they left behind. The constructor lays out all
// files before a test can start anything; each start records the child's process id, which the
// destructor uses to end whatever still runs. Tests learn what happened through files alone: the
// launcher's logs, the game's launch counter and one output file shared by all children. The
// waiting methods poll these files or the child's state until a time-out.
extern char** environ;

namespace launcher_program_test {

namespace {

/// Every endpoint of the backend, pointed at a loopback port nobody listens on.
const char* const endpointKeys[] = {
    "api-status", "auth", "bi-collector", "bug-tracker", "cdn", "changelog", "chat", "content-system", "embed",
    "external-accounts", "external-users", "files", "gameplay", "gamesdb", "holvex-library", "holvex-promos",
    "insights-collector", "landing-pages", "login", "marketing-sections", "notifications", "overlay", "presence",
    "problem-reports", "q-h-s-api", "quv-api", "recommendations", "redeem", "remote-config", "tarnel-profile",
    "tarnel-rewards", "users", "wexa-gear-store", "www"};

// The script lies in bin, so "$(dirname "$0")/.." is the game folder, where launchCounter() and
// gameRecording() look. The start is counted before exec, and exec keeps the process id, so the
// recorder runs under the one the script was started with. The quoted "$@" keeps an argument such
// as "two words" in one piece.
std::string gameScript()
{
    return std::string("#!/bin/sh\n"
                       "# The game: counts its start, then the recorder notes what it was given.\n"
                       "echo started >> \"$(dirname \"$0\")/../launches.txt\"\n"
                       "ORV_RECORDER_OUTPUT=\"$(dirname \"$0\")/../recording.txt\" exec \"")
           + ORV_RECORDER + "\" \"$@\"\n";
}

// A hard link cannot cross file systems; the copy then takes its place, and throws if it fails
// too.
void linkOrCopy(const std::filesystem::path& from, const std::filesystem::path& to)
{
    std::error_code linkError;
    std::filesystem::create_hard_link(from, to, linkError);
    if (linkError) {
        std::filesystem::copy_file(from, to);
    }
}

} // namespace

// The date must be present but does not count, so two results compare only within one day.
// Example: 01:02:03.004 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004.
long long logLineTime(const std::string& line)
{
    std::smatch parts;
    if (!std::regex_search(line, parts, std::regex(R"(^\d{4}-\d{2}-\d{2} (\d{2}):(\d{2}):(\d{2})\.(\d{3}))"))) {
        return -1;
    }
    return ((std::stoll(parts[1]) * 60 + std::stoll(parts[2])) * 60 + std::stoll(parts[3])) * 1000 +
           std::stoll(parts[4]);
}

LauncherMachine::LauncherMachine(bool updatesEnabled, bool installProgram)
{
    dataFolder = std::filesystem::path(holvex::file_system::localAppDataFolder()) / "Programs" / "Falkrin Orv" /
                 "ORVlauncher";
    // This also creates the data folder itself, which must exist before the program can be linked
    // into it.
    std::filesystem::create_directories(dataFolder / "resources");
    if (installProgram) {
        linkOrCopy(ORV_LAUNCHER_PROGRAM, program());
        std::filesystem::copy_file(ORV_TRUST_STORE, dataFolder / "resources" / "certificates.pem");
    }
    if (!updatesEnabled) {
        writeFile(dataFolder / "config" / "environment.ini", "[updates]\nupdatesEnabled=false\n");
    }

    std::string json = "{\"loggingLevel\":8,\"endpoints\":{";
    for (const char* key : endpointKeys) {
        // Only the first key follows an opening brace; after it the text ends in a quote, so each
        // later key gets a comma in front.
        json += (json.back() == '{' ? "\"" : ",\"") + std::string(key) + "\":\"127.0.0.1:1\"";
    }
    json += "}}";
    writeFile(holvex::environment::environmentSettingsPath(), json);

    gameFolder = machine.path() / "Games" / "Morlith";
    writeFile(gameFolder / "bin" / "game.sh", gameScript());
    std::filesystem::permissions(gameFolder / "bin" / "game.sh", std::filesystem::perms::owner_all);
    writeGameConfiguration("standard");
    writeFile(gameFolder / "launcher-language.json", "{\"languageCode\":\"fr-FR\"}");
    outputFile_ = machine.path() / "launcher-output.txt";

    // The launcher runs as a signed-in user does, not elevated (as root it would count as
    // elevated, and a de-elevated start needs a desktop shell this machine has not).
    const testing_support::ToolResult seeded =
        testing_support::runProgram(testing_support::toolPath().string(), {"processes", "elevated", "no"});
    if (seeded.exitCode != 0) {
        throw std::runtime_error("orv-oslayer could not seed the elevation: " + seeded.err);
    }
}

LauncherMachine::~LauncherMachine()
{
    for (const pid_t child : children_) {
        // Signal 0 only asks whether the process exists. A child that wait() has collected is
        // skipped; one that ended uncollected still counts as existing, and the waitpid below
        // clears it away.
        if (::kill(child, 0) == 0) {
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);
        }
    }
}

void LauncherMachine::installFrontendPage(const std::optional<std::string>& page) const
{
    writeFile(dataFolder / "gui" / "index.html",
              page ? *page : readFile(std::filesystem::path(ORV_TEST_FRONTEND_PAGE_DIR) / "index.html"));
}

// The edition list stays at "standard" whatever is passed, so "deluxe" yields a fallback that no
// listed edition matches. The name goes into the JSON unescaped.
void LauncherMachine::writeGameConfiguration(const std::string& fallbackEdition) const
{
    writeFile(gameFolder / "launcher-configuration.json",
              "{\"revision\":2,\"editions\":[{\"edition\":\"standard\",\"executablePath\":\"bin/game.sh\"}],"
              "\"gameId\":\"morlith\",\"platform\":\"generic\",\"fallback\":\"" + fallbackEdition + "\"}");
}

pid_t LauncherMachine::start(const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment)
{
    return startProgram(program(), arguments, environment);
}

pid_t LauncherMachine::startProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                    const std::map<std::string, std::string>& environment)
{
    // Later assignments replace earlier ones: first the inherited environment, then the web engine
    // settings, then the caller's entries, so a test can override the engine flags.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // The split is at the first equals sign, so a value may itself contain more of them.
        const auto equals = text.find('=');
        variables[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    // Chromium refuses to run as root with its sandbox on.
    if (::geteuid() == 0) {
        variables["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
    }
    variables["QTWEBENGINE_CHROMIUM_FLAGS"] = engineFlagsWithoutGpu;
    for (const auto& [name, value] : environment) {
        variables[name] = value;
    }
    std::vector<std::string> texts;
    for (const auto& [name, value] : variables) {
        texts.push_back(name + "=" + value);
    }
    // The pointers refer into the strings of `texts`, which must be complete by now and outlive
    // the spawn; the same holds for `words` and argv.
    std::vector<char*> envp;
    for (auto& text : texts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Standard error joins standard output, so this must come after descriptor 1 has been opened.
    // Appending keeps the output of several children in the one file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = 0;
    // posix_spawn returns the error number instead of setting errno, and does not search PATH.
    const int failed = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        throw std::runtime_error("cannot start the launcher");
    }
    children_.push_back(child);
    return child;
}

// Success also reaps the child, so its status can be had once: a second call for the same child
// sits out the time-out and returns nothing.
std::optional<LauncherExit> LauncherMachine::wait(pid_t child, std::chrono::milliseconds timeout)
{
    int status = 0;
    if (!testing_support::waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, timeout)) {
        return std::nullopt;
    }
    LauncherExit result;
    result.exited = WIFEXITED(status);
    // The system keeps only the low eight bits of an exit code, so a program that returns -1 is
    // seen here as 255.
    result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

LauncherExit LauncherMachine::run(const std::vector<std::string>& arguments,
                                  const std::map<std::string, std::string>& environment)
{
    const pid_t child = start(arguments, environment);
    // Only a guard against a launcher that never ends: a start that waits out the 30 s hand-over
    // on a loaded machine needs well over a minute.
    if (auto ended = wait(child, std::chrono::seconds(120))) {
        return *ended;
    }
    ADD_FAILURE() << "the launcher did not end within two minutes\n" << output();
    ::kill(child, SIGKILL);
    // Collects the killed child; the result then normally has exited false, exitCode -1 and signal
    // 9.
    return *wait(child, std::chrono::seconds(30));
}

int LauncherMachine::launches() const
{
    const std::string text = readFile(launchCounter());
    int count = 0;
    for (const char character : text) {
        // Each start adds one line, so the newlines are the starts.
        count += character == '\n' ? 1 : 0;
    }
    return count;
}

bool LauncherMachine::waitForLaunches(int count, std::chrono::milliseconds timeout) const
{
    // More starts than asked for also satisfy this; a test that wants an exact number must check
    // launches() afterwards.
    return testing_support::waitUntil([this, count] { return launches() >= count; }, timeout);
}

bool LauncherMachine::waitForLog(const std::string& text, std::chrono::milliseconds timeout,
                                 const std::string& file) const
{
    // The whole file is read anew at each poll, so text logged before the call counts as well.
    return testing_support::waitUntil([&] { return log(file).find(text) != std::string::npos; }, timeout);
}

std::string LauncherMachine::log(const std::string& name) const
{
    return readFile(logs() / name);
}

std::vector<std::string> LauncherMachine::logFiles() const
{
    std::vector<std::string> names;
    // Iterating over a missing folder would throw. The names come in no particular order.
    if (std::filesystem::exists(logs())) {
        for (const auto& entry : std::filesystem::directory_iterator(logs())) {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

std::string LauncherMachine::output() const
{
    return readFile(outputFile_);
}

} // namespace launcher_program_test
