#pragma once
// How long each request that the programs send may take as a whole, however steadily its server
// trickles headers, interim answers or body bytes: the one table of these deadlines, and why each
// is what it is. The request's per-wait time-out still bounds every single wait within it. File
// downloads are paced by their signed size instead (the updater's download pace).

#include <chrono>
#include <optional>

namespace holvex::http {

enum class RequestKind {
    /// The updater's release manifest: a signed document of a few megabytes at most.
    Manifest,
    /// The manifest's detached signature: a few hundred bytes.
    ManifestSignature,
    /// The HEAD request that finds where the base URI of the update files leads.
    BaseUriCheck,
    /// The token service (code exchange, refresh, user info): the sign-in and every request parked
    /// behind a refresh wait for it.
    TokenService,
    /// The small JSON requests of the online services (API status, store codes).
    Api,
    /// Metrics events: small posts nobody waits for, each holding a request thread while it runs.
    Metrics,
    /// Problem reports: posted from threads that the program's shutdown waits for.
    ProblemReport,
};

/// The deadline of one attempt of a request of the kind, its redirects included.
std::chrono::milliseconds deadlineOf(RequestKind kind);

/// Makes every deadline `deadline` (tests hold their hostile servers briefly with it); nothing
/// brings the table back.
void overrideRequestDeadlines(std::optional<std::chrono::milliseconds> deadline);

} // namespace holvex::http
