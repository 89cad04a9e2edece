// diagnostics/ProblemReport.h: a problem report's body, facts and texts.

#include "foundation/json/Json.h"
#include "foundation/windows/OperatingSystem.h"
#include "foundation/TracedError.h"
#include "diagnostics/ClientSelfUpdateFailed.h"
#include "diagnostics/ProblemReport.h"
#include "diagnostics/ProblemReportSender.h"
#include "diagnostics/tests/LoggingTestSupport.h"
#include "testing/LogCapture.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TestCertificates.h"

#include <Poco/Environment.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace {

using holvex::fundamentals::Optional;
using holvex::problem_reports::ClientSelfUpdateFailed;
using holvex::problem_reports::ProblemReport;
using holvex::problem_reports::ProblemReportSender;

// A minimal concrete report for testing the base class: it adds one known number to the data, or
// throws in its place, so a test can tell what the base class contributes by itself.
class TestReport : public ProblemReport {
public:
    TestReport(std::string type, std::string subtype, bool failInData = false)
        : ProblemReport(std::move(type), std::move(subtype)), failInData_(failInData)
    {
        // The text form lists these names in this order, each in single quotes, and
        // TextFormsNameEveryFact expects exactly that.
        logFiles_ = {"ORVlauncher.log", "ORVupdater.log"};
    }

protected:
    // Runs while toJson builds the body, not at construction. It sets no subtype, so the
    // "problem_sub_type" that the tests see in "data" comes from the base class.
    void addData(Poco::JSON::Object& data) const override
    {
        if (failInData_) {
            // This text must come back at the end of the logged error line, which is how the
            // failure test knows that the cause was passed on.
            throw std::runtime_error("no data today");
        }
        data.set("answer", 42);
    }

private:
    bool failInData_;
};

// Builds a self-update report from the leading facts alone. By position they are the problematic
// path, destination path, context, component name, exception, response code, error message,
// migration source, failure reason and process arguments.
ClientSelfUpdateFailed selfUpdateReport(std::vector<Optional<std::string>> values, std::string subtype)
{
    // Fills up with absent values so that the indexes 0 to 9 below exist: a list of three facts
    // leaves 3 to 9 absent, and an empty list leaves all ten absent.
    values.resize(10);
    return ClientSelfUpdateFailed(values[0], values[1], values[2], values[3], values[4], values[5], values[6],
                                  values[7], values[8], values[9], std::move(subtype));
}

/// What a report holds for a machine fact: the probe's answer, or nothing when the probe fails here.
template <typename Probe>
Optional<std::string> fact(Probe probe)
{
    try {
        return Optional<std::string>(probe());
    } catch (...) {
        // The constants below call this before main starts, where an escaping exception would end
        // the test program. A machine that cannot answer therefore counts as having no such fact.
        return {};
    }
}

// Probed once and shared by the tests, so that the expected texts follow the machine they run on
// instead of a fixed name.
const Optional<std::string> hostName = fact([] { return Poco::Environment::nodeName(); });
const Optional<std::string> ethernetAddress = fact([] { return Poco::Environment::nodeId(); });

/// `"key":"value",` for a present fact, nothing for an absent one.
std::string member(const char* key, const Optional<std::string>& value)
{
    // The comma belongs to the member, so an absent fact leaves no stray comma behind. This works
    // because another member follows in the expected text. The value is inserted without JSON
    // escaping.
    return value.hasValue() ? "\"" + std::string(key) + "\":\"" + value.value() + "\"," : std::string();
}

/// The compact text of the body's "data" object.
std::string dataText(const ProblemReport& report)
{
    // A body without "data" gives a null pointer here, and dereferencing it throws, so such a
    // report fails the test instead of comparing as empty.
    const Poco::JSON::Object body = report.toJson();
    return holvex::json::stringify(*body.getObject("data"));
}

class ProblemReportTest : public ::testing::Test {
protected:
    // The expected texts below repeat the application type, version and channel set here, so a
    // change must be made in both places. The client id appears in none of them.
    void SetUp() override
    {
        holvex::problem_reports::ProblemReportSenderConfiguration configuration;
        configuration.updateChannel = "beta";
        configuration.applicationType = "ORVlauncher";
        configuration.componentVersion = holvex::fundamentals::Version(2, 7, 2, 46);
        configuration.clientId = "client-1";
        ProblemReportSender::initialise(configuration, true);
    }
    // The sender's state outlives a test, so it is taken down here and the next SetUp starts from
    // its own configuration.
    void TearDown() override { ProblemReportSender::shutdown(); }
};

