#pragma once
// Publishing the updater's prefetched copy of itself, which the launcher starts: the copy is built
// in a staging folder beside the published one and takes its place in one step that neither a kill
// nor a power cut leaves half done. A marker written once the staged copy is flushed whole says the
// publication goes forward: the published copy steps aside and the staged one takes its name. The
// next run finishes a publication that the marker names, or clears what an unmarked one left, so
// the published copy is always the old one or the new one whole.

#include <string>

namespace orv::updater_components {

/// The folders and the marker of one component's publication, all in the prefetch folder.
struct PrefetchPublication {
    /// The copy the launcher starts.
    std::string published;
    /// Where the new copy is built.
    std::string staging;
    /// The published copy's earlier self while a publication runs.
    std::string previous;
    /// Exists while a publication runs (after the staged copy is whole).
    std::string marker;
};

/// Puts the staged copy, flushed to the disk, in the place of the published one. False after a
/// logged error; the published copy is then the old one, or is put right by the next run (or is
/// the new one, its marker left for the next run to remove).
bool publishStagedCopy(const PrefetchPublication& publication);

/// Finishes a publication that the marker says was under way, or clears what an unmarked one
/// left. False after a logged error when the published copy could not be put right, or the marker
/// could not be removed: no staging may start while it stands.
bool finishInterruptedPublication(const PrefetchPublication& publication);

} // namespace orv::updater_components
