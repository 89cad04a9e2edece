// orv-environment-probe: test support. Prints what the once-per-process values of the online library
// resolve to on the machine that ORV_SYSTEM_ROOT names, so that each fixture can be checked in a
// process of its own. Every log line is printed too, in order, as "log <logger> <level>: <text>".
//
// Commands, run in the order given:
//   channels NAME[,NAME...]   lists log channels as enabled (at level 8)
//   settings                  the environment settings and the logging configuration built from them
//   environment               the environment type, its name and the production flag
//   apply-default             applies the remote configuration without a document
//   apply FILE                applies the JSON object in FILE as the remote configuration
//   endpoints                 every endpoint accessor's answer, with and without the scheme
//   read-int KEY DEFAULT      readIntFromConfigFile(KEY, DEFAULT)

#include "foundation/json/Json.h"
#include "logging/LogTemplate.h"
#include "environment/ConfigurationProvider.h"
#include "environment/Environment.h"
#include "environment/EnvironmentSettings.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using holvex::configuration::ConfigurationProvider;

const char* priorityName(Poco::Message::Priority priority)
{
    switch (priority) {
    case Poco::Message::PRIO_FATAL: return "fatal";
    case Poco::Message::PRIO_CRITICAL: return "critical";
    case Poco::Message::PRIO_ERROR: return "error";
    case Poco::Message::PRIO_WARNING: return "warning";
    case Poco::Message::PRIO_NOTICE: return "notice";
    case Poco::Message::PRIO_INFORMATION: return "information";
    case Poco::Message::PRIO_DEBUG: return "debug";
    case Poco::Message::PRIO_TRACE: return "trace";
    }
    // Reached for a number outside the listed priorities; the log line is then still printed, with
    // a placeholder for its level.
    return "?";
}

/// Prints log lines without the "[TID n][logger]: " prefix, whose thread id changes between runs.
class PrintChannel : public Poco::Channel {
public:
    void log(const Poco::Message& message) override
    {
        std::string text = message.getText();
        const std::string prefixEnd = "]: ";
        // Cuts only when the text starts with "[TID " and also holds the closing mark. rfind with
        // position 0 tests the very start, and find takes the first "]: ", so a later one in the
        // message survives. For "[TID 12][net]: ready" the mark is at 12, 15 characters go and
        // "ready" is left.
        if (const auto end = text.find(prefixEnd); text.rfind("[TID ", 0) == 0 && end != std::string::npos) {
            text.erase(0, end + prefixEnd.size());
        }
        // Log lines go to the same stream as the command results, so the output shows at which
        // point of a command each was written.
        std::cout << "log " << message.getSource() << ' ' << priorityName(message.getPriority()) << ": " << text
                  << '\n';
    }
};

// One row of the endpoint listing. Going through a function pointer lets methods with and without
// a scheme parameter share one table.
struct Accessor {
    const char* key;
    // Tells printEndpoints whether to ask a second time with the scheme; a bare row would only
    // repeat its answer.
    bool takesScheme;
    std::string (*resolve)(const ConfigurationProvider&, bool withScheme);
};

// For methods without a parameter: the lambda accepts the flag and drops it. It must capture
// nothing, since only a captureless lambda converts to the plain function pointer in Accessor.
#define ORV_BARE(key, method) \
    Accessor { key, false, [](const ConfigurationProvider& p, bool) { return p.method(); } }
// For methods that take the flag, which is passed through unchanged.
#define ORV_SCHEME(key, method) \
    Accessor { key, true, [](const ConfigurationProvider& p, bool withScheme) { return p.method(withScheme); } }

