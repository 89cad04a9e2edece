// diagnostics/DriverDetectionReport.h: the graphics drivers found per vendor and the report of a bad one.

#include "foundation/json/Json.h"
#include "foundation/windows/SystemEnvironment.h"
#include "testing/ManualClock.h"
#include "diagnostics/DriverDetectionReport.h"
#include "diagnostics/ProblemReportSender.h"
#include "oslayer/system/GeoLocation.h"
#include "testing/HttpsTestServer.h"
#include "testing/Polling.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"
#include "testing/LogCapture.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <sstream>

using namespace holvex::system_environment;
using holvex::fundamentals::Version;
using holvex::operating_system::WindowsRegistry;
using holvex::problem_reports::ProblemReportSender;
using testing_support::linesAt;

namespace {

// The registry key under which the tests seed their adapters, held as std::string so that it can
// be joined with literals and subkey names.
const std::string classKey = displayAdapterClassKey;

// Gives the import text of one adapter subkey. The text ends with a line break, so that several
// adapters can be joined and the next "[key]" header starts on its own line; `extra` therefore has
// to consist of whole lines that end in "\n". The values are inserted unescaped.
std::string adapter(const std::string& subKey, const std::string& name, const std::string& driverVersion,
                    const std::string& extra = {})
{
    return "[" + classKey + "\\" + subKey + "]\n\"DriverDesc\"=sz:\"" + name + "\"\n\"DriverVersion\"=sz:\""
        + driverVersion + "\"\n" + extra;
}

/// A report as the event service received it.
struct ReceivedReport {
    // The type comes from the top level of the body, while the subtype is "problem_sub_type"
    // inside its "data" object.
    std::string type;
    std::string subtype;
    /// "gpu_vendor" and "cpp_error_message" of its data; empty when absent.
    std::string gpuVendor;
    std::string message;
    /// The compact text of its "data" object.
    std::string data;
};

/// Failed detections go through the process-wide problem-report sender to a loopback event service.
class SystemEnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty 204 answers each request, so a test has to set up no response of its own.
        server.setDefaultResponse({204, "", {}, "", {}});
        holvex::problem_reports::ProblemReportSenderConfiguration configuration;
        configuration.sessionFactory = holvex::problem_reports::makeSessionFactory(
            server.host() + ":" + std::to_string(server.port()), server.trustStorePath(), std::chrono::seconds(5));
        configuration.updateChannel = "live";
        configuration.applicationType = "ORVlauncher";
        configuration.componentVersion = Version(2, 7, 2, 46);
        // This id becomes part of the request path: takeReports() expects
        // "/clients/client-1/events".
        configuration.clientId = "client-1";
        // The sender gets the manual clock, so its minimum interval passes when takeReports()
        // advances the clock and no test has to sleep for it.
        ProblemReportSender::initialise(configuration, true, clock);
        installDriverDetectionReports();
    }
    // Runs before the fixture's members are destroyed, so the sender is shut down while the server
    // and the clock it was given still exist.
    void TearDown() override { ProblemReportSender::shutdown(); }

    // Imports registry text through the registry tool. A failed ASSERT here leaves only this
    // helper: the test is marked as failed but still runs on.
    void seed(const std::string& text)
    {
        const auto result = testing_support::runTool({"registry", "import", "-"}, text);
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }

    /// The reports that reached the event service since the last call, in the order sent. Then moves
    /// the clock past the sender's interval, so that the next failure of the same kind is sent too.
    std::vector<ReceivedReport> takeReports()
    {
        const std::shared_ptr<ProblemReportSender> sender = ProblemReportSender::instance();
        // Reports are delivered apart from the call that raises them, so the server's list is read
        // only once nothing is pending. EXPECT is used because ASSERT cannot return from a
        // function with a result.
        EXPECT_TRUE(testing_support::waitUntil([&] { return sender->pendingReportCount() == 0; }))
            << sender->pendingReportCount() << " reports are still pending";
        std::vector<ReceivedReport> received;
        const std::vector<testing_support::RecordedRequest> requests = server.requests();
        // The server's list holds each request since the start of the test, so reading resumes
        // after those handed out before: with one request taken, the next call starts at index 1.
        for (std::size_t index = taken; index < requests.size(); ++index) {
            EXPECT_EQ(requests[index].uri, "/clients/client-1/events");
            Poco::JSON::Parser parser;
            const auto body = parser.parse(requests[index].body).extract<Poco::JSON::Object::Ptr>();
            const auto data = body->getObject("data");
            // The order follows the fields of ReceivedReport. A missing "type" or
            // "problem_sub_type" throws and fails the test, whereas the vendor and the message may
            // be absent and are then empty.
            received.push_back({body->getValue<std::string>("type"), data->getValue<std::string>("problem_sub_type"),
                                data->optValue<std::string>("gpu_vendor", ""),
                                data->optValue<std::string>("cpp_error_message", ""),
                                holvex::json::stringify(*data)});
        }
        // Counted from the copy that was just read, not from the server again, so a request
        // arriving in between is left for the next call.
        taken = requests.size();
        clock.advance(ProblemReportSender::minimumInterval);
        return received;
    }

    // GoogleTest builds a new fixture for each test, so the machine root, the server's requests,
    // the clock and the count below start afresh.
    testing_support::TemporaryMachineRoot root;
    testing_support::HttpsTestServer server;
    testing_support::ManualClock clock;
    // How many of the server's requests takeReports() has already returned.
    std::size_t taken = 0;
};

