// Parsing and applying remote configuration documents, interval lengths, the resolution order of
// endpoint hosts and single integers of the local config.json. These run in-process on a machine
// without environment.json: production, no file overrides.

#include "foundation/json/Json.h"
#include "logging/LogTemplate.h"
#include "environment/ConfigurationProvider.h"
#include "environment/tests/EnvironmentTestSupport.h"

#include <atomic>
#include <chrono>
#include <ostream>
#include <stdexcept>
#include <thread>

namespace {

using holvex::configuration::BuiltInHosts;
using holvex::configuration::ConfigurationProvider;
using holvex::configuration::readIntFromConfigFile;
using holvex::fundamentals::Optional;
using holvex::json::JsonError;
using holvex::preferences::Intervals;
using environment_test::linesMatch;
using environment_test::logLines;
using environment_test::MachineFixture;
using namespace std::chrono_literals;

Optional<Poco::JSON::Object> document(const std::string& text)
{
    auto parsed = holvex::json::parseObject(text);
    if (!parsed) {
        throw std::invalid_argument("fixture is no JSON object: " + text);
    }
    return parsed;
}

/// Enables the remote configuration's log channels while it lives.
class ConfigurationChannels {
public:
    ConfigurationChannels() : saved_(holvex::logging::loggingState().channels)
    {
        holvex::logging::loggingState().channels = {{6, "ConfigurationFile"}, {6, "Endpoints"}, {6, "Intervals"}};
    }
    ~ConfigurationChannels() { holvex::logging::loggingState().channels = saved_; }

private:
    std::vector<holvex::logging::LogChannel> saved_;
};

const std::vector<std::string> missingSectionLines{
    "log ConfigurationFile information: The remote configuration does not have end-point values.",
    "log ConfigurationFile information: The remote configuration does not have interval values.",
    "log ConfigurationFile information: The remote configuration does not have cloud synchronization values.",
    "log ConfigurationFile information: The remote configuration does not have downloadParallelization, using "
    "default instead.",
    "log ConfigurationFile information: The remote configuration does not have 'downloadRecieveTimeout', using "
    "default instead.",
    "log ConfigurationFile information: The remote configuration does not have 'updateGamePiecesCacheDelay', using "
    "default instead.",
    "log ConfigurationFile information: The remote configuration does not have 'updateGamePiecesCacheInterval', "
    "using default instead.",
    "log ConfigurationFile information: The remote configuration does not have 'periodicGameTimesSyncDelay', using "
    "default instead.",
    "log ConfigurationFile information: The remote configuration does not have 'periodicGameTimesSyncInterval', "
    "using default instead.",
    "log ConfigurationFile information: The remote configuration does not have 'checkPluginUpdateDelay', using "
    "default instead.",
    "log ConfigurationFile information: The remote configuration does not have 'checkPluginUpdateInterval', using "
    "default instead.",
    "log ConfigurationFile information: The remote configuration does not have navigation_blacklist.",
    "log ConfigurationFile information: The remote configuration does not have 'externalPlatformsSyncInterval', "
    "using default instead.",
    "log ConfigurationFile information: The remote configuration does not have presence configuration section.",
    "log ConfigurationFile information: The configuration file does not have remoteConfigSyncInterval, using "
    "default instead.",
};

void expectEmpty(const ConfigurationProvider& value)
{
    EXPECT_FALSE(value.downloadParallelization);
    EXPECT_FALSE(value.downloadReceiveTimeout);
    EXPECT_FALSE(value.downloadOrderRandomization);
    EXPECT_FALSE(value.updateGamePiecesCacheDelay);
    EXPECT_FALSE(value.updateGamePiecesCacheInterval);
    EXPECT_FALSE(value.periodicGameTimesSyncDelay);
    EXPECT_FALSE(value.periodicGameTimesSyncInterval);
    EXPECT_FALSE(value.checkPluginUpdateDelay);
    EXPECT_FALSE(value.checkPluginUpdateInterval);
    EXPECT_FALSE(value.externalPlatformsSyncInterval);
    EXPECT_FALSE(value.remoteConfigSyncInterval);
    EXPECT_TRUE(value.endPoints.empty());
    EXPECT_TRUE(value.intervals.empty());
    EXPECT_TRUE(value.cloudSyncControl.empty());
    EXPECT_TRUE(value.navigationBlacklists.empty());
    EXPECT_TRUE(value.presenceIntervals.empty());
}

TEST(RemoteConfigurationParse, NoDocumentGivesDefaultsWithOverridesEnabled)
{
    testing_support::LogCapture capture;
    const ConfigurationChannels channels;
    const auto value = ConfigurationProvider::parseRemoteConfiguration({});
    expectEmpty(value);
    EXPECT_TRUE(value.endpointOverridesEnabled);
    EXPECT_TRUE(logLines(capture).empty()) << capture.dump();

    EXPECT_FALSE(ConfigurationProvider().endpointOverridesEnabled);
}

TEST(RemoteConfigurationParse, EmptyDocumentLogsEveryMissingSectionOnListedChannelsOnly)
{
    testing_support::LogCapture capture;
    {
        const ConfigurationChannels channels;
        const auto value = ConfigurationProvider::parseRemoteConfiguration(document("{}"));
        expectEmpty(value);
        EXPECT_TRUE(value.endpointOverridesEnabled);
        EXPECT_TRUE(linesMatch(logLines(capture), missingSectionLines));
    }
    capture.clear();
    static_cast<void>(ConfigurationProvider::parseRemoteConfiguration(document("{}")));
    EXPECT_TRUE(logLines(capture).empty()) << capture.dump();
}

TEST(RemoteConfigurationParse, FullDocumentFillsEveryField)
{
    testing_support::LogCapture capture;
    const ConfigurationChannels channels;
    const auto value = ConfigurationProvider::parseRemoteConfiguration(document(R"({
        "end_points": {"auth": "auth.remote.example:8443", "users": "users.remote.example"},
        "intervals": {"quick": 2, "eternity": 20000},
        "cloudSyncControl": {"uploads": 0, "retries": 3},
        "downloadParallelization": 4,
        "downloadRecieveTimeout": 30,
        "downloadOrderRandomization": true,
        "updateGamePiecesCacheDelay": 1, "updateGamePiecesCacheInterval": 2,
        "periodicGameTimesSyncDelay": 3, "periodicGameTimesSyncInterval": 4,
        "checkPluginUpdateDelay": 5, "checkPluginUpdateInterval": 4294967295,
        "navigation_blacklists": {"quv.example": ["/a", "/b"], "empty.example": []},
        "externalPlatformsSyncInterval": 7,
        "presence": {"intervals": {"steam": [60, 300]}},
        "remoteConfigSyncInterval": 900})"));

    EXPECT_TRUE(value.endpointOverridesEnabled);
    EXPECT_EQ(value.endPoints, (std::unordered_map<std::string, std::string>{
                                   {"auth", "auth.remote.example:8443"}, {"users", "users.remote.example"}}));
    EXPECT_EQ(value.intervals, (std::map<std::string, std::uint32_t>{{"eternity", 20000}, {"quick", 2}}));
    EXPECT_EQ(value.cloudSyncControl, (std::map<std::string, std::uint16_t>{{"retries", 3}, {"uploads", 0}}));
    EXPECT_EQ(value.downloadParallelization.value(), 4);
    EXPECT_EQ(value.downloadReceiveTimeout.value(), 30s);
    EXPECT_TRUE(value.downloadOrderRandomization.value());
    EXPECT_EQ(value.updateGamePiecesCacheDelay.value(), 1s);
    EXPECT_EQ(value.updateGamePiecesCacheInterval.value(), 2s);
    EXPECT_EQ(value.periodicGameTimesSyncDelay.value(), 3s);
    EXPECT_EQ(value.periodicGameTimesSyncInterval.value(), 4s);
    EXPECT_EQ(value.checkPluginUpdateDelay.value(), 5s);
    EXPECT_EQ(value.checkPluginUpdateInterval.value(), 4294967295s);
    EXPECT_EQ(value.navigationBlacklists,
              (std::map<std::string, std::vector<std::string>>{{"empty.example", {}}, {"quv.example", {"/a", "/b"}}}));
    EXPECT_EQ(value.externalPlatformsSyncInterval.value(), 7s);
    EXPECT_EQ(value.presenceIntervals,
              (std::unordered_map<std::string, std::pair<std::uint32_t, std::uint32_t>>{{"steam", {60, 300}}}));
    EXPECT_EQ(value.remoteConfigSyncInterval.value(), 900s);

    EXPECT_TRUE(linesMatch(
        logLines(capture),
        {
            "log Endpoints information: Setting endpoint auth: auth.remote.example:8443",
            "log Endpoints information: Setting endpoint users: users.remote.example",
            "log Intervals information: Setting interval 'eternity': 20000.",
            "log Intervals information: Setting interval 'quick': 2.",
            "log ConfigurationFile information: Setting cloud synchronization retries: 3",
            "log ConfigurationFile information: Setting cloud synchronization uploads: 0",
            "log ConfigurationFile information: Changing remote downloadParallelization to 4.",
            "log ConfigurationFile information: Changing remote 'downloadRecieveTimeout' to 30s.",
            "log ConfigurationFile information: Changing remote 'updateGamePiecesCacheDelay' to 1s.",
            "log ConfigurationFile information: Changing remote 'updateGamePiecesCacheInterval' to 2s.",
            "log ConfigurationFile information: Changing remote 'periodicGameTimesSyncDelay' to 3s.",
            "log ConfigurationFile information: Changing remote 'periodicGameTimesSyncInterval' to 4s.",
            "log ConfigurationFile information: Changing remote 'checkPluginUpdateDelay' to 5s.",
            "log ConfigurationFile information: Changing remote 'checkPluginUpdateInterval' to 4294967295s.",
            "log ConfigurationFile information: Changing remote 'externalPlatformsSyncInterval' to 7s.",
            "log ConfigurationFile information: Changing remote remoteConfigSyncInterval to 900s.",
        }));
}

TEST(RemoteConfigurationParse, BadEntriesAreSkippedOneByOne)
{
    testing_support::LogCapture capture;
    const ConfigurationChannels channels;
    const auto value = ConfigurationProvider::parseRemoteConfiguration(document(R"({
        "end_points": {"": "x.example", "users": "users.remote.example"},
        "intervals": {"quick": 0, "long": 2},
        "cloudSyncControl": {"": 5},
        "downloadOrderRandomization": null,
        "navigation_blacklists": {"a.example": 5, "b.example": ["/x"]},
        "presence": {"intervals": {"epic": [1, 2, 3], "origin": "often", "steam": [10, 20]}}})"));

    EXPECT_EQ(value.endPoints, (std::unordered_map<std::string, std::string>{{"users", "users.remote.example"}}));
    EXPECT_EQ(value.intervals, (std::map<std::string, std::uint32_t>{{"long", 2}}));
    EXPECT_TRUE(value.cloudSyncControl.empty());
    EXPECT_FALSE(value.downloadOrderRandomization);
    EXPECT_EQ(value.navigationBlacklists, (std::map<std::string, std::vector<std::string>>{{"b.example", {"/x"}}}));
    EXPECT_EQ(value.presenceIntervals,
              (std::unordered_map<std::string, std::pair<std::uint32_t, std::uint32_t>>{{"steam", {10, 20}}}));

    std::vector<std::string> problems;
    for (const std::string& line : logLines(capture)) {
        if (line.find(" information: ") == std::string::npos) {
            problems.push_back(line);
        }
    }
    EXPECT_TRUE(linesMatch(
        problems,
        {
            "log Default warning: Endpoints: Empty key [] or value [x.example] found in the configuration file.",
            "log Default warning: Intervals: Empty key [quick] or invalid value [0] found in the configuration file.",
            "log Default warning: Setting cloud synchronization: Empty key [] or invalid value [5] found in the "
            "configuration file.",
            "log Intervals error: Failed to extract blacklist for domain 'a.example': Error Message: The value "
            "'a.example' in 'Remote config.json (blacklists)' is not an array: 5*",
            "log Intervals error: Number of presence interval values for platform epic are not equal to 2. Value list "
            "invalid.",
            "log Intervals error: Failed to extract presence interval values for platform 'origin': Error Message: "
            "The value 'origin' in 'Remote config.json (presence)' is not an array: \"often\"*",
        }));
}

TEST(RemoteConfigurationApply, AnEndpointThatNamesNoHostIsSkippedAndTheRestApplied)
{
    struct Case {
        std::string host; ///< the JSON text of the "auth" entry's value
        std::string logged; ///< how the warning quotes it
    };
    const std::vector<Case> cases{
        {R"("")", ""},
        {R"(" ")", " "},
        {R"("new .example")", "new .example"},
        {R"("new.example\r\nX-Forged: 1")", "new.example\\r\\nX-Forged: 1"},
        {R"("new.example\t")", "new.example\\t"},
        {R"("new.example\u007f")", "new.example\\x7f"},
        {"\"" + std::string(300, 'a') + R"(\n")", std::string(256, 'a') + "... [cut: 301 bytes in all]"},
        // No text at all: quoted as the document writes it.
        {"null", "null"},
        {"443", "443"},
        {"true", "true"},
        {R"({"host": "x.example"})", R"({"host":"x.example"})"},
        {R"(["x.example"])", R"(["x.example"])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        ConfigurationProvider::applyRemoteConfiguration(document(R"({"end_points": {"auth": "kept.example"}})"));
        testing_support::LogCapture capture;
        ConfigurationProvider::applyRemoteConfiguration(document(
            R"({"end_points": {"auth": )" + c.host
            + R"(, "users": "users.remote.example"}, "intervals": {"long": 2}})"));
        // The document applies as a whole but for the one entry: its endpoint falls back to the
        // built-in host, never to a value with a blank or a line break in it.
        EXPECT_EQ(ConfigurationProvider::instance().authEndpoint(true), "https://auth.quv.example");
        EXPECT_EQ(ConfigurationProvider::instance().usersEndpoint(true), "https://users.remote.example");
        EXPECT_EQ(ConfigurationProvider::intervalMilliseconds(Intervals::Long), 120000ms);
        EXPECT_EQ(ConfigurationProvider::snapshot().endPoints,
                  (std::unordered_map<std::string, std::string>{{"users", "users.remote.example"}}));
        EXPECT_TRUE(linesMatch(logLines(capture), {"log Default warning: Endpoints: Empty key [auth] or value ["
                                                       + c.logged + "] found in the configuration file."}))
            << capture.dump();
    }
}

TEST(RemoteConfigurationApply, ValueOfTheWrongTypeThrowsAndKeepsTheConfigurationInForce)
{
    ConfigurationProvider::applyRemoteConfiguration(
        document(R"({"intervals": {"long": 2}, "end_points": {"auth": "kept.example"}})"));

    const std::vector<std::string> badDocuments{
        R"({"end_points": []})",
        R"({"end_points": "auth.example"})",
        R"({"intervals": {"quick": "ten"}})",
        R"({"intervals": {"quick": -1}})",
        R"({"end_points": {"auth": "new.example"}, "cloudSyncControl": {"a": 70000}})",
        R"({"end_points": {"auth": "new.example"}, "intervals": {"long": 7}, "downloadParallelization": 70000})",
        R"({"end_points": {"auth": "new.example"}, "downloadParallelization": null})",
        R"({"end_points": {"auth": "new.example"}, "downloadRecieveTimeout": "soon"})",
        R"({"end_points": {"auth": "new.example"}, "navigation_blacklists": ["a.example"]})",
        R"({"end_points": {"auth": "new.example"}, "presence": 5})",
        R"({"end_points": {"auth": "new.example"}, "presence": {"intervals": [1, 2]}})",
        R"({"end_points": {"auth": "new.example"}, "remoteConfigSyncInterval": -5})",
    };
    for (const std::string& text : badDocuments) {
        EXPECT_THROW(ConfigurationProvider::applyRemoteConfiguration(document(text)), JsonError) << text;
        EXPECT_EQ(ConfigurationProvider::intervalMilliseconds(Intervals::Long), 120000ms) << text;
        EXPECT_EQ(ConfigurationProvider::instance().authEndpoint(true), "https://kept.example") << text;
        EXPECT_TRUE(ConfigurationProvider::snapshot().endpointOverridesEnabled) << text;
    }

    try {
        ConfigurationProvider::applyRemoteConfiguration(document(R"({"end_points": ["auth.example"]})"));
        ADD_FAILURE() << "no error";
    } catch (const JsonError& error) {
        EXPECT_EQ(error.message(), R"(The value 'end_points' in 'Remote config.json' is not an object: ["auth.example"])");
    }
    try {
        ConfigurationProvider::applyRemoteConfiguration(document(R"({"downloadParallelization": 70000})"));
        ADD_FAILURE() << "no error";
    } catch (const JsonError& error) {
        EXPECT_EQ(error.message().rfind("Cannot convert the value 'downloadParallelization' in 'Object' to ", 0), 0u)
            << error.message();
    }
}

TEST(RemoteConfigurationApply, EachDocumentReplacesTheWholeValue)
{
    ConfigurationProvider::applyRemoteConfiguration(document(
        R"({"end_points": {"auth": "auth.remote.example"}, "downloadParallelization": 4, "intervals": {"short": 3}})"));
    EXPECT_EQ(ConfigurationProvider::instance().authEndpoint(true), "https://auth.remote.example");
    EXPECT_EQ(ConfigurationProvider::intervalMilliseconds(Intervals::Short), 180000ms);
    EXPECT_EQ(ConfigurationProvider::snapshot().downloadParallelization.value(), 4);

    ConfigurationProvider::applyRemoteConfiguration(document("{}"));
    EXPECT_EQ(ConfigurationProvider::instance().authEndpoint(true), "https://auth.quv.example");
    EXPECT_EQ(ConfigurationProvider::intervalMilliseconds(Intervals::Short), 600000ms);
    const ConfigurationProvider now = ConfigurationProvider::snapshot();
    expectEmpty(now);
    EXPECT_TRUE(now.endpointOverridesEnabled);
}

// Readers on other threads see one whole document or the other, never a value being replaced.
TEST(RemoteConfigurationApply, ReadersNeverSeeAHalfAppliedValue)
{
    const auto first =
        document(R"({"end_points": {"auth": "a.example", "users": "a.example"}, "intervals": {"quick": 1}})");
    const auto second =
        document(R"({"end_points": {"auth": "b.example", "users": "b.example"}, "intervals": {"quick": 2}})");
    ConfigurationProvider::applyRemoteConfiguration(first);

    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::vector<std::thread> readers;
    for (int index = 0; index < 2; ++index) {
        readers.emplace_back([&] {
            while (!done) {
                const std::string auth = ConfigurationProvider::instance().authEndpoint(false);
                const auto minutes = ConfigurationProvider::intervalMilliseconds(Intervals::Quick);
                const ConfigurationProvider copy = ConfigurationProvider::snapshot();
                const std::uint32_t quick = copy.endPoints.at("auth") == "a.example" ? 1 : 2;
                const bool whole =
                    copy.endPoints.at("auth") == copy.endPoints.at("users") && copy.intervals.at("quick") == quick;
                const bool knownHost = auth == "a.example" || auth == "b.example";
                const bool knownLength = minutes == 60000ms || minutes == 120000ms;
                if (!whole || !knownHost || !knownLength) {
                    ++mixed;
                }
            }
        });
    }
    for (int round = 0; round < 3000; ++round) {
        ConfigurationProvider::applyRemoteConfiguration(round % 2 == 0 ? second : first);
    }
    done = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(mixed.load(), 0);
}

TEST(RemoteConfigurationIntervals, DefaultsConfiguredValuesAndFixed)
{
    ConfigurationProvider::applyRemoteConfiguration({});
    const std::vector<std::pair<Intervals, std::chrono::milliseconds>> defaults{
        {Intervals::Fixed, 15000ms},     {Intervals::Quick, 60000ms},     {Intervals::Short, 600000ms},
        {Intervals::Normal, 3600000ms},  {Intervals::Long, 86400000ms},   {Intervals::Eternity, 604800000ms},
    };
    for (const auto& [kind, length] : defaults) {
        EXPECT_EQ(ConfigurationProvider::intervalMilliseconds(kind), length) << static_cast<int>(kind);
    }

    ConfigurationProvider::applyRemoteConfiguration(
        document(R"({"intervals": {"fixed": 1, "long": 2, "eternity": 4294967295}})"));
    EXPECT_EQ(ConfigurationProvider::intervalMilliseconds(Intervals::Fixed), 15000ms);
    EXPECT_EQ(ConfigurationProvider::intervalMilliseconds(Intervals::Long), 120000ms);
    EXPECT_EQ(ConfigurationProvider::intervalMilliseconds(Intervals::Eternity), 4294967295LL * 60000 * 1ms);
    EXPECT_EQ(ConfigurationProvider::intervalMilliseconds(Intervals::Normal), 3600000ms);

    try {
        ConfigurationProvider::intervalMilliseconds(static_cast<Intervals>(6));
        ADD_FAILURE() << "no error";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Unknown configuration provider interval supplied.");
    }
}

// The order of the sources of a host, per environment, on given file overrides.
struct ResolutionCase {
    const char* name;
    holvex::environment::EnvironmentType environment;
    bool overridesEnabled;
    bool fileOverride;
    bool remoteHost;
    bool withScheme;
    const char* expected;
};

// Test names show the case, not its bytes.
void PrintTo(const ResolutionCase& value, std::ostream* stream)
{
    *stream << value.name;
}

class EndpointResolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(EndpointResolution, TakesTheFirstSourceThatHasTheKey)
{
    const ResolutionCase& fixture = GetParam();
    ConfigurationProvider value;
    value.endpointOverridesEnabled = fixture.overridesEnabled;
    if (fixture.remoteHost) {
        value.endPoints = {{"auth", "remote.example"}};
    }
    holvex::environment::EndpointOverrides overrides{{"users", "other.example"}};
    if (fixture.fileOverride) {
        overrides["auth"] = "file.example:8443";
    }
    const BuiltInHosts hosts{"test.example", "dev.example", "preprod.example", "prod.example"};

    testing_support::LogCapture capture;
    EXPECT_EQ(value.resolveEndpointIn(fixture.environment, overrides, "auth", hosts, fixture.withScheme),
              fixture.expected);
    EXPECT_TRUE(logLines(capture).empty()) << capture.dump();
}

using holvex::environment::Development;
using holvex::environment::PreProduction;
using holvex::environment::Production;
using holvex::environment::Test;

INSTANTIATE_TEST_SUITE_P(
    Sources, EndpointResolution,
    ::testing::Values(
        ResolutionCase{"FileWins", Production, true, true, true, true, "https://file.example:8443"},
        ResolutionCase{"FileIgnoredWhileDisabled", Production, false, true, true, false, "remote.example"},
        ResolutionCase{"RemoteOverBuiltIn", Test, true, false, true, true, "https://remote.example"},
        ResolutionCase{"RemoteIgnoredInPreProduction", PreProduction, true, false, true, false, "preprod.example"},
        ResolutionCase{"FileStillWinsInPreProduction", PreProduction, true, true, true, false, "file.example:8443"},
        ResolutionCase{"BuiltInTest", Test, false, false, false, false, "test.example"},
        ResolutionCase{"BuiltInDevelopment", Development, true, false, false, true, "https://dev.example"},
        ResolutionCase{"BuiltInPreProduction", PreProduction, false, false, false, false, "preprod.example"},
        ResolutionCase{"BuiltInProduction", Production, true, false, false, false, "prod.example"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EndpointResolutionEdges, EmptyOverrideAndUnknownEnvironment)
{
    ConfigurationProvider value;
    value.endpointOverridesEnabled = true;
    value.endPoints = {{"auth", "remote.example"}};
    const BuiltInHosts hosts{"test.example", "dev.example", "preprod.example", "prod.example"};

    EXPECT_EQ(value.resolveEndpointIn(Production, {{"auth", ""}}, "auth", hosts, true), "https://");

    testing_support::LogCapture capture;
    EXPECT_EQ(value.resolveEndpointIn(PreProduction, {}, "auth", hosts, true), "https://preprod.example");
    EXPECT_EQ(value.resolveEndpointIn(static_cast<holvex::environment::EnvironmentType>(7), {}, "other", hosts, true),
              "");
    EXPECT_TRUE(linesMatch(logLines(capture),
                           {"log Default warning: Unknown environment type, 7, returning empty host."}));

    capture.clear();
    EXPECT_EQ(holvex::environment::environmentTypeName(static_cast<holvex::environment::EnvironmentType>(-1)),
              "unknown");
    EXPECT_TRUE(linesMatch(logLines(capture), {"log Default error: Unknown environment type '-1'."}));
}

const char* const readIntWarning =
    "log Default warning: Could not read selfUpdateCheckIntervalSeconds from: '{path}'. Exception: *";

struct ReadIntCase {
    const char* name;
    const char* file;
    std::int32_t expected;
    std::vector<std::string> logs;
};

// Test names show the case, not its bytes.
void PrintTo(const ReadIntCase& value, std::ostream* stream)
{
    *stream << value.name;
}

class ReadIntFromConfigFile : public ::testing::TestWithParam<ReadIntCase> {};

TEST_P(ReadIntFromConfigFile, GivesTheValueOrTheDefault)
{
    const ReadIntCase& fixture = GetParam();
    const MachineFixture machine;
    const std::string path = machine.clientDataFolder() + "/config.json";
    if (fixture.file != nullptr) {
        machine.writeClientFile("config.json", fixture.file);
    }

    testing_support::LogCapture capture;
    EXPECT_EQ(readIntFromConfigFile("selfUpdateCheckIntervalSeconds", 3600), fixture.expected);
    std::vector<std::string> logs;
    for (const std::string& line : fixture.logs) {
        logs.push_back(environment_test::withPath(line, path));
    }
    EXPECT_TRUE(linesMatch(logLines(capture), logs));
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadIntFromConfigFile,
    ::testing::Values(
        ReadIntCase{"MissingFile", nullptr, 3600, {}},
        ReadIntCase{"MissingKey", R"({"selfUpdateRunIntervalSeconds": 5})", 3600, {}},
        ReadIntCase{"Number", R"({"selfUpdateCheckIntervalSeconds": 42})", 42, {}},
        ReadIntCase{"NumericText", R"({"selfUpdateCheckIntervalSeconds": "42"})", 42, {}},
        ReadIntCase{"NegativeNumber", R"({"selfUpdateCheckIntervalSeconds": -7})", -7, {}},
        ReadIntCase{"TextThatIsNoNumber",
                    R"({"selfUpdateCheckIntervalSeconds": "ten"})",
                    3600,
                    {readIntWarning}},
        ReadIntCase{"Null",
                    R"({"selfUpdateCheckIntervalSeconds": null})",
                    3600,
                    {readIntWarning}},
        ReadIntCase{"OutOfRange",
                    R"({"selfUpdateCheckIntervalSeconds": 4294967296})",
                    3600,
                    {readIntWarning}},
        ReadIntCase{"NotJson",
                    "{ selfUpdateCheckIntervalSeconds",
                    3600,
                    {"log Default error: Failed to parse following JSON from file '{path}'*"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