TEST_F(ProblemReportTest, BodyIsCompactWithSortedKeysAndTheFactsOfTheMachine)
{
    // The path holds backslashes and quotes to exercise JSON escaping, and the second fact is
    // absent, so no "destination_path" may appear in the body.
    const ClientSelfUpdateFailed report =
        selfUpdateReport({std::string("C:\\Games\\ORV \"x\""), {}, std::string("prefetch")}, "launching_updater_failed");

    // Compared as one text, so key order, spacing and escaping count as well as the values. Date
    // and uuid are taken from the report itself because they differ from run to run; their form is
    // checked separately below.
    const std::string expected =
        R"({"data":{"context":"prefetch","problem_sub_type":"launching_updater_failed",)"
        R"("problematic_path":"C:\\Games\\ORV \"x\""},)"
        R"("date":")" + report.date() + R"(",)"
        R"("meta":{"application_type":"ORVlauncher","component_version":"2.7.2.46","environment":"dev",)"
        + member("ethernet_address", ethernetAddress) + member("hostname", hostName) +
        R"("operating_system":{"build":")" + Poco::Environment::osVersion() + R"(","name":"windows","version":")" +
        holvex::operating_system::toString(holvex::operating_system::detectOperatingSystem()) + R"("},)"
        R"("update_channel":"beta"},"type":"client_self_update_failed","uuid":")" + report.uuid() + R"("})";
    EXPECT_EQ(holvex::json::stringify(report.toJson()), expected);

    EXPECT_TRUE(std::regex_match(report.date(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)"))) << report.date();
    // The form of a random (version 4) UUID in lower case: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(report.uuid(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << report.uuid();
    // Identifiers belong to the single report, not to the process or the type.
    EXPECT_NE(report.uuid(), selfUpdateReport({}, "other").uuid());
}

TEST_F(ProblemReportTest, SelfUpdateFactsAreWrittenAsStringsOnlyWhenPresent)
{
    struct Case {
        const char* name;
        std::vector<Optional<std::string>> values;
        const char* data;
    };
    // An absent fact leaves its key out, while an empty text keeps it with "". The response code
    // 404 stays in quotes because it is held as text. The last case gives each position its own
    // value, so two swapped constructor arguments would show up under the wrong keys.
    const Case cases[] = {
        {"none", {}, R"({"problem_sub_type":"download_failed"})"},
        {"response code stays text", {{}, {}, {}, {}, {}, std::string("404")},
         R"({"problem_sub_type":"download_failed","response_code":"404"})"},
        {"empty but present", {{}, std::string("")}, R"({"destination_path":"","problem_sub_type":"download_failed"})"},
        {"all ten",
         {std::string("p"), std::string("d"), std::string("c"), std::string("n"), std::string("e"), std::string("500"),
          std::string("m"), std::string("f"), std::string("r"), std::string("/S")},
         R"({"component_name":"n","context":"c","cpp_error_message":"m","cpp_exception":"e","destination_path":"d",)"
         R"("failure_reason":"r","migrated_from":"f","problem_sub_type":"download_failed","problematic_path":"p",)"
         R"("process_arguments":"/S","response_code":"500"})"},
    };
    for (const Case& entry : cases) {
        EXPECT_EQ(dataText(selfUpdateReport(entry.values, "download_failed")), entry.data) << entry.name;
    }
}

TEST_F(ProblemReportTest, TypeAndSubtypeAreTrimmedAndValidated)
{
    // Blanks, tabs and line breaks are cut at both ends, and the trimmed subtype is also what
    // reaches the body.
    const TestReport trimmed("  client_crash \t", " \n late_start  ");
    EXPECT_EQ(trimmed.type(), "client_crash");
    EXPECT_EQ(trimmed.subtype(), "late_start");
    EXPECT_EQ(dataText(trimmed), R"({"answer":42,"problem_sub_type":"late_start"})");
    // A subtype that merely begins with the type is accepted; the two must be equal to be refused.
    EXPECT_NO_THROW(TestReport("client_crash", "client_crashes"));

    // Three blanks count as empty, so trimming comes before the check. The last pair differs in
    // case alone and is still refused, with the type quoted in the message.
    const std::pair<std::pair<const char*, const char*>, const char*> refused[] = {
        {{"", "subtype"}, "The type cannot be empty."},
        {{"type", "   "}, "The subtype cannot be empty."},
        {{"client_crash", "Client_CRASH"}, "The type and subtype cannot be the same, client_crash."},
    };
    for (const auto& [texts, message] : refused) {
        // Caught by hand because the message matters, not just the exception's type. Without the
        // failure line, a constructor that accepts the texts would pass unnoticed.
        try {
            TestReport report(texts.first, texts.second);
            ADD_FAILURE() << "no error for '" << texts.first << "', '" << texts.second << "'";
        } catch (const holvex::error_handling::TracedError& error) {
            EXPECT_EQ(error.message(), message);
        }
    }
    try {
        // The type is not passed in here: the class brings its own, and the padded subtype equals
        // it once trimmed.
        selfUpdateReport({}, " client_self_update_failed ");
        ADD_FAILURE() << "the self-update report accepted its own type as subtype";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "The type and subtype cannot be the same, client_self_update_failed.");
    }
}

TEST_F(ProblemReportTest, AFailureInTheReportsOwnDataGivesAnEmptyBodyAndAnErrorLine)
{
    // Must exist before toJson is called, since the error line is written during that call.
    testing_support::LogCapture capture;
    const TestReport report("client_crash", "late_start", true);

    // Nothing of the report survives the failure, not even its type, uuid or meta, and the
    // exception does not reach the caller.
    EXPECT_EQ(holvex::json::stringify(report.toJson()), "{}");
    EXPECT_TRUE(capture.contains("Failure while generating problem report data. no data today")) << capture.dump();
}

TEST_F(ProblemReportTest, TextFormsNameEveryFact)
{
    const TestReport report("client_crash", "late_start");

    EXPECT_EQ(holvex::problem_reports::toString(report.kind()), "'late_start' (type 'client_crash')");
    const std::string expected =
        "type (client_crash), unique identifier (" + report.uuid() + "), created at (" + report.date() +
        "), log files ('ORVlauncher.log', 'ORVupdater.log'), application type (ORVlauncher), component version "
        "(2.7.2.46), operating system (windows), OS version (" + report.osVersion() + "), OS build version (" +
        Poco::Environment::osVersion() + "), channel (beta), hostname (" + (hostName.hasValue() ? hostName.value() : "<NULL>") +
        ")), ethernet address (" + (ethernetAddress.hasValue() ? ethernetAddress.value() : "<NULL>") + "), environment (dev), subtype (late_start), should "
        "be sent (true)";
    EXPECT_EQ(holvex::problem_reports::toString(report), expected);
    // Formatting through fmt must give the same text as toString, so log lines and direct calls
    // agree.
    EXPECT_EQ(fmt::format("{}", report), expected);
}

} // namespace

