// updater/service_client/ClientServiceInterface.h: exchanges with the privileged service.

#include "updater/service_client/ClientServiceInterface.h"
#include "oslayer/processes/CommandLine.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/processes/ServiceControl.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "oslayer/seeds/ServiceSeeds.h"
#include "testing/FileContents.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/TestCertificates.h"
#include "testing/ToolRunner.h"
#include "updater/protocol/MessageAuthentication.h"
#include "updater/protocol/SharedServiceKey.h"
#include "updater/service_client/ClientRequests.h"
#include "updater/service_client/ElevateableProcessLauncher.h"
#include "foundation/CmdlineOptions.h"
#include "updater/service_client/tests/FakeServiceFixture.h"
#include "updater/service_client/tests/ServiceClientTestSupport.h"

#include <Poco/Net/ServerSocket.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>
#include <set>

using namespace holvex;
using namespace holvex::service_message_interchange;
using holvex::process_launching::Pid;
using holvex::service_library::ServiceRunProcessResult;
using service_client_tests::makeRsaKeyPem;

namespace {

class ClientServiceInterfaceTest : public service_client_tests::FakeServiceTest {
protected:
    void SetUp() override
    {
        oslayer::seedCurrentProcessElevated(true);
        FakeServiceTest::SetUp();
    }
};

TEST_F(ClientServiceInterfaceTest, ServiceThatStartsButDoesNotListen)
{
    oslayer::seedService({"HolvexClientService", "HolvexClientService", "/bin/sleep 30",
                          oslayer::SERVICE_WIN32_OWN_PROCESS, oslayer::SERVICE_DEMAND_START, ""});
    ClientServiceInterface client(settings());
    Pid pid;
    EXPECT_EQ(client.runProcess("/bin/true", {{"\"/bin/true\""}}, "/", true, pid, false), ServiceRunProcessResult::Failure);
    EXPECT_EQ(log_.count("Starting service 'HolvexClientService' asynchronously."), 31u);
    EXPECT_EQ(log_.count("Exception during sending request to service: "), 30u);
    EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(30, std::chrono::milliseconds(1000)));
    EXPECT_TRUE(log_.contains("Sending data to service failed, aborting"));
    EXPECT_EQ(pid, Pid());
}

TEST_F(ClientServiceInterfaceTest, NoExchangeWhenTheServiceDoesNotStart)
{
    ClientServiceInterface client(settings());
    Pid pid;
    EXPECT_EQ(client.runProcess("/bin/true", {}, "/", true, pid, false), ServiceRunProcessResult::Failure);
    EXPECT_TRUE(log_.contains("Could not start HolvexClientService while requesting service to run external process"));
    EXPECT_FALSE(log_.contains("Exception during sending request to service"));
    EXPECT_FALSE(client.createDirectory("/tmp/x"));
    EXPECT_TRUE(log_.contains("Could not start HolvexClientService while requesting service to create directory /tmp/x"));
    std::vector<process_launching::ProcessInfo> infos;
    EXPECT_FALSE(client.queryProcessesInfo({Pid(1)}, infos));
    EXPECT_TRUE(log_.contains("Could not start 'HolvexClientService' while requesting service to query process information"));
    EXPECT_TRUE(sleeps_.empty());
}

TEST_F(ClientServiceInterfaceTest, UnauthorizedAnswersUseUpTheAttempts)
{
    installFake({"code 401 *29", "pid 42"});
    ClientServiceInterface client(settings());
    Pid pid;
    EXPECT_EQ(client.runProcess("/bin/true", {{"\"/bin/true\""}}, "/", true, pid, true), ServiceRunProcessResult::Success);
    EXPECT_EQ(pid, Pid(42));
    const auto lines = records();
    ASSERT_EQ(lines.size(), 30u);
    std::set<std::string> sequenceNumbers;
    for (const auto& line : lines) {
        EXPECT_EQ(line.rfind("1 ", 0), 0u) << line;
        const std::string oseq = line.substr(2, line.find(' ', 2) - 2);
        EXPECT_NE(oseq, "0");
        sequenceNumbers.insert(oseq);
    }
    EXPECT_EQ(sequenceNumbers.size(), 30u);
    EXPECT_EQ(sleeps_.size(), 29u);

    installFake({"code 401 *30"});
    EXPECT_EQ(client.runProcess("/bin/true", {}, "/", true, pid, true), ServiceRunProcessResult::Unauthorized);
}

