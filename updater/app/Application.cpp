#include "updater/app/Application.h"

#include "updater/shared/UpdaterProblemReports.h"
#include "foundation/time/Clock.h"
#include "foundation/CmdlineOptions.h"
#include "foundation/files/Path.h"
#include "foundation/ReturnCode.h"
#include "foundation/Version.h"
#include "foundation/time/Waiting.h"
#include "installation/InstanceId.h"
#include "installation/LauncherEnvironment.h"
#include "installation/LauncherFolders.h"
#include "installation/UserAgent.h"
#include "logging/LogTemplate.h"
#include "diagnostics/BuildInformation.h"
#include "diagnostics/DriverDetectionReport.h"
#include "diagnostics/LoggingSetup.h"
#include "diagnostics/ProblemMessageSender.h"
#include "diagnostics/ProblemReportSender.h"
#include "foundation/windows/SleepController.h"
#include "connection/BoundedSession.h"
#include "online/HttpClientManager.h"
#include "online/OAuthCredentials.h"
#include "online/SslManager.h"
#include "environment/ConfigurationProvider.h"
#include "environment/EnvironmentSettings.h"
#include "updater/app/ComponentManager.h"
#include "updater/app/ProgressVisualization.h"
#include "updater/app/ReturnCodes.h"
#include "updater/app/StrategyRunner.h"
#include "updater/app/UpdaterServices.h"
#include "updater/install/LinkPolicy.h"
#include "updater/install/SelfUpdateSettings.h"
#include "updater/shared/ComponentChecks.h"
#include "updater/shared/UpdaterConfiguration.h"

#include "oslayer/WinError.h"

#include <QDir>

#include <csignal>
#include <cstdio>
#include <mutex>

#ifndef ORV_ORGANIZATION_DOMAIN
#define ORV_ORGANIZATION_DOMAIN "quvcorp.example"
#endif

