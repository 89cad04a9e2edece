// The process-wide problem-message sender in a process of its own: the environment type and the
// preferences it reads are once-per-process values.

#include "platform/tests/PreferencesTestSupport.h"
#include "testing/HttpsTestServer.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTMLForm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

namespace {

class ProblemMessageProcessTest : public preferences_test::MachineTest {
protected:
    preferences_test::ProbeRun sendFromProbe()
    {
        return preferences_test::runProbe(
            {"problem-message", "127.0.0.1:" + std::to_string(server.port()), server.trustStorePath()});
    }

    testing_support::HttpsTestServer server;
};

TEST_F(ProblemMessageProcessTest, InProductionTheMessageNamesNoNodeAndNoEnvironment)
{
    const auto run = sendFromProbe();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(server.requestCount(), 1u);
    std::istringstream body(server.requests()[0].body);
    Poco::Net::HTMLForm form;
    form.read(body);
    Poco::JSON::Parser parser;
    const auto arguments =
        parser.parse(form.get("problem_message")).extract<Poco::JSON::Object::Ptr>()->getObject("Arguments");
    std::vector<std::string> names;
    arguments->getNames(names);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"applicationType", "clientVersion", "detectedOsVersion", "error",
                                               "isRunningOnWine", "os", "osIdentification", "sessionName",
                                               "updateChannel"}));
}

TEST_F(ProblemMessageProcessTest, TheUsersRefusalStopsTheProcessWideSender)
{
    preferences_test::writeFile(userFilePath(), R"({"disallowProblemReports": true})");
    const auto run = sendFromProbe();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(server.requestCount(), 0u);
}

} // namespace