TEST_F(ClientServiceInterfaceTest, BadlySignedSuccessIsNotSentAgain)
{
    installFake({"badhmac"});
    ClientServiceInterface client(settings());
    Pid pid;
    const std::string marker = folder_.file("started");
    EXPECT_EQ(client.runProcess("/bin/sh", {{"\"/bin/sh\""}, {"-c"}, {"echo x >> '" + marker + "'"}}, "/", true, pid,
                                false),
              ServiceRunProcessResult::Failure);
    EXPECT_TRUE(log_.contains("Failed verification in message 'LaunchElevatedResponse'.")) << log_.dump();
    EXPECT_EQ(records().size(), 1u);
    // The shell creates the file before it writes the line: wait for the line itself.
    EXPECT_TRUE(testing_support::waitUntil([&] { return !testing_support::readLines(marker).empty(); }))
        << "the started shell never wrote its line";
    EXPECT_EQ(testing_support::readLines(marker), std::vector<std::string>{"x"});
}

// The service has handled the launch when it answers, whatever the answer's kind: asking again
// would start the program a second time.
TEST_F(ClientServiceInterfaceTest, AReplyOfAnotherKindOrToAnotherRequestEndsALaunchWithoutASecondStart)
{
    for (const std::string behaviour : {"unknown", "otherrseq"}) {
        SCOPED_TRACE(behaviour);
        installFake({behaviour, "real"});
        log_.clear();
        sleeps_.clear();
        ClientServiceInterface client(settings());
        Pid pid;
        const std::string marker = folder_.file("started-" + behaviour);
        EXPECT_EQ(client.runProcess("/bin/sh", {{"\"/bin/sh\""}, {"-c"}, {"echo x >> '" + marker + "'"}}, "/", true,
                                    pid, false),
                  ServiceRunProcessResult::Failure);
        EXPECT_TRUE(log_.contains("Unexpected reply of type ")) << log_.dump();
        EXPECT_EQ(pid, Pid());
        EXPECT_TRUE(sleeps_.empty());
        const auto lines = records();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" ok " + behaviour), std::string::npos) << lines[0];
        EXPECT_TRUE(testing_support::waitUntil([&] { return !testing_support::readLines(marker).empty(); }))
            << "the started shell never wrote its line";
        EXPECT_EQ(testing_support::readLines(marker), std::vector<std::string>{"x"});
        std::filesystem::remove(recordFile());
    }
}

TEST_F(ClientServiceInterfaceTest, AReplyThatStallsPastTheReadTimeOutIsStillTaken)
{
    // Three bytes at once, the rest 1.3 seconds later: the one-second read times out once and the
    // next read on the same connection completes the reply.
    installFake({"stall 1300"});
    ClientServiceInterface client(settings());
    Pid pid;
    const std::string marker = folder_.file("started");
    EXPECT_EQ(client.runProcess("/bin/sh", {{"\"/bin/sh\""}, {"-c"}, {"echo x >> '" + marker + "'"}}, "/", true, pid,
                                false),
              ServiceRunProcessResult::Success)
        << log_.dump();
    EXPECT_NE(pid, Pid());
    EXPECT_EQ(records().size(), 1u);
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_TRUE(testing_support::waitUntil([&] { return !testing_support::readLines(marker).empty(); }))
        << "the started shell never wrote its line";
    EXPECT_EQ(testing_support::readLines(marker), std::vector<std::string>{"x"});
}

