// The backend environment and the endpoints it selects, one machine and one probe process per
// fixture: the environment type and the file's overrides are read once per process.

#include "environment/ConfigurationProvider.h"
#include "environment/Endpoints.h"
#include "environment/tests/EnvironmentTestSupport.h"

#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>

namespace {

using holvex::configuration::builtInEndpoint;
using holvex::configuration::builtInEndpoints;
using environment_test::linesMatch;
using environment_test::MachineFixture;
using environment_test::probeValue;
using environment_test::runProbe;
using environment_test::withPath;

struct TypeCase {
    const char* name;
    std::optional<std::string> file;
    const char* type;
    const char* typeName;
    const char* production;
    std::vector<std::string> logs;
};

// Test names show the case, not its bytes.
void PrintTo(const TypeCase& value, std::ostream* stream)
{
    *stream << value.name;
}

const std::vector<TypeCase> typeCases{
    {"MissingFile", std::nullopt, "3", "prod", "true", {}},
    {"EmptyTextIsProduction", R"({"environmentType": ""})", "3", "prod", "true", {}},
    {"NullIsProduction", R"({"environmentType": null})", "3", "prod", "true", {}},
    {"AbsentIsProduction", R"({"loggingLevel": 7})", "3", "prod", "true", {}},
    {"PreProduction", R"({"environmentType": "preproduction"})", "2", "preprod", "false", {}},
    {"Development", R"({"environmentType": "development"})", "1", "dev", "false", {}},
    {"Test", R"({"environmentType": "test", "updatesEnabled": true, "softAssert": 0})", "0", "test", "false", {}},
    {"CapitalisedIsUnknown",
     R"({"environmentType": "Production"})",
     "3",
        "prod",
        "true",
     {"log Default warning: Unknown environment type: Production. Using default instead (code: 3)."}},
    {"NumberIsUnknown",
     R"({"environmentType": 2})",
     "3",
        "prod",
        "true",
     {"log Default warning: Unknown environment type: 2. Using default instead (code: 3)."}},
    // Text of the file reaches the log as one line, its line break escaped.
    {"LineBreakCannotForgeALogLine",
     R"({"environmentType": "x\n2026-01-01 00:00:00.000 [Error][TID 1][orv-launcher]: forged"})",
     "3",
        "prod",
        "true",
     {"log Default warning: Unknown environment type: x\\n2026-01-01 00:00:00.000 [Error][TID 1][orv-launcher]: "
      "forged. Using default instead (code: 3)."}},
    {"NotJson",
     R"({"environmentType": "test",)",
     "3",
        "prod",
        "true",
     {"log Default error: Failed to initialise environment settings Exception: *"}},
    {"RootIsNoObject",
     R"(["test"])",
     "3",
        "prod",
        "true",
     {"log Default error: Failed to initialise environment settings Exception: *"}},
};

class EnvironmentTypeFile : public ::testing::TestWithParam<TypeCase> {};

TEST_P(EnvironmentTypeFile, SelectsTheEnvironment)
{
    const TypeCase& fixture = GetParam();
    const MachineFixture machine;
    if (fixture.file) {
        machine.writeClientFile("environment.json", *fixture.file);
    }

    const auto output = runProbe(machine.root(), {"environment"});
    ASSERT_EQ(output.exitCode, 0);
    EXPECT_EQ(probeValue(output, "environmentType"), fixture.type);
    EXPECT_EQ(probeValue(output, "environmentTypeName"), fixture.typeName);
    EXPECT_EQ(probeValue(output, "isProductionEnvironment"), fixture.production);
    EXPECT_TRUE(linesMatch(output.logs, fixture.logs));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EnvironmentTypeFile, ::testing::ValuesIn(typeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The hosts the build must answer, written out here rather than read from the code's table, so that
// a wrong cell there fails: key, then production, pre-production, development and test.
struct ExpectedHosts {
    const char* key;
    const char* hosts[4];
};
const ExpectedHosts expectedHosts[] = {
    {"bug-tracker", {"bugs.quv.example", "bugs.quv.example", "bugs.quv.example", "bugs.quv.example"}},
    {"files", {"files.quv.example", "files.quv.example", "files.quv.example", "files.quv.example"}},
    {"auth", {"auth.quv.example", "auth.preprod.quv.example", "auth.staging.quv.example", "auth.staging.quv.example"}},
    {"users", {"users.quv.example", "users.quv.example", "users.staging.quv.example", "users.staging.quv.example"}},
    {"external-users", {"external-users.quv.example", "external-users.quv.example",
        "external-users.staging.quv.example", "external-users.staging.quv.example"}},
    {"content-system", {"content-system.quv.example", "content-system.quv.example",
        "content-system.quv-test.example", "content-system.staging.quv.example"}},
    {"cdn", {"cdn.quv.example", "cdn.quv.example",
        "content-system-storage.quv-test.example", "content-system-storage.quv-test.example"}},
    {"quv-api", {"api.quv.example", "api.preprod.quv.example", "api.staging.quv.example", "api.staging.quv.example"}},
    {"gameplay", {"gameplay.quv.example", "gameplay.quv.example",
        "gameplay.quv-test.example", "gameplay.quv-test.example"}},
    {"presence", {"presence.quv.example", "presence.quv.example",
        "presence.quv-test.example", "presence.quv-test.example"}},
    {"problem-reports", {"problem-reports.quv.example", "problem-reports.quv.example",
        "problem-reports.quv.example", "problem-reports.quv.example"}},
    {"notifications", {"notifications.quv.example", "notifications.quv.example",
        "notifications.staging.quv.example", "notifications.staging.quv.example"}},
    {"overlay", {"overlay.quv.example", "overlay.quv.example", "overlay.quv-test.example", "overlay.quv-test.example"}},
    {"www", {"www.quv.example", "www.preprod.quv.example", "www.staging.quv.example", "www.staging.quv.example"}},
    {"embed", {"embed.quv.example", "embed.preprod.quv.example",
        "embed.staging.quv.example", "embed.staging.quv.example"}},
    {"chat", {"chat.quv.example", "chat.quv.example", "chat.staging.quv.example", "chat.staging.quv.example"}},
    {"api-status", {"status.quv.example", "status.quv.example",
        "status.staging.quv.example", "status.staging.quv.example"}},
    {"changelog", {"status.quv.example", "status.quv.example", "status.quv.example", "status.quv.example"}},
    {"remote-config", {"remote-config.quv.example", "remote-config.preprod.quv.example",
        "remote-config.staging.quv.example", "remote-config.staging.quv.example"}},
    {"tarnel-profile", {"tarnel-profile.quv.example", "tarnel-profile.preprod.quv.example",
        "tarnel-profile.staging.quv.example", "tarnel-profile.staging.quv.example"}},
    {"external-accounts", {"external-accounts.quv.example", "external-accounts.quv.example",
        "external-accounts.staging.quv.example", "external-accounts.staging.quv.example"}},
    {"login", {"login.quv.example", "login.quv.example", "login.staging.quv.example", "login.staging.quv.example"}},
    {"gamesdb", {"gamesdb.quv.example", "gamesdb.quv.example",
        "gamesdb.staging.quv.example", "gamesdb.staging.quv.example"}},
    {"holvex-library", {"holvex-library.quv.example", "holvex-library.quv.example",
        "holvex-library.staging.quv.example", "holvex-library.staging.quv.example"}},
    {"bi-collector", {"bi-collector.quv.example", "bi-collector.staging.quv.example",
        "bi-collector.staging.quv.example", "bi-collector.staging.quv.example"}},
    {"insights-collector", {"insights-collector.quv.example", "insights-collector.preprod.quv.example",
        "insights-collector.staging.quv.example", "insights-collector.staging.quv.example"}},
    {"q-h-s-api", {"api.holvex-store.example", "api.holvex-store.example",
        "q-h-s-api.staging.quv.example", "q-h-s-api.staging.quv.example"}},
    {"redeem", {"redeem.quv.example", "redeem.preprod.quv.example",
        "redeem.staging.quv.example", "redeem.staging.quv.example"}},
    {"landing-pages", {"landing-pages.quv.example", "landing-pages.preprod.quv.example",
        "landing-pages.staging.quv.example", "landing-pages.staging.quv.example"}},
    {"marketing-sections", {"marketing-sections.quv.example", "marketing-sections.preprod.quv.internal",
        "marketing-sections.staging.quv.internal", "marketing-sections.staging.quv.internal"}},
    {"tarnel-rewards", {"tarnel-rewards.quv.example", "tarnel-rewards.preprod.quv.example",
        "tarnel-rewards-dev.quv-test.example", "tarnel-rewards.staging.quv.example"}},
    {"wexa-gear-store", {"gear.wexa.example", "gear.wexa.example", "gear.wexa.example", "gear.wexa.example"}},
    {"holvex-promos", {"holvex-promos.quv.example", "holvex-promos.quv.internal",
        "holvex-promos.staging.quv.example", "holvex-promos.staging.quv.example"}},
    {"recommendations", {"recommendations.quv.example", "recommendations.quv.internal",
        "recommendations.staging.quv.example", "recommendations.staging.quv.example"}},
};

// Every accessor answers its own key's host of the active environment; the scheme flag adds
// "https://" and marketing-sections gets "http://" in development and test.
struct ColumnCase {
    const char* name;
    const char* environmentType;
    int column; // in expectedHosts
    bool plainHttpMarketing;
};

// Test names show the case, not its bytes.
void PrintTo(const ColumnCase& value, std::ostream* stream)
{
    *stream << value.name;
}

class BuiltInColumn : public ::testing::TestWithParam<ColumnCase> {};

TEST_P(BuiltInColumn, EveryAccessorAnswersItsKeysHost)
{
    const ColumnCase& fixture = GetParam();
    const MachineFixture machine;
    machine.writeClientFile("environment.json", std::string(R"({"environmentType": ")") + fixture.environmentType
                                                    + R"("})");

    const auto output = runProbe(machine.root(), {"apply-default", "endpoints"});
    ASSERT_EQ(output.exitCode, 0);
    EXPECT_TRUE(output.logs.empty());

    const std::set<std::string> withScheme{"files", "auth", "users", "problem-reports", "embed", "remote-config",
                                           "login"};
    std::vector<std::string> expected{"applied"};
    for (const ExpectedHosts& entry : expectedHosts) {
        const std::string key(entry.key);
        const std::string host(entry.hosts[fixture.column]);
        if (key == "marketing-sections" && fixture.plainHttpMarketing) {
            expected.push_back(key + ": http://" + host);
        } else {
            expected.push_back(key + ": " + host);
        }
        if (withScheme.count(key) != 0) {
            expected.push_back(key + " (scheme): https://" + host);
        }
    }
    EXPECT_TRUE(linesMatch(output.values, expected));
}

INSTANTIATE_TEST_SUITE_P(Environments, BuiltInColumn,
                         ::testing::Values(ColumnCase{"Production", "production", 0, false},
                                           ColumnCase{"PreProduction", "preproduction", 1, false},
                                           ColumnCase{"Development", "development", 2, true},
                                           ColumnCase{"Test", "test", 3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BuiltInHosts, EveryKeyOnceWithAHostInEveryEnvironment)
{
    std::set<std::string_view> keys;
    for (const auto& endpoint : builtInEndpoints()) {
        EXPECT_TRUE(keys.insert(endpoint.key).second) << endpoint.key;
        for (const auto host : {endpoint.hosts.test, endpoint.hosts.development, endpoint.hosts.preProduction,
                                endpoint.hosts.production}) {
            EXPECT_FALSE(host.empty()) << endpoint.key;
        }
    }
    EXPECT_EQ(keys.size(), 34u);
    EXPECT_EQ(builtInEndpoint("changelog").hosts.production, builtInEndpoint("api-status").hosts.production);
    EXPECT_THROW(builtInEndpoint("Auth"), std::logic_error);
}

// The file's overrides take part only once a remote configuration (even none) has been applied.
TEST(EndpointOverridesFile, AreOffUntilTheFirstApply)
{
    const MachineFixture machine;
    machine.writeClientFile("environment.json", R"({"endpoints": {"auth": "127.0.0.1:8443"}})");

    const auto output = runProbe(machine.root(), {"endpoints", "apply-default", "endpoints"});
    ASSERT_EQ(output.exitCode, 0);
    std::vector<std::string> auth;
    for (const std::string& line : output.values) {
        if (line.rfind("auth", 0) == 0) {
            auth.push_back(line);
        }
    }
    EXPECT_TRUE(linesMatch(auth, {"auth: auth.quv.example", "auth (scheme): https://auth.quv.example",
                                  "auth: 127.0.0.1:8443", "auth (scheme): https://127.0.0.1:8443"}));
}

struct PrecedenceCase {
    const char* name;
    const char* environmentFile;
    std::vector<std::string> expected;
};

// Test names show the case, not its bytes.
void PrintTo(const PrecedenceCase& value, std::ostream* stream)
{
    *stream << value.name;
}

const char* const remoteDocument = R"({"end_points": {"auth": "auth.remote.example", "users": "users.remote.example",
    "marketing-sections": "sections.remote.example:8080", "www": "https://www.remote.example"}})";

class EndpointPrecedence : public ::testing::TestWithParam<PrecedenceCase> {};

TEST_P(EndpointPrecedence, FileThenRemoteThenBuiltIn)
{
    const PrecedenceCase& fixture = GetParam();
    const MachineFixture machine;
    machine.writeClientFile("environment.json", fixture.environmentFile);
    const std::string remote = machine.writeRootFile("remote.json", remoteDocument);

    const auto output = runProbe(machine.root(), {"apply", remote, "endpoints"});
    ASSERT_EQ(output.exitCode, 0);
    ASSERT_FALSE(output.values.empty());
    ASSERT_EQ(output.values.front(), "applied");
    for (const std::string& line : fixture.expected) {
        const auto separator = line.rfind(": ");
        EXPECT_EQ(probeValue(output, line.substr(0, separator)), line.substr(separator + 2));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Environments, EndpointPrecedence,
    ::testing::Values(
        // Pre-production ignores the remote hosts; the file's still win.
        PrecedenceCase{"PreProduction",
                       R"({"environmentType": "preproduction", "endpoints": {"auth": "auth.file.example:8443"}})",
                       {"auth: auth.file.example:8443", "auth (scheme): https://auth.file.example:8443",
                        "users: users.quv.example", "users (scheme): https://users.quv.example",
                        "marketing-sections: marketing-sections.preprod.quv.internal", "www: www.preprod.quv.example"}},
        // In test the remote hosts win over the built-in ones, the file's over both; values are taken as
        // they stand, a scheme or a port included.
        PrecedenceCase{"Test",
                       R"({"environmentType": "test", "endpoints": {"users": "users.file.example"}})",
                       {"auth: auth.remote.example", "auth (scheme): https://auth.remote.example",
                        "users: users.file.example", "users (scheme): https://users.file.example",
                        "marketing-sections: http://sections.remote.example:8080", "www: https://www.remote.example",
                        "chat: chat.staging.quv.example"}},
        PrecedenceCase{"Production",
                       R"({"endpoints": {"auth": ""}})",
                       {"auth: ", "auth (scheme): https://", "users: users.remote.example",
                        "marketing-sections: sections.remote.example:8080"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
