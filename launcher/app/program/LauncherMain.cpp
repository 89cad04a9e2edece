// ORVlauncher: the launcher's entry function. It takes its arguments from the process command line
// (the C-style vector of main is not used), answers the installation check, installs the crash
// handlers that start the game directly, builds the application and, unless it runs headless, the
// window, runs the event loop and tears everything down in a fixed order. Its result is the
// process's exit code.

#include "diagnostics/LoggingSetup.h"
#include "diagnostics/ProblemReportSender.h"
#include "environment/ConfigurationProvider.h"
#include "environment/EnvironmentSettings.h"
#include "foundation/CmdlineOptions.h"
#include "foundation/json/Json.h"
#include "foundation/Optional.h"
#include "foundation/files/Path.h"
#include "foundation/ScopedAction.h"
#include "installation/LauncherFolders.h"
#include "launcher/app/Application.h"
#include "launcher/app/detection/DetectionPass.h"
#include "launcher/app/launch/EmergencyLaunch.h"
#include "launcher/app/detection/GameHandler.h"
#include "launcher/app/LauncherInstance.h"
#include "launcher/app/LauncherLogging.h"
#include "launcher/app/LauncherOptions.h"
#include "launcher/app/LauncherProblemReports.h"
#include "launcher/app/window/MainWindow.h"
#include "launcher/app/PreparedTlsContext.h"
#include "launcher/app/TimeScale.h"
#include "launcher/app/window/WindowConnections.h"
#include "launcher/configuration/GameEnvironment.h"
#include "launcher/frontend/FrontendMetaTypes.h"
#include "launcher/games/GameLaunching.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "platform/SingleInstanceErrors.h"

#include <QCoreApplication>
#include <QDir>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using holvex::logging::logCritical;
using holvex::logging::logInformation;
using holvex::logging::logWarning;

/// The exit code when the game's configuration cannot be read: nothing can be launched then.
constexpr int unreadableGameConfigurationExitCode = 1;

/// The process's arguments as NUL-terminated copies that QApplication and the emergency launch
/// share (QApplication may take its own options out of them), with a null entry after the last.
struct ArgumentCopies {
    explicit ArgumentCopies(const std::vector<std::string>& arguments)
    {
        texts.reserve(arguments.size());
        vector.reserve(arguments.size() + 1);
        for (const std::string& argument : arguments) {
            texts.push_back(std::make_unique<char[]>(argument.size() + 1));
            std::memcpy(texts.back().get(), argument.c_str(), argument.size() + 1);
            vector.push_back(texts.back().get());
        }
        vector.push_back(nullptr);
        count = static_cast<int>(arguments.size());
    }

    void free()
    {
        vector.clear();
        texts.clear();
        count = 0;
    }

    std::vector<std::unique_ptr<char[]>> texts;
    std::vector<char*> vector;
    int count = 0;
};

/// The process command line and the browser switches after it.
std::vector<std::string> launcherArguments()
{
    std::vector<std::string> arguments = holvex::commandline::getCommandLineArguments();
    for (const QString& browserSwitch : orv::launcher_application::chromiumSwitches()) {
        arguments.push_back(browserSwitch.toStdString());
    }
    return arguments;
}

/// What the web engine and Qt are given: the program path and the launcher's own browser switches.
/// Both read their options from these (a debugging port, a program to start renderers with, a
/// folder of plugins to load), so the rest of the command line, meant for the game, stays out.
std::vector<std::string> engineArguments(const std::vector<std::string>& arguments)
{
    std::vector<std::string> kept;
    if (!arguments.empty()) {
        kept.push_back(arguments.front());
    }
    for (const QString& browserSwitch : orv::launcher_application::chromiumSwitches()) {
        kept.push_back(browserSwitch.toStdString());
    }
    return kept;
}

/// The engine's switches from the environment, held to those that only take something away (a
/// machine without a GPU needs them); any other is dropped and named in the log.
void restrictEngineFlags()
{
    static const QStringList allowed{QStringLiteral("--disable-gpu"), QStringLiteral("--disable-gpu-compositing")};
    const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (flags.isEmpty()) {
        return;
    }
    QStringList kept;
    for (const QString& flag : QString::fromLocal8Bit(flags).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (allowed.contains(flag)) {
            kept.append(flag);
        } else {
            logWarning("Ignoring the web engine switch '{}' from the environment.",
                       holvex::logging::outsideText(flag.toStdString()));
        }
    }
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", kept.join(QLatin1Char(' ')).toLocal8Bit());
}

