// environment.json as the settings reader sees it, one machine and one probe process per fixture:
// the settings are read once per process, in the one read they share with the environment type.

#include "environment/tests/EnvironmentTestSupport.h"

#include "foundation/files/FileReading.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>

namespace {

using environment_test::linesMatch;
using environment_test::MachineFixture;
using environment_test::probeValue;
using environment_test::runProbe;
using environment_test::withPath;

struct SettingsCase {
    const char* name;
    /// Content of environment.json; none: no file.
    std::optional<std::string> file;
    /// Printed settings that differ from the defaults.
    std::map<std::string, std::string> changed;
    /// Log lines; "{path}" stands for the file's path, a trailing '*' matches any rest of the line.
    std::vector<std::string> logs;
};

// Test names show the case, not its bytes.
void PrintTo(const SettingsCase& value, std::ostream* stream)
{
    *stream << value.name;
}

const std::map<std::string, std::string> defaults{
    {"updateChannel", "<NULL>"}, {"loggingLevel", "6"},         {"maxLogFiles", "5"},
    {"maxLogFileSize", "5"},     {"splitClientLogs", "false"},  {"loggingChannels", "[]"},
    {"endpointOverrides", "[]"},
};

const std::vector<SettingsCase> cases{
    {"MissingFile", std::nullopt, {}, {}},
    {"EmptyObject", "{}", {}, {}},
    {"NotJson",
     "{ not json",
     {},
     {"log Default error: Failed to parse following JSON from file '{path}'*",
      "log Default error: Failed to deserialize '{path}'."}},
    {"RootIsAnArray",
     "[1, 2]",
     {},
     {"log Default error: Failed to parse following JSON from file '{path}'*",
      "log Default error: Failed to deserialize '{path}'."}},
    {"EverySetting",
     R"({"loggingLevel": 7, "loggingChannels": ["HttpTraffic", {"level": 8, "name": "Timer"}],
         "maxLogFiles": 3, "maxLogFileSize": 10, "splitClientLogs": true, "updateChannel": "beta",
         "endpoints": {"users": 7, "auth": "127.0.0.1:8443"}, "unknown": [1]})",
     {{"loggingLevel", "7"},
      {"loggingChannels", "[HttpTraffic@7, Timer@8]"},
      {"maxLogFiles", "3"},
      {"maxLogFileSize", "10"},
      {"splitClientLogs", "true"},
      {"updateChannel", "beta"},
      {"endpointOverrides", "[auth=127.0.0.1:8443, users=7]"}},
     {}},
    {"ZeroAndNegativeSizes",
     R"({"maxLogFiles": 0, "maxLogFileSize": -3})",
     {},
     {"log Default warning: maxLogFileSize read from environment.json (-3) is non-positive, defaulting to 5.",
      "log Default warning: maxLogFiles read from environment.json (0) is non-positive, defaulting to 5."}},
    {"ScalarsOfTheWrongType",
     R"({"maxLogFiles": "ten", "maxLogFileSize": [2], "loggingLevel": "loud", "splitClientLogs": {}})",
     {},
     {}},
    {"ChannelElementOfAnotherKindIsSkipped",
     R"({"loggingChannels": ["Database", 5, "Security"]})",
     {{"loggingChannels", "[Database@6, Security@6]"}},
     {"log Default warning: Log channel element is neither a string nor an object. Skipping."}},
    {"ChannelObjectWithoutLevelEndsTheList",
     R"({"loggingChannels": ["Database", {"name": "Timer"}, "Security"]})",
     {{"loggingChannels", "[Database@6]"}},
     {"log Default warning: Could not read logging channel information.*"}},
    {"NullChannelEndsTheList",
     R"({"loggingChannels": ["Database", null, "Security"]})",
     {{"loggingChannels", "[Database@6]"}},
     {"log Default warning: Could not read logging channel information.*"}},
    {"ChannelsThatAreNoArrayAreIgnored", R"({"loggingChannels": "Database"})", {}, {}},
    {"EndpointsAsAnArray",
     R"({"endpoints": []})",
     {},
     {"log Default warning: Could not read endpoint override information.*"}},
    {"NullEndpointKeepsTheOverridesBeforeIt",
     R"({"endpoints": {"auth": "a.example", "bi-collector": null, "users": "u.example"}})",
     {{"endpointOverrides", "[auth=a.example]"}},
     {"log Default warning: Could not read endpoint override information.*"}},
    {"NullUpdateChannelAbandonsTheWholeLoad",
     R"({"loggingLevel": 8, "loggingChannels": ["Database"], "endpoints": {"auth": "a.example"},
         "updateChannel": null})",
     {},
     {"log Default warning: Could not read from '{path}'.*"}},
};