TEST_F(SystemEnvironmentTest, TheHighestVersionPerVendorWinsAndABadAmdVersionIsReported)
{
    // The expected versions come from the last digit of the third part followed by the fourth
    // part: 15 and 1694 give 51694, thus 516.94, and 15 and 3623 give 53623, thus 536.23.
    const std::string nvidiaOld = "31.0.15.1694";
    const std::string nvidiaNew = "31.0.15.3623";
    // Both orders are run, so that taking simply the first or the last adapter found would fail
    // one of the passes.
    for (const auto& [first, second] : {std::pair{nvidiaOld, nvidiaNew}, std::pair{nvidiaNew, nvidiaOld}}) {
        // A root for each pass keeps the entries of the first pass out of the second.
        testing_support::TemporaryMachineRoot machine;
        seed(adapter("0000", "NVIDIA GeForce RTX 3080", first) + adapter("0001", "NVIDIA Quadro P400", second)
             + adapter("0002", "AMD Radeon RX 6800", "31.0.21001.45002", "\"RadeonSoftwareVersion\"=sz:\"Adrenalin\"\n")
             + "[" + classKey + "\\Properties]\n");
        testing_support::LogCapture capture;
        WindowsRegistry registry(QString::fromStdString(classKey));

        const DriverVersions versions = gpuDriverVersions(registry, defaultDriverVersionReaders());

        ASSERT_EQ(versions.size(), 2u) << "Nvidia and Amd only";
        // Checked with ASSERT because the next line dereferences the version.
        ASSERT_TRUE(versions.at(GpuVendors::Nvidia).hasValue());
        EXPECT_EQ(versions.at(GpuVendors::Nvidia)->toString(), "536.23.0.0");
        EXPECT_FALSE(versions.at(GpuVendors::Amd).hasValue());
        const std::vector<ReceivedReport> reports = takeReports();
        // The second pass raises the same failure again and still expects one report, which works
        // because takeReports() moved the clock past the interval after the first.
        ASSERT_EQ(reports.size(), 1u) << capture.dump();
        EXPECT_EQ(reports[0].type, "client_driver_detection_failed");
        EXPECT_EQ(reports[0].subtype, "driver_detection_failed");
        EXPECT_EQ(reports[0].gpuVendor, "Amd");
        const std::string message = reports[0].message;
        // rfind with position 0 matches only at the start, so this is a prefix check; the text
        // after the prefix is the parser's own and is not fixed here.
        EXPECT_EQ(message.rfind("Failed to get driver version for 'AMD Radeon RX 6800':", 0), 0u) << message;
        EXPECT_NE(message, "Failed to get driver version for 'AMD Radeon RX 6800':") << "the parser's reason follows";
        EXPECT_EQ(message.find(": ", message.find("6800")), std::string::npos) << "no blank after the colon";
        EXPECT_EQ(linesAt(capture, Poco::Message::PRIO_ERROR), std::vector<std::string>{message});
        const auto debug = linesAt(capture, Poco::Message::PRIO_DEBUG);
        EXPECT_NE(std::find(debug.begin(), debug.end(), "SubKey 'Properties' doesn't contain valid GPU info."),
                  debug.end());
        EXPECT_NE(std::find(debug.begin(), debug.end(), "Detected GPU 'NVIDIA Quadro P400'."), debug.end());
        // The lower version is logged as well: every adapter's version is detected before the
        // highest one is kept.
        EXPECT_NE(std::find(debug.begin(), debug.end(), "Detected 'Nvidia' driver version '516.94.0.0'."), debug.end());
        // "0000" is a child of the class key only, so a group left open would make this lookup
        // fail.
        EXPECT_TRUE(registry.childGroups().contains("0000")) << "every group was ended again";
    }
}

