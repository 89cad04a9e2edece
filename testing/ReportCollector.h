#pragma once
// The event service of typed problem reports on a loopback HTTPS server: the process-wide report
// sender posts there while the collector lives, on a clock of the test's own.

#include "testing/ManualClock.h"
#include "diagnostics/ProblemReportSender.h"
#include "testing/HttpsTestServer.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace report_test {

class ReportCollector {
public:
    ReportCollector()
    {
        server.setDefaultResponse({204, "", {}, "", {}});
        holvex::problem_reports::ProblemReportSenderConfiguration configuration;
        configuration.sessionFactory = holvex::problem_reports::makeSessionFactory(
            server.host() + ":" + std::to_string(server.port()), server.trustStorePath(), std::chrono::seconds(5));
        configuration.updateChannel = "master";
        configuration.applicationType = "ORVlauncher";
        configuration.componentVersion = holvex::fundamentals::Version(2, 7, 2, 46);
        configuration.clientId = "client-7";
        holvex::problem_reports::ProblemReportSender::initialise(configuration, true, clock);
    }

    ~ReportCollector() { holvex::problem_reports::ProblemReportSender::shutdown(); }

    /// The bodies of the reports received once the sender has nothing pending (`expected` at least
    /// must arrive); each parsed.
    std::vector<Poco::JSON::Object::Ptr> reports(std::size_t expected)
    {
        server.waitForRequests(expected);
        const auto sender = holvex::problem_reports::ProblemReportSender::instance();
        for (int attempt = 0; sender && attempt < 500 && sender->pendingReportCount() != 0; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::vector<Poco::JSON::Object::Ptr> bodies;
        for (const testing_support::RecordedRequest& request : server.requests()) {
            Poco::JSON::Parser parser;
            bodies.push_back(parser.parse(request.body).extract<Poco::JSON::Object::Ptr>());
        }
        return bodies;
    }

    testing_support::HttpsTestServer server;
    testing_support::ManualClock clock;
};

} // namespace report_test
