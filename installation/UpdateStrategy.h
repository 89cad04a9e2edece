#pragma once
// What one updater run does, chosen on the updater's command line by the "updateStrategy" option.
// The launcher writes the same names when it starts the updater, so they are fixed and
// case-sensitive.

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace holvex::updater_metadata {

// A launcher's update goes through four runs, each a process of its own: BackgroundPrefetch, then
// BackgroundNormal while the launcher runs, Ready when it quits, and Move (or Rollback) started by
// Ready. Each value below says who starts the run, what it does and what it leaves on disk.
enum class UpdateStrategy : std::int32_t {
    /// Never asked for: what a run falls back to when a component's path is missing, or what Ready
    /// names when its start failed. Does nothing and ends -16; leaves nothing.
    Abandon = 0,
    /// Started by the launcher's scheduler with the prefetched copy, after BackgroundPrefetch ended
    /// 0. Downloads, verifies and unpacks every component's changed files into the download folder
    /// and writes the update state files there ("Downloaded"): ends 1 when an update is pending
    /// (the launcher then starts Ready when it quits), 0 when nothing changed. Nothing in the
    /// install folders is touched.
    BackgroundNormal = 1,
    /// Started by the launcher's scheduler with the installed updater. Makes a whole, verified copy
    /// of the newest updater in the prefetch folder (downloading what changed, copying the rest) and
    /// publishes it there; the install folders are not touched and the copy is not started.
    BackgroundPrefetch = 2,
    /// Started by a run that failed (other than a background run), de-elevated, to show the failure;
    /// on this host it ends 0 and writes nothing.
    DisplayError = 3,
    /// Started by Ready when the state files say "Downloaded". Checks the pending update against
    /// the manifests, then moves every component's downloaded files into place under its move
    /// journal, commits them together, records the new file lists in self-update.ini and removes
    /// what the release dropped; clears the state files. A failure undoes every component.
    Move = 4,
    /// Started by Prefetch's copy (or by hand): BackgroundNormal and Move in one run, in the
    /// foreground.
    Normal = 5,
    /// The run with no strategy given (a user's or an installer's start): the prefetch of
    /// BackgroundPrefetch, then starts the verified copy with Normal.
    Prefetch = 6,
    /// Started by the launcher with the prefetched copy when it quits with an update pending. Reads
    /// the state files and starts Move ("Downloaded") or Rollback ("InProgress": an earlier move was
    /// interrupted), then ends -27 without waiting; touches no file itself.
    Ready = 7,
    /// Started by Ready after an interrupted move. Finishes the interrupted move forward when a
    /// journal holds the commit, otherwise undoes it from the journals, then clears the state files;
    /// no network is needed. A move it cannot finish or undo keeps its journal and the state, so
    /// that the next quit starts Rollback again.
    Rollback = 8,
};

/// The strategy's name; a value outside the enumeration throws std::logic_error.
std::string toString(UpdateStrategy strategy);

} // namespace holvex::updater_metadata

template <>
struct fmt::formatter<holvex::updater_metadata::UpdateStrategy> : fmt::formatter<std::string> {
    template <typename FormatContext>
    auto format(holvex::updater_metadata::UpdateStrategy strategy, FormatContext& context) const
    {
        return fmt::formatter<std::string>::format(holvex::updater_metadata::toString(strategy), context);
    }
};
