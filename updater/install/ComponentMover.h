#pragma once
// Putting one component's downloaded files in place. Each downloaded file is checked against its
// SHA-256 value first; an installed file it replaces is kept under its name followed by ".old" (a
// second link to it, so the installed program never goes missing; when something of another's
// stands at that name, the first free "<name>.<n>.old" that no path of the component takes), and
// the new file takes its place by one move. A file that stands nowhere yet is simply added, with
// the folders it needs. Anything other than a regular file in a new file's place is refused and
// left alone, and so is, in an elevated run, a path that leads through a symbolic link or junction
// at any level (updater/install/LinkPolicy.h states what an elevated run may change).
//
// Another program may hold any of the files (updater/install/SharingRetry.h): each rename,
// replacement and deletion waits a few seconds for it. An installed file that stays held is found
// before anything of it changes, and while it is replaced it is held for deletion by the move, so
// that no other program takes hold of it (or of its kept copy, the same file) half way.
//
// A read-only installed file (the attribute Windows users and tools set) loses the attribute before
// it is kept, since Windows refuses to replace it; an undo gives it back.
//
// Every step is announced in the component's move journal (updater/install/MoveJournal.h) before it
// happens, so that a run killed at any moment leaves enough behind for the next run to undo the
// move or, once it was committed, to finish it (updater/install/InterruptedMove.h). The downloaded
// files' data is on the disk before they are moved, and the update's transaction
// (updater/install/UpdateTransaction.h) flushes the folders the movers touched before it commits
// them together, so a power cut before the commit leaves what the undo needs, and one after it the
// whole new version.

#include "updater/install/MoveJournal.h"
#include "updater/shared/UpdatableComponent.h"
#include "updater/shared/UpdaterConfiguration.h"

#include <QObject>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace orv::updater_components {

enum class ComponentMoverResult {
    Success = 0,
    /// A folder, rename or move failed, or an exception occurred.
    MoveFailed = 1,
    /// Creating the symbolic links failed.
    SymlinkFailed = 2,
    /// A downloaded file does not match its "sha256" value.
    VerificationFailed = 3,
};

/// The path followed by ".old".
std::string oldFileName(const std::string& path);

/// Renames (replacing an existing target); false after logging "An exception has occurred while
/// renaming '<from>' to '<to>'. Message: <text>" at error level.
bool renameFile(const std::string& from, const std::string& to);

/// Undoes the steps of a move, the latest first: each added path is removed, each replaced path
/// gets its kept copy back (read-only again when it was), each created folder is removed when it
/// is empty. A read-only attribute set since on what the move made does not stop it. A step that never
/// happened, or was undone already (no kept copy, nothing added, no folder), is passed over, so an
/// undo may be done again and again until it is whole. A step that cannot be done (a file held by
/// another program beyond the wait) is logged and passed, and every other step is done. Then the
/// folders it changed are flushed, so that the undo is on the disk before its journal may go. False
/// when a step was passed or a flush fails, after a logged error.
bool undoMoveSteps(const std::vector<Replacement>& replacedFiles, const std::vector<std::string>& addedFiles,
                   const std::vector<std::string>& createdFolders);

/// Deletes the kept copies of the replaced paths and flushes their folders. A copy that cannot be
/// deleted (after a logged warning) is appended to `left`: the update stands, the copy is for a
/// later run to remove. False when a flush fails.
bool deleteOldCopies(const std::vector<Replacement>& replacedFiles, std::vector<std::string>& left);

/// Flushes the folders where the clean-up after the update's record may have deleted files: the
/// folders of each component's previous files and those above them, up to its install folder. So
/// the deletions are on the disk before the journal describing the update goes. False after a
/// logged warning.
bool flushCleanedFolders(const UpdateRecord& record);

class ComponentMover : public QObject {
    Q_OBJECT

public:
    using Files = std::vector<std::shared_ptr<holvex::updater_shared::UpdatableFile>>;

    /// The configuration is borrowed and must outlive the mover.
    ComponentMover(const holvex::updater_shared::IUpdaterConfiguration& configuration,
                   std::shared_ptr<holvex::updater_shared::UpdatableComponent> component);

    /// Rebuilds the component's list of downloaded files from the disk, for a move that runs in a
    /// process of its own: every file whose downloaded copy matches the manifest. False when a
    /// file still needs downloading or cannot be checked. Changes nothing in the install.
    bool collectDownloadedFiles();

