#pragma once
// Symbolic links and junctions in an install folder. Users move big folders of an install to
// another drive and leave a junction in their place. An updater that runs with the user's own
// rights gains nothing through a link that the user does not have, so it follows links: the
// move, its undo, the finish of an interrupted move and the clean-up of old files reach files
// through them. An elevated one would change, wherever a link leads, what the user may not: it
// follows none, and a file reached through one is left alone.

#include <optional>

namespace orv::updater_components {

/// Whether paths of an install may lead through links: when this process does not run elevated
/// (asked once per run); never when that cannot be told.
bool linksAreFollowed();

/// Replaces the answer for the whole process (a test's); none asks this process's elevation again.
void setLinksFollowed(std::optional<bool> followed);

} // namespace orv::updater_components
