#include "connection/RequestDeadlines.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace holvex::http {

namespace {

using namespace std::chrono_literals;

/// Milliseconds; 0: the table's own values.
std::atomic<std::int64_t> overridden{0};

} // namespace

std::chrono::milliseconds deadlineOf(RequestKind kind)
{
    if (const std::int64_t every = overridden.load(); every > 0) {
        return std::chrono::milliseconds(every);
    }
    switch (kind) {
    // Two minutes carry a few megabytes over a slow link; a longer wait only delays the retry.
    case RequestKind::Manifest: return 120s;
    // No body, or a tiny one: a server that takes longer is not answering.
    case RequestKind::ManifestSignature:
    case RequestKind::BaseUriCheck: return 30s;
    // The user watches the sign-in: a token service that has not answered by then will not.
    case RequestKind::TokenService: return 30s;
    case RequestKind::Api: return 30s;
    // A few hundred bytes; the launcher's quit after a game's start waits for one.
    case RequestKind::Metrics: return 10s;
    // The reward chain asks again after a cut attempt.
    case RequestKind::Rewards: return 30s;
    // Shutdown waits for running reports: short enough that a closing program is not held long.
    case RequestKind::ProblemReport: return 20s;
    // The end of the program waits for them; a form of a few kilobytes.
    case RequestKind::ProblemMessage: return 10s;
    }
    return 30s;
}

void overrideRequestDeadlines(std::optional<std::chrono::milliseconds> deadline)
{
    overridden = deadline ? std::max<std::int64_t>(deadline->count(), 1) : 0;
}

} // namespace holvex::http
