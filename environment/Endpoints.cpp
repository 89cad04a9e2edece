// The built-in host table and the endpoint accessors of ConfigurationProvider.

#include "environment/ConfigurationProvider.h"

#include "logging/LogTemplate.h"

#include <stdexcept>

namespace holvex::configuration {

namespace {

// Hosts of the build: production on quv.example; staging hosts below staging.quv.example; the
// internal test domain quv-test.example; hosts on the internal top-level name .internal.
//                          key                   test / development / pre-production / production
constexpr std::array<BuiltInEndpoint, endpointCount> table{{
    {"bug-tracker", {"bugs.quv.example", "bugs.quv.example", "bugs.quv.example", "bugs.quv.example"}},
    {"files", {"files.quv.example", "files.quv.example", "files.quv.example", "files.quv.example"}},
    {"auth", {"auth.staging.quv.example", "auth.staging.quv.example", "auth.preprod.quv.example",
              "auth.quv.example"}},
    {"users", {"users.staging.quv.example", "users.staging.quv.example", "users.quv.example", "users.quv.example"}},
    {"external-users", {"external-users.staging.quv.example", "external-users.staging.quv.example",
                        "external-users.quv.example", "external-users.quv.example"}},
    {"content-system", {"content-system.staging.quv.example", "content-system.quv-test.example",
                        "content-system.quv.example", "content-system.quv.example"}},
    {"cdn", {"content-system-storage.quv-test.example", "content-system-storage.quv-test.example",
             "cdn.quv.example", "cdn.quv.example"}},
    {"quv-api", {"api.staging.quv.example", "api.staging.quv.example", "api.preprod.quv.example",
                 "api.quv.example"}},
    {"gameplay", {"gameplay.quv-test.example", "gameplay.quv-test.example", "gameplay.quv.example",
                  "gameplay.quv.example"}},
    {"presence", {"presence.quv-test.example", "presence.quv-test.example", "presence.quv.example",
                  "presence.quv.example"}},
    {"problem-reports", {"problem-reports.quv.example", "problem-reports.quv.example",
                         "problem-reports.quv.example", "problem-reports.quv.example"}},
    {"notifications", {"notifications.staging.quv.example", "notifications.staging.quv.example",
                       "notifications.quv.example", "notifications.quv.example"}},
    {"overlay", {"overlay.quv-test.example", "overlay.quv-test.example", "overlay.quv.example",
                 "overlay.quv.example"}},
    {"www", {"www.staging.quv.example", "www.staging.quv.example", "www.preprod.quv.example", "www.quv.example"}},
    {"embed", {"embed.staging.quv.example", "embed.staging.quv.example", "embed.preprod.quv.example",
               "embed.quv.example"}},
    {"chat", {"chat.staging.quv.example", "chat.staging.quv.example", "chat.quv.example", "chat.quv.example"}},
    {"api-status", {"status.staging.quv.example", "status.staging.quv.example", "status.quv.example",
                    "status.quv.example"}},
    // The same host as production "api-status", everywhere.
    {"changelog", {"status.quv.example", "status.quv.example", "status.quv.example", "status.quv.example"}},
    {"remote-config", {"remote-config.staging.quv.example", "remote-config.staging.quv.example",
                       "remote-config.preprod.quv.example", "remote-config.quv.example"}},
    {"tarnel-profile", {"tarnel-profile.staging.quv.example", "tarnel-profile.staging.quv.example",
                        "tarnel-profile.preprod.quv.example", "tarnel-profile.quv.example"}},
    {"external-accounts", {"external-accounts.staging.quv.example", "external-accounts.staging.quv.example",
                           "external-accounts.quv.example", "external-accounts.quv.example"}},
    {"login", {"login.staging.quv.example", "login.staging.quv.example", "login.quv.example", "login.quv.example"}},
    {"gamesdb", {"gamesdb.staging.quv.example", "gamesdb.staging.quv.example", "gamesdb.quv.example",
                 "gamesdb.quv.example"}},
    {"holvex-library", {"holvex-library.staging.quv.example", "holvex-library.staging.quv.example",
                        "holvex-library.quv.example", "holvex-library.quv.example"}},
    {"bi-collector", {"bi-collector.staging.quv.example", "bi-collector.staging.quv.example",
                      "bi-collector.staging.quv.example", "bi-collector.quv.example"}},
    {"insights-collector", {"insights-collector.staging.quv.example", "insights-collector.staging.quv.example",
                            "insights-collector.preprod.quv.example", "insights-collector.quv.example"}},
    // Production on a domain of its own.
    {"q-h-s-api", {"q-h-s-api.staging.quv.example", "q-h-s-api.staging.quv.example", "api.holvex-store.example",
                   "api.holvex-store.example"}},
    {"redeem", {"redeem.staging.quv.example", "redeem.staging.quv.example", "redeem.preprod.quv.example",
                "redeem.quv.example"}},
    {"landing-pages", {"landing-pages.staging.quv.example", "landing-pages.staging.quv.example",
                       "landing-pages.preprod.quv.example", "landing-pages.quv.example"}},
    {"marketing-sections", {"marketing-sections.staging.quv.internal", "marketing-sections.staging.quv.internal",
                            "marketing-sections.preprod.quv.internal", "marketing-sections.quv.example"}},
    {"tarnel-rewards", {"tarnel-rewards.staging.quv.example", "tarnel-rewards-dev.quv-test.example",
                        "tarnel-rewards.preprod.quv.example", "tarnel-rewards.quv.example"}},
    // The parent company's domain.
    {"wexa-gear-store", {"gear.wexa.example", "gear.wexa.example", "gear.wexa.example", "gear.wexa.example"}},
    {"holvex-promos", {"holvex-promos.staging.quv.example", "holvex-promos.staging.quv.example",
                       "holvex-promos.quv.internal", "holvex-promos.quv.example"}},
    {"recommendations", {"recommendations.staging.quv.example", "recommendations.staging.quv.example",
                         "recommendations.quv.internal", "recommendations.quv.example"}},
}};

std::string withPrefix(bool withScheme, std::string_view host)
{
    std::string text = withScheme ? "https://" : "";
    text += host;
    return text;
}

} // namespace

const std::array<BuiltInEndpoint, endpointCount>& builtInEndpoints()
{
    return table;
}

const BuiltInEndpoint& builtInEndpoint(std::string_view key)
{
    for (const BuiltInEndpoint& endpoint : table) {
        if (endpoint.key == key) {
            return endpoint;
        }
    }
    throw std::logic_error("No built-in hosts for the endpoint key '" + std::string(key) + "'.");
}

std::string ConfigurationProvider::resolveEndpointIn(environment::EnvironmentType environment,
                                                     const environment::EndpointOverrides& fileOverrides,
                                                     std::string_view key, const BuiltInHosts& hosts,
                                                     bool withScheme) const
{
    const std::shared_lock<std::shared_mutex> guard(lock());
    const std::string name(key);
    if (endpointOverridesEnabled) {
        if (const auto found = fileOverrides.find(name); found != fileOverrides.end()) {
            return withPrefix(withScheme, found->second);
        }
    }
    // Pre-production never takes the remote hosts, only those of the file.
    if (environment != environment::PreProduction && !endPoints.empty() && !name.empty()) {
        if (const auto found = endPoints.find(name); found != endPoints.end()) {
            return withPrefix(withScheme, found->second);
        }
    }
    switch (environment) {
    case environment::Test: return withPrefix(withScheme, hosts.test);
    case environment::Development: return withPrefix(withScheme, hosts.development);
    case environment::PreProduction: return withPrefix(withScheme, hosts.preProduction);
    case environment::Production: return withPrefix(withScheme, hosts.production);
    }
    logging::logWarning("Unknown environment type, {}, returning empty host.", static_cast<int>(environment));
    return {};
}

std::string ConfigurationProvider::resolveEndpoint(std::string_view key, std::string_view testHost,
                                                   std::string_view developmentHost,
                                                   std::string_view preProductionHost,
                                                   std::string_view productionHost, bool withScheme) const
{
    // Both once-per-process values are read before the lock, so that their first read (a file) never
    // holds up an apply.
    const environment::EnvironmentType environment = environment::environmentType();
    const environment::EndpointOverrides& overrides = environment::EnvironmentSettings::instance().endpointOverrides;
    return resolveEndpointIn(environment, overrides, key,
                             BuiltInHosts{testHost, developmentHost, preProductionHost, productionHost}, withScheme);
}

std::string ConfigurationProvider::builtIn(std::string_view key, bool withScheme) const
{
    const BuiltInHosts& hosts = builtInEndpoint(key).hosts;
    return resolveEndpoint(key, hosts.test, hosts.development, hosts.preProduction, hosts.production, withScheme);
}

std::string ConfigurationProvider::bugTrackerEndpoint() const { return builtIn("bug-tracker", false); }
std::string ConfigurationProvider::filesEndpoint(bool withScheme) const { return builtIn("files", withScheme); }
std::string ConfigurationProvider::authEndpoint(bool withScheme) const { return builtIn("auth", withScheme); }
std::string ConfigurationProvider::usersEndpoint(bool withScheme) const { return builtIn("users", withScheme); }
std::string ConfigurationProvider::externalUsersEndpoint() const { return builtIn("external-users", false); }
std::string ConfigurationProvider::contentSystemEndpoint() const { return builtIn("content-system", false); }
std::string ConfigurationProvider::cdnEndpoint() const { return builtIn("cdn", false); }
std::string ConfigurationProvider::quvApiEndpoint() const { return builtIn("quv-api", false); }
std::string ConfigurationProvider::gameplayEndpoint() const { return builtIn("gameplay", false); }
std::string ConfigurationProvider::presenceEndpoint() const { return builtIn("presence", false); }
std::string ConfigurationProvider::problemReportsEndpoint(bool withScheme) const
{
    return builtIn("problem-reports", withScheme);
}
std::string ConfigurationProvider::notificationsEndpoint() const { return builtIn("notifications", false); }
std::string ConfigurationProvider::overlayEndpoint() const { return builtIn("overlay", false); }
std::string ConfigurationProvider::wwwEndpoint() const { return builtIn("www", false); }
std::string ConfigurationProvider::embedEndpoint(bool withScheme) const { return builtIn("embed", withScheme); }
std::string ConfigurationProvider::chatEndpoint() const { return builtIn("chat", false); }
std::string ConfigurationProvider::apiStatusEndpoint() const { return builtIn("api-status", false); }
std::string ConfigurationProvider::changelogEndpoint() const { return builtIn("changelog", false); }
std::string ConfigurationProvider::remoteConfigEndpoint(bool withScheme) const
{
    return builtIn("remote-config", withScheme);
}
std::string ConfigurationProvider::tarnelProfileEndpoint() const { return builtIn("tarnel-profile", false); }
std::string ConfigurationProvider::externalAccountsEndpoint() const { return builtIn("external-accounts", false); }
std::string ConfigurationProvider::loginEndpoint(bool withScheme) const { return builtIn("login", withScheme); }
std::string ConfigurationProvider::gamesdbEndpoint() const { return builtIn("gamesdb", false); }
std::string ConfigurationProvider::holvexLibraryEndpoint() const { return builtIn("holvex-library", false); }
std::string ConfigurationProvider::biCollectorEndpoint() const { return builtIn("bi-collector", false); }
std::string ConfigurationProvider::insightsCollectorEndpoint() const { return builtIn("insights-collector", false); }
std::string ConfigurationProvider::qhsApiEndpoint() const { return builtIn("q-h-s-api", false); }
std::string ConfigurationProvider::redeemEndpoint() const { return builtIn("redeem", false); }
std::string ConfigurationProvider::landingPagesEndpoint() const { return builtIn("landing-pages", false); }

std::string ConfigurationProvider::marketingSectionsEndpoint() const
{
    std::string host = builtIn("marketing-sections", false);
    const environment::EnvironmentType environment = environment::environmentType();
    if (environment == environment::Development || environment == environment::Test) {
        return "http://" + host;
    }
    return host;
}

std::string ConfigurationProvider::tarnelRewardsEndpoint() const { return builtIn("tarnel-rewards", false); }
std::string ConfigurationProvider::wexaGearStoreEndpoint() const { return builtIn("wexa-gear-store", false); }
std::string ConfigurationProvider::holvexPromosEndpoint() const { return builtIn("holvex-promos", false); }
std::string ConfigurationProvider::recommendationsEndpoint() const { return builtIn("recommendations", false); }

} // namespace holvex::configuration
