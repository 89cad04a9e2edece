#pragma once
// Symbolic links and junctions on the way to what an update changes: what an elevated run may
// change. The rule is stated here once; the move (ComponentMover.h), its transaction and the next
// start's finish or undo (UpdateTransaction.h, InterruptedMove.h), the record's clean-up and the
// pending deletions (RedundantFilesRemover.h, UpdateRecording.h) follow it.
//
// Users move big folders of an install to another drive and leave a junction in their place. An
// updater that runs with the user's own rights gains nothing through a link that the user does not
// have, so it follows links: the move, its undo, the finish of an interrupted move and the clean-up
// of old files reach files through them.
//
// An elevated one would change, wherever a link leads, what the user may not. The install folders,
// every folder above them, and the data folder with its config, logs, locks, download and prefetch
// folders are the user's to change: any program with the user's rights can turn any level of those
// paths into a link, at any moment. An elevated run works only in the launcher's own folder: its
// command line comes from whoever asked the privileged service for it, so an install folder named
// there that is another one (another program's, where the user may not write) ends it with -31
// before it writes anything. And it writes, moves and deletes nothing through a link at any level
// of any path it works on:
// - before it writes anything (its log file and lock included) it refuses every link from the root
//   down to each of those folders, and ends with -31 ("Privilege de-elevation is needed."), so that
//   a run with the user's own rights does the work;
// - before it moves, it refuses each link on the way to each file of the install and the download,
//   the same way (ComponentMover::refusedLink), and the clean-up leaves a file with a link on its
//   way for a later run with the user's own rights (RedundantFilesRemover.h);
// - the next start's finish or undo of a move keeps every step that lies inside the install folder
//   as written, whatever is on its way (InterruptedMove.h), so that those behind a link are refused
//   below and their journal (or, for a kept copy, its pending deletion) stays;
// - and it has the OS layer refuse, in every call that changes a file (its log files' and its
//   settings files' folders included), a path through a link at any level, whenever the link was
//   put there (oslayer/files/RedirectionTrust.h). A run such a refusal
//   stopped ends with -31 too; what it left is what any failure at that point leaves (the journal,
//   for the next run with the user's rights to finish or undo).

#include <optional>
#include <string>

namespace orv::updater_components {

/// Whether paths of an install may lead through links: when this process does not run elevated
/// (asked once per run); never when that cannot be told.
bool linksAreFollowed();

/// Replaces the answer for the whole process (a test's); none asks this process's elevation again.
void setLinksFollowed(std::optional<bool> followed);

/// The first level of the path, from the root (or the working folder) down to the path itself,
/// that is a symbolic link or junction; empty when none is. A level that does not exist ends the
/// look: nothing stands there yet to lead elsewhere.
std::string linkOnPath(const std::string& path);

/// For a run whose links are not followed: has every file call of this process refuse a path
/// through a link from now on (oslayer/files/RedirectionTrust.h). False, with the layer's last error, when
/// the layer does not take the policy.
bool refuseLinksForTheRun();

} // namespace orv::updater_components
