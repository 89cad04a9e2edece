// The application tests' shared machine and services (launcher/app/tests/application/ApplicationTestSupport.h).

#include "launcher/app/tests/application/ApplicationTestSupport.h"

#include "foundation/windows/KnownFolders.h"
#include "foundation/Version.h"
#include "launcher/app/GearStoreHandler.h"
#include "launcher/app/InternetMonitor.h"
#include "launcher/app/update/LauncherUpdateScheduler.h"
#include "launcher/frontend/MetricsManager.h"
#include "online/Authenticator.h"
#include "online/InternetConnectivityChecker.h"
#include "installation/LauncherFolders.h"
#include "diagnostics/ProblemReportSender.h"
#include "online/RefreshTokenProvider.h"
#include "environment/ConfigurationProvider.h"
#include "environment/EnvironmentSettings.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/security/Security.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "testing/FileContents.h"
#include "testing/Polling.h"
#include "testing/Recording.h"
#include "testing/ToolRunner.h"

#include <QCoreApplication>

#include <cstdlib>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

namespace application_test {

namespace {

namespace fs = std::filesystem;

/// Every endpoint key the launcher resolves.
const char* const endpointKeys[] = {
    "api-status", "auth", "bi-collector", "bug-tracker", "cdn", "changelog", "chat", "content-system",
    "embed", "external-accounts", "external-users", "files", "gameplay", "gamesdb", "holvex-library",
    "holvex-promos", "insights-collector", "landing-pages", "login", "marketing-sections", "notifications",
    "overlay", "presence", "problem-reports", "q-h-s-api", "quv-api", "recommendations", "redeem",
    "remote-config", "tarnel-profile", "tarnel-rewards", "users", "wexa-gear-store", "www"};

using testing_support::writeFile;

std::string jsonText(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace

TestMachine& TestMachine::instance()
{
    static TestMachine machine;
    return machine;
}

TestMachine::TestMachine()
{
    // Every endpoint on the loopback server, in force from the first resolution on.
    std::string endpoints;
    for (const char* key : endpointKeys) {
        endpoints += (endpoints.empty() ? "" : ", ") + jsonText(key) + ": " + jsonText("127.0.0.1:" + std::to_string(server_.port()));
    }
    writeFile(holvex::environment::environmentSettingsPath(), "{\"endpoints\": {" + endpoints + "}}");
    holvex::configuration::ConfigurationProvider::applyRemoteConfiguration({});
    // The user signed in at the console, whose hive keeps the refresh token.
    oslayer::seedActiveConsoleSession(1);
    oslayer::ProcessRecord shell;
    shell.processId = 500;
    shell.exeFile = "explorer.exe";
    shell.sessionId = 1;
    shell.userSid = oslayer::currentUserSid();
    oslayer::seedProcess(shell);
    // No background updater runs while a test runs.
    writeFile(configFolder() / "environment.ini", "[updates]\nupdatesEnabled=false\n");

    static const std::string clientId = "12345678901234567";
    holvex::problem_reports::ProblemReportSenderConfiguration configuration;
    configuration.sessionFactory = holvex::problem_reports::makeSessionFactory(
        "127.0.0.1:" + std::to_string(server_.port()), server_.trustStorePath(), std::chrono::seconds(5));
    configuration.updateChannel = "master";
    configuration.applicationType = "ORVlauncher";
    configuration.componentVersion = holvex::fundamentals::Version(orv::launcher_application::launcherVersion);
    configuration.clientId = clientId;
    holvex::problem_reports::ProblemReportSender::initialise(configuration, true);
}

fs::path TestMachine::configFolder() const
{
    return fs::path(orv::launcher::configDirectory().toStdString());
}

fs::path TestMachine::prefetchFolder() const
{
    return fs::path(orv::launcher_application::launcherPrefetchFolder().toStdString());
}

fs::path TestMachine::profileFolder() const
{
    return fs::path(holvex::file_system::userProfileFolder());
}

void writeGameConfiguration(const fs::path& folder, const std::string& gameId, const std::string& platform,
                            const std::vector<GameEdition>& editions, const std::string& fallback,
                            const std::string& languageCode)
{
    std::string list;
    for (const GameEdition& edition : editions) {
        list += (list.empty() ? "" : ", ") + std::string("{\"edition\": ") + jsonText(edition.name)
                + ", \"executablePath\": " + jsonText(edition.executable) + "}";
    }
    writeFile(folder / "launcher-configuration.json",
              "{\"revision\": 2, \"gameId\": " + jsonText(gameId) + ", \"platform\": " + jsonText(platform)
                  + ", \"fallback\": " + jsonText(fallback) + ", \"editions\": [" + list + "]}");
    if (!languageCode.empty()) {
        writeFile(folder / "launcher-language.json", "{\"languageCode\": " + jsonText(languageCode) + "}");
    }
}

void placeRecorder(const fs::path& path)
{
    fs::create_directories(path.parent_path());
    fs::remove(path);
    // A hard link: a program runs under the name it was started from, so a running game is known
    // by its own path, not by every other recorder running on the machine.
    std::error_code error;
    fs::create_hard_link(testing_support::recorderPath(), path, error);
    if (error) {
        fs::copy_file(testing_support::recorderPath(), path);
    }
}

ApplicationTest::ApplicationTest()
    : machine(TestMachine::instance()), caseFolder_("case", machine.root()), scratch_(caseFolder_.path())
{
    gameDirectory = scratch_ / "game";
    writeGameConfiguration(gameDirectory, "nexvalePrime", "quv",
                           {{"default", "game.exe"}, {"vulkan", "bin/vulkan.exe"}}, "default");
    placeRecorder(gameDirectory / "game.exe");
    placeRecorder(gameDirectory / "bin/vulkan.exe");
    ::setenv("ORV_RECORDER_OUTPUT", recordingFile().c_str(), 1);

    fs::remove(launcherIni());
    fs::remove_all(machine.prefetchFolder());
    holvex::authentication::RefreshTokenProvider().removeRefreshToken();
    machine.server().clearRequests();
    capture.clear();
}

ApplicationTest::~ApplicationTest()
{
    stop();
    ::unsetenv("ORV_RECORDER_OUTPUT");
}

orv::launcher::ApplicationSettings ApplicationTest::testSettings() const
{
    orv::launcher::ApplicationSettings settings;
    settings.trustStorePath = machine.server().trustStorePath();
    settings.stores = orv::game_handling::StoreList();
    holvex::gamepad::GamepadBackend backend;
    backend.instance = [] { return nullptr; };
    backend.connectedGamepads = [](const QGamepadManager&) { return QList<int>(); };
    backend.sleep = [](std::chrono::milliseconds) {};
    settings.gamepadBackend = backend;
    return settings;
}

orv::launcher::Application& ApplicationTest::start(const QStringList& arguments)
{
    return start(arguments, testSettings());
}

orv::launcher::Application& ApplicationTest::start(const QStringList& arguments,
                                                   orv::launcher::ApplicationSettings settings)
{
    stop();
    argumentTexts_.clear();
    argumentTexts_.push_back((scratch_ / "ORVlauncher.exe").string());
    for (const QString& argument : arguments) {
        argumentTexts_.push_back(argument.toStdString());
    }
    argv_.clear();
    for (std::string& text : argumentTexts_) {
        argv_.push_back(text.data());
    }
    argv_.push_back(nullptr);
    argc_ = static_cast<int>(argumentTexts_.size());
    application = std::make_unique<orv::launcher::Application>(argc_, argv_.data(), std::move(settings));
    return *application;
}

QStringList ApplicationTest::gameArguments() const
{
    return {QStringLiteral("--launcher-game-directory"), QString::fromStdString(gameDirectory.string())};
}

void ApplicationTest::stop()
{
    application.reset();
}

bool ApplicationTest::runUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    return testing_support::pollUntil(condition,
                                      [] {
                                          QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                                          std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                      },
                                      timeout);
}

bool ApplicationTest::runUntilOperationsAreDone()
{
    orv::launcher::Application& app = *application;
    return runUntil(
        [&app] {
            for (holvex::scheduling::OperationExecutor* executor :
                 {&app.applicationExecutor(), &app.storeHandler().executor(),
                  &app.internetMonitor().connectivityChecker().executor(), &app.metricsManager().executor(),
                  &app.authenticator().executor()}) {
                const auto lock = executor->lock();
                if (executor->runningOperationCount() + executor->pendingOperationCount() != 0) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(20));
}

pid_t ApplicationTest::startOlderInstance()
{
    const fs::path output = scratch_ / "older-instance.out";
    const pid_t pid = testing_support::spawnRedirected(ORV_LAUNCHER_INSTANCE_HOLDER, {orv::launcher::locksDirectory()},
                                                       "/dev/null", output.string(), (scratch_ / "older-instance.err").string());
    const auto running = [&output] { return testing_support::readFile(output).rfind("running ", 0) == 0; };
    if (pid <= 0 || !testing_support::waitUntil(running)) {
        ADD_FAILURE() << "the older instance did not start";
        endOlderInstance(pid);
        return -1;
    }
    return pid;
}

void ApplicationTest::endOlderInstance(pid_t pid)
{
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

fs::path ApplicationTest::launcherIni() const
{
    return machine.configFolder() / "launcher.ini";
}

} // namespace application_test