namespace orv::updater {

namespace {

using holvex::fundamentals::ReturnCode;
using holvex::fundamentals::toInt;
using holvex::updater_shared::exceptionText;

constexpr int invalidDataCode = -13;
constexpr const char* launcherApplicationType = "ORVlauncher";

bool isPlainName(const std::string& text)
{
    if (text.empty() || text.size() > 64) {
        return false;
    }
    for (const char character : text) {
        const bool plain = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
                           (character >= '0' && character <= '9') || character == '-' || character == '_';
        if (!plain) {
            return false;
        }
    }
    return true;
}

std::string environmentName()
{
    launcher::LauncherEnvironment& environment = launcher::launcherEnvironment();
    std::lock_guard<std::mutex> lock(environment.mutex);
    return environment.environment;
}

std::size_t pendingReports()
{
    const std::shared_ptr<holvex::problem_reports::ProblemReportSender> sender =
        holvex::problem_reports::ProblemReportSender::instance();
    return sender ? sender->pendingReportCount() : 0;
}

/// For an elevated run (updater/install/LinkPolicy.h): has the layer refuse every path through a
/// link from now on, then looks at every level of the way to each folder the run works in. Why the
/// run may not go on, or empty.
std::string refusalOfAnElevatedRun(const holvex::commandline::CmdlineOptions& options)
{
    if (updater_components::linksAreFollowed()) {
        return {};
    }
    if (!updater_components::refuseLinksForTheRun()) {
        const oslayer::ErrorCode error = oslayer::getLastError();
        return fmt::format("Links on the way to the files cannot be refused: {} ({}).", oslayer::errorMessage(error),
                           error);
    }
    const std::string dataFolder = launcher::launcherDataDirectory().toStdString();
    // Whoever asks the privileged service for a run names its folders: an elevated run installs
    // into, and clears old files from, the launcher's own folder only, never a folder its command
    // line names elsewhere (another program's, where the user may not write).
    const std::string ownFolder = holvex::updater_shared::comparablePath(dataFolder);
    for (const auto* installFolder : {&options.clientUpdatePath(), &options.redistUpdatePath()}) {
        if (*installFolder && holvex::updater_shared::comparablePath(installFolder->value()) != ownFolder) {
            return fmt::format("'{}' is not the launcher's folder '{}', the only install folder of an elevated update.",
                               holvex::logging::outsideText(installFolder->value()),
                               holvex::logging::outsideText(dataFolder));
        }
    }
    std::vector<std::string> folders = {dataFolder,
                                        launcher::configDirectory().toStdString(),
                                        launcher::logsDirectory().toStdString(),
                                        launcher::locksDirectory(),
                                        updater_components::downloadPath(),
                                        updater_components::prefetchPath()};
    for (const auto* installFolder : {&options.clientUpdatePath(), &options.redistUpdatePath()}) {
        if (*installFolder) {
            folders.push_back(installFolder->value());
        }
    }
    for (const std::string& folder : folders) {
        if (const std::string link = updater_components::linkOnPath(folder); !link.empty()) {
            return fmt::format("'{}' on the way to '{}' is a symbolic link or junction, which an elevated update "
                               "does not follow.",
                               holvex::logging::outsideText(link), holvex::logging::outsideText(folder));
        }
    }
    return {};
}

} // namespace

void waitForProblemReports(const std::function<std::size_t()>& pendingReports)
{
    if (pendingReports() == 0) {
        return;
    }
    try {
        holvex::fundamentals::waitUntil([&] { return pendingReports() == 0; }, holvex::fundamentals::steadyClock(),
                                        std::chrono::milliseconds(100), std::chrono::seconds(60));
    } catch (const holvex::fundamentals::TimeoutError& error) {
        holvex::logging::logError("Failed to send problem report: {}", error.message());
    }
}

std::string logFileName(const std::vector<std::string>& arguments)
{
    const holvex::commandline::CmdlineOptions options(arguments);
    if (options.updateStrategy() && isPlainName(options.updateStrategy().value())) {
        return fmt::format("ORVupdater{}{}.log", "-", options.updateStrategy().value());
    }
    return fmt::format("ORVupdater{}{}.log", "", "");
}

std::string logFileName()
{
    return logFileName(holvex::commandline::getCommandLineArguments());
}

void initializeProblemReportSender()
{
    holvex::problem_reports::ProblemReportSenderConfiguration configuration;
    configuration.sessionFactory = [] {
        const std::string endpoint = holvex::configuration::ConfigurationProvider::instance().insightsCollectorEndpoint();
        return holvex::problem_reports::makeSessionFactory(endpoint, launcher::certificatesPath(),
                                                           std::chrono::seconds(5))();
    };
    configuration.updateChannel = environmentName();
    configuration.applicationType = launcherApplicationType;
    configuration.componentVersion = holvex::fundamentals::Version(holvex::logging::buildVersionText());
    configuration.clientId = holvex::http::apiClientCredentials().clientId;
    holvex::problem_reports::ProblemReportSender::initialise(configuration, true);
    // Problem messages trust the shipped store too; without one no message reaches the service.
    holvex::problem_reports::setProblemMessageTrustStore(launcher::certificatesPath());
    // Lower libraries report through sinks; the reports they send exist only once a sender does.
    holvex::system_environment::installDriverDetectionReports();
    holvex::problem_reports::ProblemReportSender::instance()->registerValueProvider(
        "User-Agent", [] { return holvex::fundamentals::Optional<std::string>(
                               launcher::buildUserAgent(launcherApplicationType)); });
}

Application::Application(int& argc, char** argv)
    : application_(argc, argv), settingsFile_(QDir::cleanPath(launcher::launcherSettingsPath()).toStdString())
{
    QCoreApplication::setOrganizationName("QuvCorp Holdings");
    QCoreApplication::setOrganizationDomain(ORV_ORGANIZATION_DOMAIN);
    QCoreApplication::setApplicationName(updaterApplicationName);
    QCoreApplication::setApplicationVersion(QString::fromStdString(holvex::logging::buildVersionText()));
    if (const auto sender = holvex::problem_reports::ProblemReportSender::instance()) {
        sender->registerValueProvider(
            "X-Instance", [this] { return holvex::fundamentals::Optional<std::string>(readInstanceId()); });
    }
}

Application::~Application()
{
    if (const auto sender = holvex::problem_reports::ProblemReportSender::instance()) {
        try {
            sender->unregisterValueProvider("X-Instance");
        } catch (const std::exception&) {
            // Never registered: nothing to undo.
        }
    }
}

std::string Application::readInstanceId()
{
    // The launcher writes the file too, and other programs may: it is merged, never written whole.
    return launcher::readInstanceId(settingsFile_);
}

int Application::execute()
{
    try {
        return run();
    } catch (const std::exception& exception) {
        // The text may carry the command line's own words.
        holvex::logging::logFatal("Failure during update process. {}",
                                  holvex::logging::outsideText(exceptionText(exception)));
    } catch (...) {
        holvex::logging::logFatal("Failure during update process. {}", "unknown exception");
    }
    return invalidDataCode;
}

int Application::run()
{
    // The list the elevated run's link check and the log file's name were read from: a list of
    // its own (Qt's keeps empty arguments) could give a folder's option to a run the check passed.
    const holvex::commandline::CmdlineOptions options(holvex::commandline::getCommandLineArguments());
    if (options.verify()) {
        holvex::logging::logInformation("Verification successful.");
        return 0;
    }

    const holvex::http::SslManager sslManager(launcher::certificatesPath(), "Launcher Updater");
    const updater_components::UpdaterConfiguration configuration(updater_components::downloadPath(),
                                                                 updater_components::prefetchPath(), options);
    holvex::scheduling::SleepController sleepController;
    holvex::http::HttpClientManagerSettings httpSettings;
    httpSettings.threads = holvex::http::RequestThreadCounts::updater();
    std::unique_ptr<holvex::http::HttpClientManager> client;
    try {
        client = std::make_unique<holvex::http::HttpClientManager>(
            sleepController, holvex::fundamentals::Optional<std::uint32_t>(),
            holvex::fundamentals::Optional<std::string>(), launcher::buildUserAgent(updaterApplicationName),
            httpSettings);
    } catch (const std::exception& exception) {
        // It could not be made (its threads start with its first work, so this is no thread's
        // start): nothing can be downloaded, which is what the run reports, as it does when a
        // request finds no thread.
        holvex::logging::logError("The HTTP client could not start: {}. Nothing can be downloaded.",
                                  holvex::logging::outsideText(exceptionText(exception)));
        return toInt(holvex::fundamentals::return_codes::downloadFailed);
    }
    holvex::http::HttpClientManager& httpClientManager = *client;
    const updater_components::SelfUpdateSettingsFile selfUpdateSettings(
        QDir::cleanPath(launcher::selfUpdateSettingsPath()).toStdString());
    updater_components::ComponentManager componentManager(
        configuration, selfUpdateSettings, updater_components::makeComponentManagerServices(configuration, httpClientManager));
    holvex::updater_shared::NullVisualizator visualizator;

    const ReturnCode result = holvex::updater_shared::runUpdateStrategy(
        configuration, componentManager, visualizator, options, updaterComponentName,
        QDir::toNativeSeparators(launcher::launcherDataDirectory()).toStdString(),
        updater_components::updaterExecutableName);

    waitForProblemReports(pendingReports);
    return toInt(result);
}

int runUpdaterProgram(int argc, char** argv, const std::function<void()>& afterLoggingSetUp)
{
    std::signal(SIGPIPE, SIG_IGN);
    int result = invalidDataCode;
    try {
        const std::vector<std::string> arguments = holvex::commandline::getCommandLineArguments();
        const holvex::commandline::CmdlineOptions options(arguments);
        // Before any file of the run is written, the log file included.
        if (const std::string refusal = refusalOfAnElevatedRun(options); !refusal.empty()) {
            holvex::logging::initialiseConsoleLogging(updaterLoggerName, holvex::environment::loggingConfiguration());
            holvex::logging::logError("{} Nothing is written; the update waits for a run with the user's own rights.",
                                      refusal);
            return toInt(holvex::fundamentals::return_codes::deelevationNeeded);
        }
        const std::string fileName = logFileName(arguments);
        holvex::logging::initialiseLogging(updaterLoggerName, fileName, holvex::environment::loggingConfiguration(),
                                           holvex::file_system::Path(launcher::logsDirectory().toStdString()));
        if (afterLoggingSetUp) {
            afterLoggingSetUp();
        }
        // The updater fetches no remote configuration: the built-in one applies, with the endpoint
        // overrides of the environment settings.
        holvex::configuration::ConfigurationProvider::applyRemoteConfiguration({});
        initializeProblemReportSender();
        Application application(argc, argv);
        result = application.execute();
    } catch (const std::exception& exception) {
        // Before the application runs, logging itself may be what failed.
        std::fprintf(stderr, "ORVupdater could not start: %s\n", exceptionText(exception).c_str());
    }
    holvex::problem_reports::ProblemReportSender::shutdown();
    return result;
}

} // namespace orv::updater