TEST_F(ClientServiceInterfaceTest, RealModeRunsWaitsForAndEndsProcesses)
{
    installFake({"split", "unknown", "close"});
    ClientServiceInterface client(settings());
    Pid pid;
    // The reply arrives a byte at a time.
    ASSERT_EQ(client.runProcess("/bin/sh", {{"\"/bin/sh\""}, {"-c"}, {"exit 7"}}, "/", true, pid, false),
              ServiceRunProcessResult::Success);
    EXPECT_NE(pid, Pid());
    // A reply of another type costs an attempt, a closed connection another one.
    const auto exitCode = client.waitForExit(pid);
    ASSERT_TRUE(static_cast<bool>(exitCode)) << log_.dump();
    EXPECT_EQ(*exitCode, 7);
    EXPECT_TRUE(log_.contains("Unexpected reply of type 999"));
    EXPECT_TRUE(log_.contains("Unrecoverable error for request"));
    const auto lines = records();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_NE(lines[0].find("arguments=\"/bin/sh\" -c \"exit 7\" "), std::string::npos) << lines[0];

    ASSERT_EQ(client.runProcess("/bin/sleep", {{"/bin/sleep"}, {"30"}}, "/", true, pid, false),
              ServiceRunProcessResult::Success);
    std::vector<process_launching::ProcessInfo> infos;
    ASSERT_TRUE(client.queryProcessesInfo({pid}, infos));
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].executablePath, "/bin/sleep");
    EXPECT_EQ(infos[0].arguments, "30");
    EXPECT_TRUE(client.killProcess(pid));
    const auto killed = client.waitForExit(pid);
    ASSERT_TRUE(static_cast<bool>(killed));
    EXPECT_EQ(*killed, 1);

    EXPECT_TRUE(client.createDirectory(folder_.file("made/here")));
    EXPECT_TRUE(std::filesystem::is_directory(folder_.file("made/here")));
    EXPECT_TRUE(client.updateVersionInRegistry());
    EXPECT_TRUE(log_.contains("Sending data for the update version in registry request to client service succeeded."));
}

TEST_F(ClientServiceInterfaceTest, RequestsSignedWithAnotherKeyAreRefused)
{
    installFake({});
    ClientServiceSettings wrongKey = settings();
    const std::string otherPem = makeRsaKeyPem();
    wrongKey.keySource = [otherPem] {
        return fundamentals::Optional<security::RsaKey>(security::RsaKey(std::string(otherPem), security::RsaKeyType::Private));
    };
    ClientServiceInterface client(wrongKey);
    EXPECT_FALSE(client.writeVulkanRegistryKeys());
    const auto lines = records();
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_NE(lines[0].find("19 "), std::string::npos);
    EXPECT_NE(lines[0].find(" bad "), std::string::npos) << lines[0];
    EXPECT_TRUE(log_.contains("Sending data for the write vulkan registry keys request to client service failed."));
}

TEST_F(ClientServiceInterfaceTest, CodeRulesOfTheOtherOperations)
{
    installFake({"code 500 *2", "real", "code 503", "code 401", "real", "close"});
    ClientServiceInterface client(settings());
    // An error answer is no empty success.
    std::vector<process_launching::ProcessInfo> infos;
    // Two 500s, then real.
    EXPECT_TRUE(client.createDirectory(folder_.file("dir")));
    EXPECT_EQ(log_.count("Directory creation by service failed - response code 500"), 2u);
    // Any answer counts for fixing privileges.
    EXPECT_TRUE(client.fixDirectoryPrivileges("/x"));
    EXPECT_EQ(records().back().find("3 "), 0u);
    // A 401 costs one attempt; then real.
    EXPECT_TRUE(client.queryProcessesInfo({Pid(static_cast<std::uint32_t>(::getpid()))}, infos));
    EXPECT_EQ(log_.count("Received data for query process information."), 2u);
    // A single attempt: a closed connection ends it.
    EXPECT_FALSE(client.setUpHolvexFilesAndDirectories());
    EXPECT_TRUE(log_.contains("Sending data to service failed, aborting"));
    EXPECT_EQ(records().back(), "- - - close");
    EXPECT_EQ(client.moveAndVerifyGlobalDependency(folder_.file("nothing"), folder_.file("else"), "sig"),
              MoveAndVerifyResult::MoveFailure);
    EXPECT_TRUE(client.removeCompatibilityFlags().empty());
    EXPECT_TRUE(client.deleteService("Other"));
}