class EnvironmentSettingsFile : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(EnvironmentSettingsFile, GivesTheSettingsAndLogLines)
{
    const SettingsCase& fixture = GetParam();
    const MachineFixture machine;
    const std::string path = machine.clientDataFolder() + "/environment.json";
    if (fixture.file) {
        machine.writeClientFile("environment.json", *fixture.file);
    }

    const auto output = runProbe(machine.root(), {"settings"});
    ASSERT_EQ(output.exitCode, 0);

    EXPECT_EQ(probeValue(output, "path"), path);
    std::map<std::string, std::string> expected = defaults;
    for (const auto& [name, value] : fixture.changed) {
        expected[name] = value;
    }
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(probeValue(output, name), value) << name;
    }
    // The logging set-up gets the channels, level and file limits; console 1 and no split, always.
    EXPECT_EQ(probeValue(output, "loggingConfiguration"),
              fmt::format("{} level={} maxLogFiles={} maxLogFileSize={} consoleMode=1 splitLogs=false",
                          expected["loggingChannels"], expected["loggingLevel"], expected["maxLogFiles"],
                          expected["maxLogFileSize"]));

    std::vector<std::string> logs;
    for (const std::string& line : fixture.logs) {
        logs.push_back(withPath(line, path));
    }
    EXPECT_TRUE(linesMatch(output.logs, logs));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EnvironmentSettingsFile, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that exists but cannot be read whole: the reading warns once, whichever reader comes
// first, and then each reader says in its own words that it got nothing and keeps its defaults.
TEST(EnvironmentFileOfTheProcess, IsReadOnceAndEachReaderLogsItsOwnFailure)
{
    const MachineFixture machine;
    const std::string path = machine.writeClientFile("environment.json", R"({"environmentType": "test"})");
    std::filesystem::resize_file(path, holvex::file_system::maxWholeFileSize + 1);

    const std::string tooLarge = fmt::format("log Default warning: The file '{{path}}' is not read: it is larger "
                                             "than {} bytes.",
                                             holvex::file_system::maxWholeFileSize);
    const std::vector<std::string> settingsLines{
        "log Default error: Failed to read the content of file '{path}'. It was expected to contain JSON.",
        "log Default error: Failed to deserialize '{path}'."};
    const std::string typeLine = "log Default error: Could not open storage file {path} for parsing.";

    struct Order {
        std::vector<std::string> commands;
        std::vector<std::string> logs;
    };
    const Order orders[] = {
        {{"settings", "environment"}, {tooLarge, settingsLines[0], settingsLines[1], typeLine}},
        {{"environment", "settings"}, {tooLarge, typeLine, settingsLines[0], settingsLines[1]}},
    };
    for (const Order& order : orders) {
        SCOPED_TRACE(order.commands.front() + " first");
        const auto output = runProbe(machine.root(), order.commands);
        ASSERT_EQ(output.exitCode, 0);
        EXPECT_EQ(probeValue(output, "environmentTypeName"), "prod");
        EXPECT_EQ(probeValue(output, "loggingConfiguration"),
                  "[] level=6 maxLogFiles=5 maxLogFileSize=5 consoleMode=1 splitLogs=false");
        std::vector<std::string> logs;
        for (const std::string& line : order.logs) {
            logs.push_back(withPath(line, path));
        }
        EXPECT_TRUE(linesMatch(output.logs, logs));
    }
}

} // namespace