TEST_F(SystemEnvironmentTest, SubkeysWithoutADriverVersionAreSkippedWithoutAskingTheReaders)
{
    // "Properties" has a description but no driver version, and "0000" has neither value.
    seed("[" + classKey + "\\Properties]\n\"DriverDesc\"=sz:\"NVIDIA\"\n[" + classKey + "\\0000]\n");
    int calls = 0;
    // The reader would return 1.0 if it were asked, so the empty result below confirms what the
    // call count says.
    const DriverVersionReaders counting{{GpuVendors::Intel, [&calls](const auto&) {
                                             ++calls;
                                             return DriverVersion(Version(1, 0));
                                         }}};
    WindowsRegistry registry(QString::fromStdString(classKey));
    const DriverVersions versions = gpuDriverVersions(registry, counting);
    EXPECT_EQ(calls, 0);
    // A vendor with a reader keeps its entry in the result even when no adapter was found for it.
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_FALSE(versions.at(GpuVendors::Intel).hasValue());

    // Opened one level deeper, at a key without subkeys: there is nothing to go through, yet both
    // default vendors are listed without a value.
    WindowsRegistry empty(QString::fromStdString(classKey + "\\0000"));
    const DriverVersions none = gpuDriverVersions(empty, defaultDriverVersionReaders());
    EXPECT_EQ(none.size(), 2u);
    EXPECT_FALSE(none.at(GpuVendors::Nvidia).hasValue());
    EXPECT_FALSE(none.at(GpuVendors::Amd).hasValue());
}

TEST_F(SystemEnvironmentTest, AnIntelAdapterAndALowerCaseGeForceName)
{
    // The Intel adapter suits neither default reader, which is no failure and sends no report. The
    // second name lacks "NVIDIA" and is recognised by its lower-case "geforce" text.
    seed(adapter("0000", "Intel(R) UHD Graphics 630", "31.0.101.2111")
         + adapter("0001", "geforce gtx 1060", "31.0.15.3623"));
    testing_support::LogCapture capture;
    WindowsRegistry registry(QString::fromStdString(classKey));
    const DriverVersions versions = gpuDriverVersions(registry, defaultDriverVersionReaders());
    EXPECT_EQ(versions.at(GpuVendors::Nvidia)->toString(), "536.23.0.0");
    EXPECT_FALSE(versions.at(GpuVendors::Amd).hasValue());
    EXPECT_TRUE(takeReports().empty());
    const auto trace = linesAt(capture, Poco::Message::PRIO_TRACE);
    EXPECT_NE(std::find(trace.begin(), trace.end(), "Not an NVIDIA GPU."), trace.end());
    EXPECT_NE(std::find(trace.begin(), trace.end(), "SubKey '0000' doesn't contain 'Nvidia' GPU info."), trace.end());
    EXPECT_NE(std::find(trace.begin(), trace.end(), "SubKey '0000' doesn't contain 'Amd' GPU info."), trace.end());
}

TEST_F(SystemEnvironmentTest, NvidiaVersionTexts)
{
    const struct {
        std::string text;
        std::string version; // empty: reported
        std::string report;  // the report's message when it is fixed
    } cases[] = {
        {"31.0.15.3623", "536.23.0.0", ""},
        {"31.0.15.1694", "516.94.0.0", ""},
        {"27.21.14.5671", "456.71.0.0", ""},
        {"1.2.3", "", "Unexpected NVIDIA driver version format: '1.2.3'"},
        {"315694", "", "Unexpected NVIDIA driver version format: '315694'"},
        {"31.0.15.36x3", "", ""},
    };
    for (const auto& c : cases) {
        testing_support::LogCapture capture;
        const DriverVersion version = parseNvidiaDriverVersion(c.text);
        // Called for accepted texts as well: it proves that nothing was sent, and it advances the
        // clock so that successive rejections each get their own report.
        const std::vector<ReceivedReport> reports = takeReports();
        if (!c.version.empty()) {
            ASSERT_TRUE(version.hasValue()) << c.text;
            EXPECT_EQ(version->toString(), c.version);
            EXPECT_TRUE(reports.empty()) << c.text;
            continue;
        }
        EXPECT_FALSE(version.hasValue()) << c.text;
        ASSERT_EQ(reports.size(), 1u) << c.text;
        EXPECT_EQ(reports[0].gpuVendor, "Nvidia");
        if (!c.report.empty()) {
            EXPECT_EQ(reports[0].message, c.report);
        }
        // The logged error and the reported message must be the same text, also where the case
        // leaves the wording open.
        EXPECT_EQ(linesAt(capture, Poco::Message::PRIO_ERROR), std::vector<std::string>{reports[0].message});
    }
}

