#pragma once
// The remote configuration: one parsed document of the backend's configuration service, and the
// process-wide value in force, which endpoint resolution and interval lengths read under a shared
// lock and each applied document replaces as a whole.
//
// Endpoint resolution (the accessors, defined with the built-in host table in Endpoints.cpp) takes,
// in this order: the "endpoints" overrides of environment.json (only while endpointOverridesEnabled
// is set), the document's "end_points" (never in pre-production), the built-in host of the active
// environment. Values are used as they stand, so a "host:port" keeps its port in every URL.

#include "foundation/Optional.h"
#include "environment/Endpoints.h"
#include "environment/Environment.h"
#include "environment/EnvironmentSettings.h"
#include "environment/Intervals.h"

#include <Poco/JSON/Object.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace holvex::configuration {

class ConfigurationProvider {
public:
    fundamentals::Optional<std::uint16_t> downloadParallelization;
    fundamentals::Optional<std::chrono::seconds> downloadReceiveTimeout;
    fundamentals::Optional<bool> downloadOrderRandomization;
    fundamentals::Optional<std::chrono::seconds> updateGamePiecesCacheDelay;
    fundamentals::Optional<std::chrono::seconds> updateGamePiecesCacheInterval;
    fundamentals::Optional<std::chrono::seconds> periodicGameTimesSyncDelay;
    fundamentals::Optional<std::chrono::seconds> periodicGameTimesSyncInterval;
    fundamentals::Optional<std::chrono::seconds> checkPluginUpdateDelay;
    fundamentals::Optional<std::chrono::seconds> checkPluginUpdateInterval;
    /// Endpoint key to host.
    std::unordered_map<std::string, std::string> endPoints;
    /// Interval name ("quick", "short", "normal", "long", "eternity") to minutes.
    std::map<std::string, std::uint32_t> intervals;
    std::map<std::string, std::uint16_t> cloudSyncControl;
    /// Domain to its blocked texts.
    std::map<std::string, std::vector<std::string>> navigationBlacklists;
    fundamentals::Optional<std::chrono::seconds> externalPlatformsSyncInterval;
    /// Whether the overrides of environment.json take part in endpoint resolution: set by every
    /// successful parse, including that of no document.
    bool endpointOverridesEnabled = false;
    /// Platform name to its two presence intervals.
    std::unordered_map<std::string, std::pair<std::uint32_t, std::uint32_t>> presenceIntervals;
    fundamentals::Optional<std::chrono::seconds> remoteConfigSyncInterval;

    /// The value in force. Its endpoint accessors lock by themselves; read its other fields through
    /// snapshot().
    static const ConfigurationProvider& instance();
    /// A copy of the value in force, taken under the shared lock.
    static ConfigurationProvider snapshot();

    /// A new value from the document; no document gives the defaults with the overrides enabled.
    /// An "end_points" entry that names no host (an empty key, a value that is no text, or a text
    /// that is empty or holds a blank or control character) is left out after a warning, the rest
    /// applied. Any other value of the wrong type or range throws json::JsonError; any other library
    /// error gives a default-constructed value (overrides disabled) after a logged warning.
    static ConfigurationProvider parseRemoteConfiguration(const fundamentals::Optional<Poco::JSON::Object>& document);

    /// Parses the document and installs the result as the value in force. When parsing throws, the
    /// value in force stays as it was and the error reaches the caller.
    static void applyRemoteConfiguration(const fundamentals::Optional<Poco::JSON::Object>& document);

    /// The interval's length from the value in force (15000 ms for Fixed); std::logic_error for a
    /// kind outside the enumeration.
    static std::chrono::milliseconds intervalMilliseconds(preferences::Intervals interval);

    /// The shared body of the accessors: the host of the key for the active environment, with
    /// "https://" in front when asked. Holds the shared lock for the whole resolution.
    std::string resolveEndpoint(std::string_view key, std::string_view testHost, std::string_view developmentHost,
                                std::string_view preProductionHost, std::string_view productionHost,
                                bool withScheme) const;

    /// resolveEndpoint for a given environment and given file overrides instead of the process's.
    /// An environment outside the enumeration logs a warning and gives the empty text.
    std::string resolveEndpointIn(environment::EnvironmentType environment,
                                  const environment::EndpointOverrides& fileOverrides, std::string_view key,
                                  const BuiltInHosts& hosts, bool withScheme) const;

    // One accessor per endpoint key. Those with `withScheme` answer "https://" + host when it is set.
    std::string bugTrackerEndpoint() const;
    std::string filesEndpoint(bool withScheme) const;
    std::string authEndpoint(bool withScheme) const;
    std::string usersEndpoint(bool withScheme) const;
    std::string externalUsersEndpoint() const;
    std::string contentSystemEndpoint() const;
    std::string cdnEndpoint() const;
    std::string quvApiEndpoint() const;
    std::string gameplayEndpoint() const;
    std::string presenceEndpoint() const;
    std::string problemReportsEndpoint(bool withScheme) const;
    std::string notificationsEndpoint() const;
    std::string overlayEndpoint() const;
    std::string wwwEndpoint() const;
    std::string embedEndpoint(bool withScheme) const;
    std::string chatEndpoint() const;
    std::string apiStatusEndpoint() const;
    std::string changelogEndpoint() const;
    std::string remoteConfigEndpoint(bool withScheme) const;
    std::string tarnelProfileEndpoint() const;
    std::string externalAccountsEndpoint() const;
    std::string loginEndpoint(bool withScheme) const;
    std::string gamesdbEndpoint() const;
    std::string holvexLibraryEndpoint() const;
    std::string biCollectorEndpoint() const;
    std::string insightsCollectorEndpoint() const;
    std::string qhsApiEndpoint() const;
    std::string redeemEndpoint() const;
    std::string landingPagesEndpoint() const;
    /// The bare host in production and pre-production; "http://" + host in development and test.
    std::string marketingSectionsEndpoint() const;
    std::string tarnelRewardsEndpoint() const;
    std::string wexaGearStoreEndpoint() const;
    std::string holvexPromosEndpoint() const;
    std::string recommendationsEndpoint() const;

private:
    /// Guards the value in force: exclusive for a replacement, shared for every read.
    static std::shared_mutex& lock();
    static ConfigurationProvider& current();

    std::string builtIn(std::string_view key, bool withScheme) const;
};

/// The integer under the key in the desktop client's config.json (machine-wide client data folder),
/// read afresh at every call; the default when the file or the key is missing or the file cannot be
/// read; the default after a logged warning when the value does not convert. Never throws.
std::int32_t readIntFromConfigFile(const std::string& key, std::int32_t defaultValue);

} // namespace holvex::configuration
