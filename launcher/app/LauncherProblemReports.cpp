#include "launcher/app/LauncherProblemReports.h"

#include "foundation/Version.h"
#include "launcher/app/update/LauncherUpdateScheduler.h"
#include "installation/LauncherEnvironment.h"
#include "installation/LauncherFolders.h"
#include "installation/UserAgent.h"
#include "diagnostics/DriverDetectionReport.h"
#include "diagnostics/ProblemMessageSender.h"
#include "diagnostics/ProblemReportSender.h"
#include "connection/BoundedSession.h"
#include "connection/TlsClientContext.h"
#include "online/OAuthCredentials.h"
#include "environment/ConfigurationProvider.h"

#include <Poco/Net/Context.h>
#include <Poco/URI.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace orv::launcher {

namespace {

constexpr std::chrono::seconds sessionTimeout{5};

std::string updateChannel()
{
    LauncherEnvironment& environment = launcherEnvironment();
    const std::lock_guard<std::mutex> lock(environment.mutex);
    return environment.environment;
}

/// The sender's TLS context, made once for the process on the first send. It is the sender's own,
/// not the process-wide TLS set-up, so reports sent before or after the application's lifetime
/// neither start nor end that set-up. A trust store that cannot be read fails that send (the
/// sender logs it) and the next send tries again.
Poco::Net::Context::Ptr problemReportContext()
{
    static const Poco::Net::Context::Ptr context = holvex::http::createClientContext(certificatesPath());
    return context;
}

std::unique_ptr<holvex::http::BoundedSession> createProblemReportSession()
{
    const Poco::Net::Context::Ptr context = problemReportContext();
    // Read at every call: a remote configuration applied later may move the endpoint. An override
    // may name a port; the service itself listens on 443.
    const std::string endpoint = holvex::configuration::ConfigurationProvider::instance().insightsCollectorEndpoint();
    const Poco::URI uri(endpoint.find("://") == std::string::npos ? "https://" + endpoint : endpoint);
    auto session = std::make_unique<holvex::http::BoundedSession>(uri.getHost(), uri.getPort(), context);
    session->setTimeout(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(sessionTimeout).count()));
    return session;
}

} // namespace

void initialiseProblemReportSender(bool sendReports)
{
    holvex::problem_reports::ProblemReportSenderConfiguration configuration;
    configuration.sessionFactory = createProblemReportSession;
    configuration.updateChannel = updateChannel();
    configuration.applicationType = launcherApplicationType;
    configuration.componentVersion = holvex::fundamentals::Version(launcher_application::launcherVersion);
    configuration.clientId = holvex::http::apiClientCredentials().clientId;
    holvex::problem_reports::ProblemReportSender::initialise(configuration, sendReports);
    // Problem messages trust the shipped store too; without one no message reaches the service.
    holvex::problem_reports::setProblemMessageTrustStore(certificatesPath());
    // Lower libraries report through sinks; the reports they send exist only once a sender does.
    holvex::system_environment::installDriverDetectionReports();
    holvex::problem_reports::ProblemReportSender::instance()->registerValueProvider("User-Agent", [] {
        return holvex::fundamentals::Optional<std::string>(buildUserAgent(launcherApplicationType));
    });
}

} // namespace orv::launcher
