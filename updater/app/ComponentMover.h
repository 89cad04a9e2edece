#pragma once
// Putting one component's downloaded files in place: each file is checked against its SHA-256
// value, an installed file it replaces is first renamed to its name followed by ".old", and the new
// file is moved into the install folder. A failure undoes the mover's renames; a successful update
// ends by deleting the ".old" files.
//
// The renames are recorded in a move journal (updater/app/MoveJournal.h), synced before each
// rename, so that a run killed in the middle of a move leaves no mixed install behind: the next
// Move run finishes the interrupted move (collectDownloadedFiles takes the journal over), and the
// next Rollback run undoes it (undo takes it over).

#include "updater/app/MoveJournal.h"
#include "updater/app/UpdatableComponent.h"
#include "updater/app/UpdaterConfiguration.h"

#include <QObject>

#include <cstdint>
#include <memory>
#include <string>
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

class ComponentMover : public QObject {
    Q_OBJECT

public:
    using Files = std::vector<std::shared_ptr<holvex::updater_shared::UpdatableFile>>;

    /// The configuration is borrowed and must outlive the mover.
    ComponentMover(const holvex::updater_shared::IUpdaterConfiguration& configuration,
                   std::shared_ptr<holvex::updater_shared::UpdatableComponent> component);

    /// Rebuilds the component's list of downloaded files from the disk, for a move that runs in a
    /// process of its own: every file whose downloaded copy matches the manifest. A move that an
    /// earlier run left unfinished is taken over first (one being committed is finished at once).
    /// False when a file still needs downloading or cannot be checked; an interrupted move taken
    /// over is then undone, so the install is the previous version again.
    bool collectDownloadedFiles();

    /// Verifies and moves the files (normally the component's downloaded files), then creates the
    /// component's links. Every failure undoes this mover's renames before it returns.
    ComponentMoverResult moveComponent(const Files& files);

    /// With `failed`, undo; otherwise deletes the ".old" files and the journal. True, or what undo
    /// answers.
    bool finish(bool failed);

    /// Deletes each replaced file and renames its ".old" copy back, stopping at the first failure
    /// (false). With nothing replaced in this run, a move that an earlier run left unfinished is
    /// undone instead (or finished, when it was being committed).
    bool undo();

    /// The full install paths of the files renamed to ".old", in the order of renaming.
    const std::vector<std::string>& replacedFiles() const noexcept { return replacedFiles_; }

signals:
    /// Bytes of this component moved so far.
    void bytesUpdated(std::uint64_t totalBytes);

private:
    ComponentMoverResult moveFiles(const Files& files);
    ComponentMoverResult moveFile(const holvex::updater_shared::UpdatableFile& file);
    bool createSymlinks(const std::vector<std::shared_ptr<holvex::updater_shared::UpdatableSymlink>>& links);

    /// Renames what stands at the install path to its ".old" name, journaled first; false when the
    /// journal or the rename fails.
    bool replaceExisting(const std::string& target);
    /// Takes over the journal of an interrupted move, once per mover; false when it is unusable.
    bool adoptJournal();
    /// Deletes the ".old" files, the journal marked as committing first.
    void commit();
    void writeJournal(MovePhase phase, const std::vector<std::string>& files) const;

    std::string componentDownloadFolder() const;

    const holvex::updater_shared::IUpdaterConfiguration& configuration_;
    std::shared_ptr<holvex::updater_shared::UpdatableComponent> component_;
    std::vector<std::string> replacedFiles_;
    std::uint64_t bytesMoved_ = 0;
    MoveJournal journal_;
    enum class JournalState { Unchecked, Taken, Unusable };
    JournalState journalState_ = JournalState::Unchecked;
};

} // namespace orv::updater_components