bool isVerification(const ArgumentCopies& arguments)
{
    for (int index = 0; index < arguments.count; ++index) {
        if (std::strcmp(arguments.vector[static_cast<std::size_t>(index)], "--launcher-verify") == 0) {
            return true;
        }
    }
    return false;
}

/// The types the queued signals of the application and the window carry, under the names their
/// connections use.
void registerMetaTypes()
{
    qRegisterMetaType<holvex::fundamentals::Optional<QString>>("holvex::fundamentals::Optional< ::QString>");
    qRegisterMetaType<QMap<QString, QString>>(" ::QMap< ::QString, ::QString>");
    qRegisterMetaType<orv::configuration::EditionName>("orv::configuration::EditionName");
    qRegisterMetaType<orv::environment::OrvGameId>("orv::environment::OrvGameId");
    orv::launcher_frontend::registerFrontendMetaTypes();
}

/// The version of the game's fallback executable; empty for a game without version detection or a
/// fallback edition the configuration does not list.
holvex::fundamentals::Optional<std::string> detectFallbackVersion(const orv::launcher::Application& application)
{
    const orv::configuration::GameEnvironment& game = application.gameEnvironment();
    const auto executable = orv::launcher::fallbackExecutable(game);
    if (!executable) {
        return {};
    }
    const auto& directory = application.options().gameDirectory;
    const holvex::file_system::Path gameDirectory = directory ? *directory : holvex::file_system::Path(".");
    return orv::game_handling::detectGameVersion(game.initialGameId,
                                                 gameDirectory / holvex::file_system::Path(*executable));
}

/// Qt's and the web engine's settings that must be made before the application object exists.
void prepareQt()
{
    registerMetaTypes();
    restrictEngineFlags();
    QCoreApplication::setAttribute(Qt::AA_DisableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseDesktopOpenGL, true);
    // The web engine shares its OpenGL contexts with the widgets, which must be said before the
    // application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
}

/// Builds the application from the whole command line and Qt's copies; false, with a critical line,
/// when the game's configuration cannot be read.
bool buildApplication(std::optional<orv::launcher::Application>& application, const ArgumentCopies& arguments,
                      ArgumentCopies& qtArguments, std::shared_ptr<orv::launcher::PreparedTlsContext> tlsContext)
{
    // What reading the game directory throws. Without the game's configuration the emergency
    // launch cannot start anything either, so the launcher ends here with a clear line.
    const auto reportUnreadableGame = [](const holvex::error_handling::TracedError& error) {
        logCritical("The game's launcher configuration cannot be read, so ORVlauncher cannot start the game. {}",
                    holvex::logging::outsideText(error.message()));
        return false;
    };
    try {
        orv::launcher::ApplicationSettings settings;
        QStringList wholeLine;
        for (int index = 0; index < arguments.count; ++index) {
            wholeLine.append(QString::fromLocal8Bit(arguments.vector[static_cast<std::size_t>(index)]));
        }
        settings.commandLine = wholeLine;
        settings.preparedTlsContext = std::move(tlsContext);
        application.emplace(qtArguments.count, qtArguments.vector.data(), std::move(settings));
    } catch (const orv::configuration::ConfigurationParsingError& error) {
        return reportUnreadableGame(error);
    } catch (const holvex::json::JsonError& error) {
        return reportUnreadableGame(error);
    } catch (const holvex::file_system::PathError& error) {
        return reportUnreadableGame(error);
    }
    return true;
}

/// Once the launcher has started a game, neither a crash nor a failed hand-over starts one again
/// (the page's fallback or the headless launch may run while the hand-over waits). The launch
/// controller notes its own launches as it starts them.
void recordGameLaunches(orv::launcher::Application& application)
{
    QObject::connect(&application.gameHandler(), &orv::launcher_application::GameHandler::launchSucceeded,
                     [] { orv::launcher::recordGameLaunched(); });
}