TEST_F(ClientServiceInterfaceTest, TheMinuteAndTwoMinuteReadsWaitTheInjectedTimeOuts)
{
    installFake({"silent", "silent"});
    ClientServiceSettings shortened = settings();
    std::vector<std::chrono::seconds> asked;
    // Each second of an operation's time-out becomes a millisecond.
    shortened.receiveTimeout = [&asked](std::chrono::seconds operationTimeout) {
        asked.push_back(operationTimeout);
        return std::chrono::milliseconds(operationTimeout.count());
    };
    ClientServiceInterface client(shortened);

    // Every read of a service that never answers times out on the same connection and costs one of
    // the ten attempts; the tenth ends the exchange without a delay.
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(static_cast<bool>(client.waitForExit(Pid(4242))));
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(asked, std::vector<std::chrono::seconds>{std::chrono::seconds(60)});
    EXPECT_GE(elapsed, std::chrono::milliseconds(600));
    // The real time-outs would take ten minutes here and two below; a loaded machine may take
    // several seconds over the shortened ones.
    EXPECT_LT(elapsed, std::chrono::seconds(60));
    EXPECT_EQ(log_.count("Timeout occurred during GenericQuvPbReader::readWholePacket"), 10u);
    EXPECT_EQ(log_.count("Request sent [Sequence Number: "), 1u);
    EXPECT_TRUE(log_.contains("] failed!"));
    EXPECT_TRUE(sleeps_.empty());
    auto lines = records();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("21 ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" ok silent"), std::string::npos) << lines[0];

    // One connection, one request and one read of the two minutes, shortened.
    started = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.setUpHolvexFilesAndDirectories());
    elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(asked, (std::vector<std::chrono::seconds>{std::chrono::seconds(60), std::chrono::seconds(120)}));
    EXPECT_GE(elapsed, std::chrono::milliseconds(120));
    EXPECT_LT(elapsed, std::chrono::seconds(60));
    EXPECT_EQ(log_.count("Timeout occurred during GenericQuvPbReader::readWholePacket"), 11u);
    EXPECT_EQ(log_.count("Request sent [Sequence Number: "), 2u);
    EXPECT_TRUE(sleeps_.empty());
    lines = records();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("23 ", 0), 0u) << lines[1];
}

TEST(JoinProcessArguments, EachValueStaysOneWord)
{
    using process_launching::ProcessArguments;
    const std::vector<std::pair<ProcessArguments, std::string>> cases = {
        {{{"a"}, {"b"}}, "a b "},
        {{}, ""},
        {{{"\"/opt/my app/x.exe\""}, {"/opt=\"v w\""}}, "\"/opt/my app/x.exe\" \"/opt=\\\"v w\\\"\" "},
        {{{"/bin/x"}, {"two words"}}, "/bin/x \"two words\" "},
        {{{"/bin/x"}, {"a\" & calc"}}, "/bin/x \"a\\\" & calc\" "},
        {{{"/bin/x"}, {"\"open"}}, "/bin/x \"\\\"open\" "},
        {{{"/bin/x"}, {"trail\\"}}, "/bin/x trail\\ "},
        {{{"/bin/x"}, {"\"quoted\\\""}}, "/bin/x \"\\\"quoted\\\\\\\"\" "},
    };
    for (const auto& [arguments, expected] : cases) {
        EXPECT_EQ(joinProcessArguments(arguments), expected);
    }
    EXPECT_EQ(joinProcessArguments({{"/bin/prog"}, {"a "}, {"next"}}), "/bin/prog \"a \" next ");
}

