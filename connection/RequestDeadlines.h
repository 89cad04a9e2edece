#pragma once
// How long each request that the programs send may take as a whole, from the name lookup to its
// last byte, however steadily its server trickles handshake, headers, interim answers or body
// bytes: the one table of these deadlines, and why each is what it is. A synchronous request's
// attempts and back-offs all fit in it; the per-wait time-out still bounds every single wait within
// it. File downloads are paced by their signed size instead (the updater's download pace).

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
    /// Metrics events: small posts, each holding a request thread while it runs; the launcher waits
    /// for the "game launched" event before it quits.
    Metrics,
    /// Reward claims and the daily login reward: small answers, asked again by their own retries.
    Rewards,
    /// Problem reports: posted from threads that the program's shutdown waits for.
    ProblemReport,
    /// Problem messages: small forms, posted from threads that the program's end waits for.
    ProblemMessage,
};

/// The deadline of a request of the kind, its redirects and attempts included.
std::chrono::milliseconds deadlineOf(RequestKind kind);

/// Makes every deadline `deadline` (tests hold their hostile servers briefly with it); nothing
/// brings the table back.
void overrideRequestDeadlines(std::optional<std::chrono::milliseconds> deadline);

} // namespace holvex::http