/// The window over the application, connected to it and shown.
void showWindow(orv::launcher::Application& application, std::optional<orv::launcher::MainWindow>& window,
                const orv::launcher::NewestSaveGenders& genders)
{
    std::set<orv::configuration::EditionName> editions;
    for (const auto& edition : application.gameEnvironment().editions) {
        editions.insert(edition.first);
    }
    const auto version = detectFallbackVersion(application);
    const QString storage = QDir::cleanPath(orv::launcher::applicationDirectory() + QDir::separator()
                                            + QStringLiteral("web-engine-storage"));
    window.emplace(application.language(), application.isModsModeLaunch(), application.gameEnvironment().initialGameId,
                   application.gameEnvironment().initialPlatform, storage, version, genders,
                   application.gamepadManager(), std::move(editions), application.hasSteamApiSession(),
                   orv::launcher::scaledDuration(orv::launcher::MainWindow::defaultFrontendLoadTimeout));
    orv::launcher::connectApplicationAndWindow(application, *window);
    window->show();
}

/// The event loop's exit code; when another instance holds the single-instance guard, the game is
/// started directly and the emergency exit code returned.
int runEventLoop(orv::launcher::Application& application)
{
    try {
        return application.exec();
    } catch (const holvex::single_instance::SingleInstanceError& error) {
        logWarning("Another instance of ORVlauncher is running. {}. Will run the game and close.", error.message());
        orv::launcher::runEmergencyLaunch();
        return orv::launcher::emergencyExitCode;
    }
}

/// Tears down in a fixed order: the crash handlers, the detection threads, the window, the save
/// genders, the application, the problem report sender.
void tearDown(std::optional<orv::launcher::Application>& application, std::optional<orv::launcher::MainWindow>& window,
              orv::launcher::NewestSaveGenders& genders, int exitCode)
{
    orv::launcher::removeEmergencyLaunch();
    // The exit destroys what Qt and the logging keep for every thread: no detection thread may
    // still run then. One that did not stop in time (a read another program holds) is left to the
    // end of the process, which then runs no exit.
    if (!orv::launcher_application::joinDetectionThreads(orv::launcher_application::detectionStopBound)) {
        logWarning("A store detection did not stop within {} ms; ORVlauncher ends without its clean-up.",
                   orv::launcher_application::detectionStopBound.count());
        holvex::logging::flushLogFiles();
        std::_Exit(exitCode);
    }
    window.reset();
    genders = {};
    application.reset();
    holvex::problem_reports::ProblemReportSender::shutdown();
}

int runLauncher()
{
    const std::vector<std::string> commandLine = launcherArguments();
    ArgumentCopies arguments(commandLine);
    // Qt may take its own options out of its copies; the options parser reads the whole line.
    ArgumentCopies qtArguments(engineArguments(commandLine));
    holvex::fundamentals::ScopedAction freeArguments("Free command-line argument copies", [&arguments, &qtArguments] {
        arguments.free();
        qtArguments.free();
    });

    orv::launcher::initialiseLogging(
        orv::launcher::launcherLoggerName,
        orv::launcher::launcherLogFileName(orv::instance::LauncherInstance::instance().isOtherInstanceRunning()),
        holvex::environment::loggingConfiguration());

    if (isVerification(arguments)) {
        logInformation("Verification successful.");
        return 0;
    }

    // The trust store is read meanwhile, beside the start of Qt, off the main thread.
    auto tlsContext = std::make_shared<orv::launcher::PreparedTlsContext>(orv::launcher::certificatesPath());

    orv::launcher::installEmergencyLaunch(
        orv::launcher::makeEmergencyLaunchFunction(arguments.count, arguments.vector.data()));

    prepareQt();

    orv::launcher::initialiseProblemReportSender(true);
    holvex::configuration::ConfigurationProvider::applyRemoteConfiguration({});

    std::optional<orv::launcher::Application> application;
    std::optional<orv::launcher::MainWindow> window;
    orv::launcher::NewestSaveGenders genders;
    int exitCode = 0;
    if (buildApplication(application, arguments, qtArguments, tlsContext)) {
        recordGameLaunches(*application);
        genders = application->newestGameSave();
        if (!application->isHeadless()) {
            showWindow(*application, window, genders);
        }
        exitCode = runEventLoop(*application);
    } else {
        exitCode = unreadableGameConfigurationExitCode;
    }

    tearDown(application, window, genders, exitCode);
    return exitCode;
}

} // namespace

int main(int, char**)
{
    std::signal(SIGPIPE, SIG_IGN);
    return runLauncher();
}