// Values come back from the command line unchanged, blanks, tabs, backslashes and quotes included.
TEST(JoinProcessArguments, ValuesSplitBackUnchanged)
{
    using process_launching::ProcessArguments;
    const auto roundTrip = [](const std::vector<std::string>& values) {
        ProcessArguments arguments{{"/bin/prog"}};
        for (const auto& value : values) {
            arguments.push_back({value});
        }
        const auto words = oslayer::commandLineToArgv(joinProcessArguments(arguments));
        std::vector<std::string> expected{"/bin/prog"};
        expected.insert(expected.end(), values.begin(), values.end());
        EXPECT_TRUE(words.has_value());
        if (words) {
            EXPECT_EQ(*words, expected) << joinProcessArguments(arguments);
        }
        return words && *words == expected;
    };
    for (const std::string value : {"a ", " a", "a\t", "C:\\dir\\ ", " ", "\t", "a b", "\\ ", " \\"}) {
        roundTrip({value, "next"});
    }
    std::mt19937 random(45);
    const std::string alphabet = "ab \t\\\"";
    for (int list = 0; list < 5000; ++list) {
        std::vector<std::string> values(random() % 4 + 1);
        for (auto& value : values) {
            value.resize(random() % 5 + 1);
            for (char& c : value) {
                c = alphabet[random() % alphabet.size()];
            }
        }
        if (!roundTrip(values)) {
            break; // one failing list is enough to read
        }
    }
}

// The elevated and de-elevated runs get their command line from these texts: an updater option's
// value (an install folder, a version read from a file) reaches the started updater whole, whatever
// quotes, backslashes, slashes or dashes it holds, and adds no option of its own.
TEST(JoinProcessArguments, UpdaterOptionValuesReachTheStartedRunWhole)
{
    const std::vector<std::string> values = {
        "/home/ann/\"my games\"/launcher", // paired quotes around a blank
        "/home/ann/x\"y\"",                // paired quotes without a blank
        "/home/ann/a\\\"b",                // a backslash before a quote
        "C:\\Games\\\"new\"\\",            // quotes and a trailing backslash
        "\"/opt/game\"",                   // a whole value in quotes
        "/opt/Łódź \"gra\" /silent",       // non-ASCII text and an option's name inside
        "-x=\"y\"",
        "/opt/plain",
        "C:\\dir with blanks\\",
    };
    for (const auto& value : values) {
        commandline::CmdlineOptions options({});
        options.setClientUpdatePath(value).setPreviousClientVersion("1.0\"2\"");
        const std::string line = operating_system::joinCommandLine(
            operating_system::withQuotedCommand("/opt/up dater", process_launching::toProcessArguments(options)));
        const auto words = oslayer::commandLineToArgv(line);
        ASSERT_TRUE(words.has_value()) << line;
        const commandline::CmdlineOptions parsed(*words);
        EXPECT_EQ(parsed.clientUpdatePath().valueOrDefault(), value) << line;
        EXPECT_EQ(parsed.previousClientVersion(), "1.0\"2\"") << line;
        EXPECT_EQ(parsed.givenOptions(), options.givenOptions()) << line;
        EXPECT_EQ(parsed.unprocessedArguments(), std::vector<std::string>{"/opt/up dater"}) << line;
        EXPECT_EQ(parsed.parseErrors(), "") << line;
    }

    // A program folder holding double quotes and blanks adds no option ahead of the run's own.
    commandline::CmdlineOptions options({});
    options.setUpdateStrategy("Move");
    const std::string line = operating_system::joinCommandLine(operating_system::withQuotedCommand(
        "/home/ann/a\" /updateStrategy=Rollback \"/x/up", process_launching::toProcessArguments(options)));
    const auto words = oslayer::commandLineToArgv(line);
    ASSERT_TRUE(words.has_value()) << line;
    EXPECT_EQ(*words, (std::vector<std::string>{"/home/ann/a /updateStrategy=Rollback /x/up", "/updateStrategy=Move"}));
}

} // namespace