// The row order is the output order, and the key is only the printed label, so nothing here checks
// that it matches the method beside it. The 34 rows equal endpointCount; an endpoint added there
// appears in the listing only once it has a row here too. Seven rows take a scheme, so a full
// listing has 41 result lines.
const std::vector<Accessor>& accessors()
{
    static const std::vector<Accessor> list{
        ORV_BARE("bug-tracker", bugTrackerEndpoint),
        ORV_SCHEME("files", filesEndpoint),
        ORV_SCHEME("auth", authEndpoint),
        ORV_SCHEME("users", usersEndpoint),
        ORV_BARE("external-users", externalUsersEndpoint),
        ORV_BARE("content-system", contentSystemEndpoint),
        ORV_BARE("cdn", cdnEndpoint),
        ORV_BARE("quv-api", quvApiEndpoint),
        ORV_BARE("gameplay", gameplayEndpoint),
        ORV_BARE("presence", presenceEndpoint),
        ORV_SCHEME("problem-reports", problemReportsEndpoint),
        ORV_BARE("notifications", notificationsEndpoint),
        ORV_BARE("overlay", overlayEndpoint),
        ORV_BARE("www", wwwEndpoint),
        ORV_SCHEME("embed", embedEndpoint),
        ORV_BARE("chat", chatEndpoint),
        ORV_BARE("api-status", apiStatusEndpoint),
        ORV_BARE("changelog", changelogEndpoint),
        ORV_SCHEME("remote-config", remoteConfigEndpoint),
        ORV_BARE("tarnel-profile", tarnelProfileEndpoint),
        ORV_BARE("external-accounts", externalAccountsEndpoint),
        ORV_SCHEME("login", loginEndpoint),
        ORV_BARE("gamesdb", gamesdbEndpoint),
        ORV_BARE("holvex-library", holvexLibraryEndpoint),
        ORV_BARE("bi-collector", biCollectorEndpoint),
        ORV_BARE("insights-collector", insightsCollectorEndpoint),
        ORV_BARE("q-h-s-api", qhsApiEndpoint),
        ORV_BARE("redeem", redeemEndpoint),
        ORV_BARE("landing-pages", landingPagesEndpoint),
        ORV_BARE("marketing-sections", marketingSectionsEndpoint),
        ORV_BARE("tarnel-rewards", tarnelRewardsEndpoint),
        ORV_BARE("wexa-gear-store", wexaGearStoreEndpoint),
        ORV_BARE("holvex-promos", holvexPromosEndpoint),
        ORV_BARE("recommendations", recommendationsEndpoint),
    };
    return list;
}

// Keeps the order of the channels, so a change of order shows in the output: net at 7 and db at 3
// give "[net@7, db@3]", and an empty list gives "[]".
std::string channelsText(const std::vector<holvex::logging::LogChannel>& channels)
{
    std::vector<std::string> texts;
    for (const auto& channel : channels) {
        texts.push_back(fmt::format("{}@{}", channel.name, channel.level));
    }
    return fmt::format("[{}]", fmt::join(texts, ", "));
}

void printSettings()
{
    using holvex::environment::EnvironmentSettings;
    // Asked for before anything is printed, so when this is the first use in the process, the log
    // lines of the load come ahead of the values.
    const EnvironmentSettings& settings = EnvironmentSettings::instance();
    std::vector<std::string> overrides;
    for (const auto& [key, host] : settings.endpointOverrides) {
        overrides.push_back(key + "=" + host);
    }
    // The overrides sit in an unordered map, whose iteration order is not fixed; sorting the
    // finished texts makes the output comparable between runs.
    std::sort(overrides.begin(), overrides.end());

    std::cout << "path: " << holvex::environment::environmentSettingsPath() << '\n'
              << fmt::format("updateChannel: {}\n", settings.updateChannel)
              << "loggingLevel: " << settings.loggingLevel << '\n'
              << "maxLogFiles: " << settings.maxLogFiles << '\n'
              << "maxLogFileSize: " << settings.maxLogFileSize << '\n'
              << "splitClientLogs: " << (settings.splitClientLogs ? "true" : "false") << '\n'
              << "loggingChannels: " << channelsText(settings.loggingChannels) << '\n'
              << fmt::format("endpointOverrides: [{}]\n", fmt::join(overrides, ", "));

    // Built from the same stored settings as the lines above, so a difference between the two
    // outputs comes from loggingConfiguration() and not from a second read.
    const holvex::logging::LoggingConfiguration configuration = holvex::environment::loggingConfiguration();
    std::cout << fmt::format("loggingConfiguration: {} level={} maxLogFiles={} maxLogFileSize={} consoleMode={} "
                             "splitLogs={}\n",
                             channelsText(configuration.channels), configuration.level, configuration.maxLogFiles,
                             configuration.maxLogFileSize, configuration.consoleMode, configuration.splitLogs);
}

