#include "testing/demo/DemoMachine.h"

#include "installation/LauncherFolders.h"
#include "environment/EnvironmentSettings.h"
#include "testing/FileContents.h"
#include "testing/TestCertificates.h"
#include "testing/demo/DemoBackend.h"
#include "foundation/windows/KnownFolders.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/security/Security.h"
#include "oslayer/seeds/ProcessSeeds.h"

#include <unistd.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <sstream>
#include <stdexcept>

namespace launcher_demo {

namespace fs = std::filesystem;

namespace {

std::string text(const Poco::JSON::Object& object)
{
    std::ostringstream stream;
    object.stringify(stream, 2);
    return stream.str() + "\n";
}

void copyProgram(const fs::path& from, const fs::path& to)
{
    if (!fs::is_regular_file(from)) {
        throw std::runtime_error("no program " + from.string() + " (is it built?)");
    }
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

/// gui/demo-settings.js: what the page reads before it starts.
std::string pageSettingsScript(const PageSettings& page, const DemoBackend& backend)
{
    Poco::JSON::Object settings;
    settings.set("automatic", page.automatic);
    settings.set("pauseBeforePlayMilliseconds", page.pauseBeforePlayMilliseconds);
    // The page plays the login site of a real frontend: it hands the launcher the code that the
    // token service of this run accepts.
    settings.set("authorizationCode", backend.authorizationCode());
    settings.set("edition", DemoMachine::edition);
    std::ostringstream stream;
    settings.stringify(stream);
    return "// Written by the launcher demonstration for this run.\nwindow.demoSettings = " + stream.str() + ";\n";
}

/// environment.json: every service of the backend on loopback, and the launcher's debug lines in
/// its log, which the demonstration follows.
std::string environmentSettings(const DemoBackend& backend)
{
    Poco::JSON::Object endpoints;
    for (const std::string& key : DemoBackend::endpointKeys()) {
        endpoints.set(key, backend.hostAndPort());
    }
    Poco::JSON::Object settings;
    settings.set("loggingLevel", 7);
    settings.set("endpoints", endpoints);
    return text(settings);
}

/// The two configuration files of the game folder, by file name.
std::vector<std::pair<std::string, std::string>> demoGameConfiguration(const std::string& executablePath)
{
    Poco::JSON::Object edition;
    edition.set("edition", DemoMachine::edition);
    edition.set("executablePath", executablePath);
    Poco::JSON::Array editions;
    editions.add(edition);
    Poco::JSON::Object game;
    game.set("revision", 2);
    game.set("editions", editions);
    game.set("gameId", DemoMachine::gameId);
    game.set("platform", "quv");
    game.set("fallback", DemoMachine::edition);
    Poco::JSON::Object language;
    language.set("languageCode", "en-US");
    return {{"launcher-configuration.json", text(game)}, {"launcher-language.json", text(language)}};
}

} // namespace

DemoMachine::DemoMachine(const DemoBackend& backend, const fs::path& launcherProgram, const fs::path& gameProgram,
                         const fs::path& pageFolder, const PageSettings& page)
    : installFolder_(orv::launcher::launcherDataDirectory().toStdString()),
      gameFolder_(machine_.path() / "Games" / "Morlith Demo")
{
    copyProgram(launcherProgram, this->launcherProgram());
    fs::create_directories(installFolder_ / "resources");
    fs::copy_file(backend.trustStorePath(), installFolder_ / "resources" / "certificates.pem",
                  fs::copy_options::overwrite_existing);
    fs::create_directories(installFolder_ / "gui");
    fs::copy_file(pageFolder / "index.html", installFolder_ / "gui" / "index.html",
                  fs::copy_options::overwrite_existing);
    testing_support::writeFile(installFolder_ / "gui" / "demo-settings.js", pageSettingsScript(page, backend));
    // No updater is installed: background self-updates stay off.
    testing_support::writeFile(orv::launcher::configDirectory().toStdString() + "/environment.ini", "[updates]\nupdatesEnabled=false\n");
    testing_support::writeFile(holvex::environment::environmentSettingsPath(), environmentSettings(backend));

    // The user signed in to the console session, whose registry key keeps the refresh token: the
    // desktop shell of the machine runs as that user.
    oslayer::seedActiveConsoleSession(1);
    oslayer::ProcessRecord shell;
    shell.processId = 500;
    shell.exeFile = "explorer.exe";
    shell.sessionId = 1;
    shell.userSid = oslayer::sidForUid(::getuid());
    oslayer::seedProcess(shell);

    const std::string executable = "bin/MorlithDemo.exe";
    copyProgram(gameProgram, gameFolder_ / executable);
    for (const auto& [name, content] : demoGameConfiguration(executable)) {
        testing_support::writeFile(gameFolder_ / name, content);
    }
}

fs::path DemoMachine::launcherLog() const
{
    return fs::path(orv::launcher::logsDirectory().toStdString()) / "ORVlauncher.log";
}

fs::path DemoMachine::programDataFolder() const
{
    return fs::path(holvex::file_system::machineMakerDataFolder()).parent_path();
}

std::vector<std::string> DemoMachine::launcherArguments() const
{
    // With "=": a value in an argument of its own would be handed on to the game as well.
    return {"--launcher-game-directory=" + gameFolder_.string()};
}

} // namespace launcher_demo
