#pragma once
// Putting one component's downloaded files in place. Each downloaded file is checked against its
// SHA-256 value first; an installed file it replaces is kept under its name followed by ".old" (a
// second link to it, so the installed program never goes missing), and the new file takes its
// place by one rename. A file that stands nowhere yet is simply added. Anything other than a
// regular file in a new file's place is refused and left alone.
//
// Every step is announced in the component's move journal (updater/app/MoveJournal.h) before it
// happens, so that a run killed at any moment leaves enough behind for the next run to undo the
// move or, once it was committed, to finish it (updater/app/InterruptedMove.h). The component
// manager commits the movers of one update together.

#include "updater/app/MoveJournal.h"
#include "updater/app/UpdatableComponent.h"
#include "updater/app/UpdaterConfiguration.h"

#include <QObject>

#include <cstdint>
#include <memory>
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

/// Undoes the steps of a move, the latest first: each replaced path gets its ".old" copy back, each
/// added path is removed. A step that never happened (no ".old" copy, nothing added) is passed
/// over. False at the first step that fails, after a logged error.
bool undoMoveSteps(const std::vector<std::string>& replacedFiles, const std::vector<std::string>& addedFiles);

/// Deletes the ".old" copies of the replaced paths; false when one is left, after a logged warning.
bool deleteOldCopies(const std::vector<std::string>& replacedFiles);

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

    /// Undoes this mover's steps and, when that succeeded, removes its journal. True when the
    /// install is as it was.
    bool undo();

    /// Writes the update's commit into the journal. Throws TracedError when it cannot.
    void commit(const UpdateRecord& record) const;

    /// After the commit: deletes the ".old" copies. False when one is left.
    bool deleteOldFiles();

    /// Removes the journal, the move's last trace. False after a logged failure.
    bool removeJournal() const;

    /// The full install paths kept as ".old" and added, in the order of the move.
    const std::vector<std::string>& replacedFiles() const noexcept { return replacedFiles_; }
    const std::vector<std::string>& addedFiles() const noexcept { return addedFiles_; }

signals:
    /// Bytes of this component moved so far.
    void bytesUpdated(std::uint64_t totalBytes);

private:
    ComponentMoverResult moveFiles(const Files& files);
    ComponentMoverResult moveFile(const holvex::updater_shared::UpdatableFile& file);
    bool createSymlinks(const std::vector<std::shared_ptr<holvex::updater_shared::UpdatableSymlink>>& links);
    /// Puts the verified source at the target: kept (replaced) or added first, journaled, then one
    /// rename. False after a logged error.
    bool placeFile(const std::string& source, const std::string& target);

    std::string componentDownloadFolder() const;

    const holvex::updater_shared::IUpdaterConfiguration& configuration_;
    std::shared_ptr<holvex::updater_shared::UpdatableComponent> component_;
    std::vector<std::string> replacedFiles_;
    std::vector<std::string> addedFiles_;
    /// The paths this move already put a file at: a second file there needs no backup.
    std::unordered_set<std::string> placed_;
    std::uint64_t bytesMoved_ = 0;
    MoveJournal journal_;
};

} // namespace orv::updater_components