// Without an initialised sender (before the program's start-up set it, or after its shutdown) a
// failure is still logged, and detection goes on.
TEST_F(SystemEnvironmentTest, WithoutASenderTheFailureIsOnlyLogged)
{
    // TearDown() shuts the sender down once more, so a repeated shutdown has to be harmless.
    ProblemReportSender::shutdown();
    testing_support::LogCapture capture;

    EXPECT_FALSE(parseNvidiaDriverVersion("1.2.3").hasValue());

    EXPECT_EQ(linesAt(capture, Poco::Message::PRIO_ERROR),
              std::vector<std::string>{"Unexpected NVIDIA driver version format: '1.2.3'"});
    // The server is asked directly, since takeReports() works through the sender instance that was
    // shut down above.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(SystemEnvironmentTest, ReaderFailuresAreReportedForTheirVendor)
{
    // Three incomplete adapters: the first has no driver version, the second has a number where
    // the Radeon version is text elsewhere, and the third has a version but no description.
    seed("[" + classKey + "\\0000]\n\"DriverDesc\"=sz:\"NVIDIA T4\"\n"
         "[" + classKey + "\\0001]\n\"DriverDesc\"=sz:\"AMD Radeon\"\n\"RadeonSoftwareVersion\"=dword:5\n"
         "[" + classKey + "\\0002]\n\"DriverVersion\"=sz:\"1\"\n");
    WindowsRegistry registry(QString::fromStdString(classKey));

    // The reader works on the registry's current group, so the subkey is entered first and left
    // again before the next one.
    registry.beginGroup("0000");
    EXPECT_FALSE(nvidiaDriverVersion(registry).hasValue());
    registry.endGroup();
    const std::vector<ReceivedReport> nvidia = takeReports();
    ASSERT_EQ(nvidia.size(), 1u);
    // The whole data object is compared as text, so an added field or another key order fails
    // here.
    EXPECT_EQ(nvidia[0].data, R"({"cpp_error_message":"Failed to get driver version for 'NVIDIA T4'.",)"
                              R"("gpu_vendor":"Nvidia","problem_sub_type":"driver_detection_failed"})");

    registry.beginGroup("0002");
    EXPECT_FALSE(gpuModel(registry).hasValue());
    registry.endGroup();
    // An exception from a reader must not leave gpuDriverVersions(): it becomes a report that
    // names the vendor and carries the exception's text.
    const DriverVersionReaders throwing{
        {GpuVendors::Amd, [](const auto&) -> DriverVersion { throw std::runtime_error("boom"); }}};
    gpuDriverVersions(registry, throwing);

    const std::vector<ReceivedReport> amd = takeReports();
    // This covers everything since the previous takeReports(), including the failed gpuModel()
    // call; the one report is the reader's.
    ASSERT_EQ(amd.size(), 1u);
    EXPECT_EQ(amd[0].data, R"({"cpp_error_message":"Failed to retrieve 'Amd' driver version: boom",)"
                           R"("gpu_vendor":"Amd","problem_sub_type":"driver_detection_failed"})");
}

TEST(GpuVendorsTest, NamesAndTheirErrors)
{
    EXPECT_EQ(fmt::format("{} {} {}", GpuVendors::Nvidia, GpuVendors::Amd, GpuVendors::Intel), "Nvidia Amd Intel");
    std::ostringstream stream;
    stream << GpuVendors::Amd;
    EXPECT_EQ(stream.str(), "Amd");
    try {
        // 7 stands for no vendor, so the conversion has to throw, and its message names both the
        // type and the number.
        toString(static_cast<GpuVendors>(7));
        FAIL() << "no exception";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Unrecognised conversion of the strong enumeration type GpuVendors(7) to its weak type mapping.");
    }
}

TEST_F(SystemEnvironmentTest, TheUserCountryIsTheNationsThreeLetterCode)
{
    {
        // The capture is limited to this block, so it ends before the country is set. With no
        // country set, the lookup gives no value and logs its error code at debug level only.
        testing_support::LogCapture capture;
        EXPECT_FALSE(userCountryCode().hasValue());
        EXPECT_EQ(linesAt(capture, Poco::Message::PRIO_DEBUG),
                  std::vector<std::string>{"Failed to get location information, error code '87'."});
    }
    ASSERT_EQ(testing_support::runTool({"geo", "set", "DE"}).exitCode, 0);
    // The two-letter "DE" is returned as "DEU". The earlier failure is not remembered: the second
    // call reads the country anew.
    EXPECT_EQ(userCountryCode(), std::string("DEU"));
}

} // namespace