namespace {

// Runs a separate process because the environment type is read once per process, so this one could
// not switch to production for a single test.
TEST(ProblemReportInProduction, MetaLeavesOutTheHostNameAndEthernetAddress)
{
    testing_support::TemporaryDirectory work;
    const logging_test::ProbeRun run = logging_test::runProbe(
        {"--dir", work.file("logs"), "--file", "probe.log", "--console", "0", "--report"}, work.path(),
        R"({"environmentType": "production"})");
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    // Asking rfind to search at position 0 alone makes it a prefix test. It has to hold before the
    // seven characters of "report " are cut off below, as substr throws on a shorter text.
    ASSERT_EQ(run.standardOutput.rfind("report ", 0), 0u) << run.standardOutput;

    Poco::JSON::Parser parser;
    const Poco::JSON::Object::Ptr body = parser.parse(run.standardOutput.substr(7)).extract<Poco::JSON::Object::Ptr>();
    const Poco::JSON::Object::Ptr meta = body->getObject("meta");
    std::vector<std::string> keys;
    meta->getNames(keys);
    // The complete list is compared, so a host name, an ethernet address or some other added key
    // would fail the test.
    EXPECT_EQ(keys, (std::vector<std::string>{"application_type", "component_version", "environment",
                                              "operating_system", "update_channel"}));
    EXPECT_EQ(meta->getValue<std::string>("environment"), "prod");
}

} // namespace
