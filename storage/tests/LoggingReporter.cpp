// The storage tests provoke database failures on purpose; none of them may reach the
// problem-reports service. For the whole test process the layer's reporter only logs (its gate lets
// every failure through); a test that checks what is reported installs a recording one on top.

#include "logging/LogTemplate.h"
#include "storage/DatabaseFailureReporter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

class LoggingReporter : public holvex::sql_fundamentals::DatabaseFailureReporter {
public:
    bool shouldSendSqliteProblemReport(const std::string&, const std::exception&) const override { return true; }

    void sendDatabaseSessionAccessError(const std::string& sessionName, const std::string& operation,
                                        const std::string& error) const override
    {
        holvex::logging::logInformation(
            "Storage tests: not sending Database-Session-Access-Error for the session '{}' ({}): {}", sessionName,
            operation, error);
    }

    void sendDatabaseSessionFinalisationFailed(const std::string& sessionName, const std::string& error) const override
    {
        holvex::logging::logInformation(
            "Storage tests: not sending Database-Session-Finalisation-Failed for the session '{}': {}", sessionName,
            error);
    }
};

class LoggingReporterEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        holvex::sql_fundamentals::setDatabaseFailureReporter(std::make_shared<const LoggingReporter>());
    }
    void TearDown() override { holvex::sql_fundamentals::setDatabaseFailureReporter(nullptr); }
};

// Owned and run by GoogleTest: set up before the first test.
::testing::Environment* const loggingReporterEnvironment =
    ::testing::AddGlobalTestEnvironment(new LoggingReporterEnvironment);

} // namespace