void printEnvironment()
{
    // The first call may read the file and log; making it before the output starts keeps those log
    // lines ahead of the three results. The name and the flag then use the stored value, so the
    // three agree.
    const auto type = holvex::environment::environmentType();
    const std::string name = holvex::environment::environmentTypeName();
    std::cout << "environmentType: " << static_cast<int>(type) << '\n'
              << "environmentTypeName: " << name << '\n'
              << "isProductionEnvironment: " << (holvex::environment::isProductionEnvironment() ? "true" : "false")
              << '\n';
}

void printEndpoints()
{
    // Fetched within the command and not held by main, so the listing uses what instance() gives
    // after the apply commands that came before it.
    const ConfigurationProvider& provider = ConfigurationProvider::instance();
    for (const Accessor& accessor : accessors()) {
        std::cout << accessor.key << ": " << accessor.resolve(provider, false) << '\n';
        if (accessor.takesScheme) {
            std::cout << accessor.key << " (scheme): " << accessor.resolve(provider, true) << '\n';
        }
    }
}

void apply(const std::string& file)
{
    // Binary mode keeps the bytes as they are, without line-end translation. A file that cannot be
    // opened gives no message of its own: the text stays empty and goes on to the parse.
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    const auto document = holvex::json::parseObject(text.str());
    if (!document) {
        std::cout << "apply failed: not a JSON object\n";
        return;
    }
    try {
        // "applied" is printed only when this call returns. A TracedError becomes a result line
        // and the commands after it still run; an exception of an unrelated type would leave main
        // and end the process.
        ConfigurationProvider::applyRemoteConfiguration(document);
        std::cout << "applied\n";
    } catch (const holvex::error_handling::TracedError& error) {
        std::cout << "apply failed: " << error.message() << '\n';
    }
}

int usage()
{
    // Written to the error stream, so the results on standard output stay free of it; the exit
    // code 2 tells a bad command line from a finished run, which gives 0.
    std::cerr << "usage: orv-environment-probe [channels LIST | settings | environment | apply-default | apply FILE |"
                 " endpoints | read-int KEY DEFAULT]...\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before the first command: the once-per-process reads log while they run, and Poco
    // loggers take over their parent's channel and level when they are created. The AutoPtr takes
    // over the new object's first reference, and the logger holds its own.
    Poco::Logger::root().setChannel(Poco::AutoPtr<Poco::Channel>(new PrintChannel));
    Poco::Logger::root().setLevel(Poco::Message::PRIO_TRACE);

    // Skips the program name. Without arguments the loop does not run and the exit code is 0.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& command = arguments[index];
        // True when at least one word follows the command. A command that lacks its argument
        // matches no branch and ends in usage().
        const bool hasOne = index + 1 < arguments.size();
        if (command == "channels" && hasOne) {
            // The increment consumes the argument, so the loop does not take it for a command.
            std::istringstream names(arguments[++index]);
            for (std::string name; std::getline(names, name, ',');) {
                // Appends to the shared logging state, so the command affects only what runs after
                // it, and repeated uses add up. "net,db" adds two channels at level 8; an empty
                // name between two commas is added as well.
                holvex::logging::loggingState().channels.push_back({8, name});
            }
        } else if (command == "settings") {
            printSettings();
        } else if (command == "environment") {
            printEnvironment();
        } else if (command == "apply-default") {
            // The empty braces make an optional without a document, unlike `apply`, which returns
            // early when it has none.
            ConfigurationProvider::applyRemoteConfiguration({});
            std::cout << "applied\n";
        } else if (command == "apply" && hasOne) {
            apply(arguments[++index]);
        } else if (command == "endpoints") {
            printEndpoints();
        } else if (command == "read-int" && index + 2 < arguments.size()) {
            // Two words must follow: with four arguments and the command at index 1, 3 < 4 holds
            // and the words at 2 and 3 are used. A default that does not begin with a number makes
            // std::stoi throw.
            const std::string& key = arguments[index + 1];
            const int fallback = std::stoi(arguments[index + 2]);
            // Steps over both words, and the loop's own increment then reaches the next command.
            // `key` stays valid because it refers to the vector's element and not to the index.
            index += 2;
            std::cout << "read-int " << key << ": " << holvex::configuration::readIntFromConfigFile(key, fallback)
                      << '\n';
        } else {
            // Stops at the first word that is not a complete command; the commands before it have
            // already run and their output stands.
            return usage();
        }
    }
    return 0;
}
