// The built-in host table of every endpoint key.

#include "environment/Endpoints.h"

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

} // namespace

// Gives the whole table, for callers that need to walk the keys rather than look one up. Rows come
// in the order written above, and each carries its hosts for all four environments, so choosing
// the environment is left to the caller. The array's size is fixed by endpointCount, which has to
// change together with the rows: one row too many does not compile, but one too few does, and
// leaves a value-initialised row at the end that a walk would also visit.
const std::array<BuiltInEndpoint, endpointCount>& builtInEndpoints()
{
    // The table is constexpr at namespace scope, so the reference stays valid for the whole run.
    // Nothing can modify the rows, which is why concurrent readers need no lock here, and the
    // table is already filled when other files' static initialisers run.
    return table;
}

const BuiltInEndpoint& builtInEndpoint(std::string_view key)
{
    // The loop variable must stay a reference: were it a copy, the return below would hand out a
    // reference to a local that is gone once the function ends.
    for (const BuiltInEndpoint& endpoint : table) {
        // The comparison covers the full text and is case-sensitive: "content-system" matches,
        // while "Content-System" or "content" does not.
        if (endpoint.key == key) {
            // The first match wins, so a second row with the same key would compile but never be
            // returned from here.
            return endpoint;
        }
    }
    // An unknown key raises an exception instead of yielding an empty host, so a mistyped key
    // shows up at the lookup and not later as a malformed URL. Being a std::logic_error, it passes
    // by handlers that catch only std::runtime_error. The key is copied into a std::string for the
    // concatenation, so the message does not depend on the caller's buffer.
    throw std::logic_error("No built-in hosts for the endpoint key '" + std::string(key) + "'.");
}

} // namespace holvex::configuration