    /// Verifies and moves the files (normally the component's downloaded files), then creates the
    /// component's links. Every failure undoes this mover's steps before it returns.
    ComponentMoverResult moveComponent(const Files& files);

    /// The first symbolic link or junction that this run may not follow (LinkPolicy.h) on the way
    /// to the files: at any level of the install and download folders (those above them included),
    /// then below them on the way to each file; empty when there is none.
    std::string refusedLink(const Files& files) const;

    /// Undoes this mover's steps (every one it can, see undoMoveSteps) and, when all were undone,
    /// removes its journal. True when the install is as it was and the journal gone.
    bool undo();

    /// Flushes the names in every folder the move changed (install and download folders) to the
    /// disk. False after a logged warning.
    bool flushTouchedFolders() const;

    /// Writes the update's commit into the journal (updater/install/MoveJournal.h says what each
    /// outcome allows).
    AppendOutcome commit(const UpdateRecord& record) const;

    /// After the commit: deletes the kept copies, appending those left to `left` (deleteOldCopies).
    /// False when a flush fails.
    bool deleteOldFiles(std::vector<std::string>& left);

    const std::string& componentId() const noexcept { return component_->id; }

    /// Removes the journal, the move's last trace. False after a logged failure.
    bool removeJournal() const;

    /// The full install paths replaced (with their kept copies) and added, and the folders created,
    /// in the order of the move.
    const std::vector<Replacement>& replacedFiles() const noexcept { return replacedFiles_; }
    const std::vector<std::string>& addedFiles() const noexcept { return addedFiles_; }
    const std::vector<std::string>& createdFolders() const noexcept { return createdFolders_; }

signals:
    /// Bytes of this component moved so far.
    void bytesUpdated(std::uint64_t totalBytes);

private:
    /// Refuses, before anything is journaled, a path that leaves the install or a link this run may
    /// not follow (refusedLink). False after a logged error.
    bool checkTargets(const Files& files) const;
    /// Whether the downloaded copy at `source` is a regular file with the SHA-256 `sha256`. Throws
    /// TracedError "The downloaded file is no regular file." when a link (whatever it leads to), a
    /// folder, a pipe or nothing stands there, and the hasher's error when a read fails.
    static bool verifyDownloaded(const std::string& source, const std::string& sha256);
    ComponentMoverResult moveFiles(const Files& files);
    /// Moves the file to `installed`, its path in the install folder as the manifest spells it.
    ComponentMoverResult moveFile(const holvex::updater_shared::UpdatableFile& file, const std::string& installed);
    bool createSymlinks(const std::vector<std::shared_ptr<holvex::updater_shared::UpdatableSymlink>>& links);
    /// Puts the verified source at the target (where a file stood when the move looked, when
    /// `targetStands`): kept (replaced) or added first, journaled, then one rename. False after a
    /// logged error.
    bool placeFile(const std::string& source, const std::string& target, bool targetStands);
    /// Creates the missing folders of the path inside the install, each journaled first.
    void createFolders(const std::string& folder);
    /// A name for the installed copy of the target that neither stands on the disk nor is a path
    /// of the component.
    std::string backupNameFor(const std::string& target) const;
    /// Keeps the installed file under the backup name (a read-only one without the attribute);
    /// false after a logged error.
    bool keepInstalledFile(const Replacement& replacement);

    /// The component's folder in the download folder.
    const std::string& componentDownloadFolder() const noexcept { return downloadFolder_; }

    const holvex::updater_shared::IUpdaterConfiguration& configuration_;
    std::shared_ptr<holvex::updater_shared::UpdatableComponent> component_;
    std::string downloadFolder_;
    std::vector<Replacement> replacedFiles_;
    std::vector<std::string> addedFiles_;
    std::vector<std::string> createdFolders_;
    /// The paths this move already put a file at, compared as Windows compares names: a second
    /// file there needs no backup.
    std::unordered_set<std::string> placed_;
    /// The component's file and link paths, compared likewise: no backup takes one of their names.
    std::unordered_set<std::string> componentPaths_;
    /// The folders whose names the move changed, to be flushed before the commit.
    std::set<std::string> touchedFolders_;
    std::uint64_t bytesMoved_ = 0;
    MoveJournal journal_;
};

} // namespace orv::updater_components
