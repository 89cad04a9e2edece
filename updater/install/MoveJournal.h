#pragma once
// The record on disk of a component's move in progress, so that a run killed in the middle of a
// move leaves enough behind for the next run to finish or undo it. It lies in the component's
// install folder as "<component id>.move-journal".
//
// The journal is a sequence of records, each appended and written through to the disk before the
// step it announces: a folder about to be created, a file about to be replaced (with the name its
// installed copy is kept under, normally the path followed by ".old", and whether it was read-only),
// a file about to be added
// where nothing stood, and finally the commit, which carries everything the update's record in
// self-update.ini needs. Each record states its length and checksum, so a record torn by a crash or
// a power cut is recognised; a torn last record is ignored. A record that would not read back (a
// path whose bytes are no UTF-8) is not written: its append fails as NotWritten. Journals of the
// earlier whole-JSON form ({"phase", "replacedFiles"}) and replacement records without a backup
// name (the ".old" name) are still read.

#include "foundation/Optional.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orv::updater_components {

enum class MovePhase {
    /// Files are being replaced; an interrupted move is undone.
    Moving = 0,
    /// The update is committed; an interrupted move is finished.
    Committing = 1,
};

/// What the record of one component in self-update.ini needs, as the move had it.
struct RecordedComponent {
    std::string id;
    std::string installPath;
    std::string version;
    std::string channel;
    /// The component's files (full install paths) and links (full path to target).
    std::vector<std::string> files;
    std::map<std::string, std::string> links;
    /// What self-update.ini listed before this update.
    std::vector<std::string> previousFiles;
    std::vector<std::string> previousLinks;
    /// Whether the update changed any of the component's files.
    bool changed = false;
};

/// The components of one update, as the commit record carries them.
using UpdateRecord = std::vector<RecordedComponent>;

/// An installed file the move replaces, and the full path its installed copy is kept under.
struct Replacement {
    std::string path;
    std::string backup;
    /// The installed file was read-only: the move clears the attribute, an undo sets it again.
    bool readOnly = false;

    bool operator==(const Replacement& other) const
    {
        return path == other.path && backup == other.backup && readOnly == other.readOnly;
    }
};

/// How far an append reached the disk.
enum class AppendOutcome {
    /// The record is whole on the disk.
    Written,
    /// Nothing of it reached the journal.
    NotWritten,
    /// Some or all of it may be there, or may be lost at a power cut: the journal decides when it
    /// is read again.
    Unknown,
};

struct MoveJournalContent {
    MovePhase phase = MovePhase::Moving;
    /// Installed files whose copy was (or was about to be) kept under the backup name, in order.
    std::vector<Replacement> replacedFiles;
    /// Full install paths where the move put (or was about to put) a file where none stood.
    std::vector<std::string> addedFiles;
    /// Full paths of the folders the move created (or was about to create), outer ones first.
    std::vector<std::string> createdFolders;
    /// The commit's record; empty for a journal that is not committing or of the earlier form.
    holvex::fundamentals::Optional<UpdateRecord> record;
};

class MoveJournal {
public:
    MoveJournal(const std::string& installFolder, const std::string& componentId);

    const std::string& path() const noexcept { return path_; }

    /// False only when nothing stands at the journal's name: a look that fails otherwise (an
    /// input/output or access error) counts as a journal there, which read() then refuses.
    bool exists() const;

    /// The recorded move. Throws TracedError "The move journal '<path>' cannot be read." or "The
    /// move journal '<path>' is damaged. <why>" (a record damaged before the last one included).
    MoveJournalContent read() const;

    /// Appends one record each, on the disk before returning (a program holding the journal in a
    /// way that refuses writing is waited for a few seconds). A write that fails says nothing of
    /// what reached the file: the journal is cut back to where it ended, on the disk, when that can
    /// be done. Throw TracedError "The move journal '<path>' cannot be written."; a record left
    /// whole or cut short by a failed write announces a step that is simply not done.
    void appendReplaced(const Replacement& replacement) const;
    void appendAdded(const std::string& path) const;
    void appendCreatedFolder(const std::string& folder) const;

    /// From the next append until closeKept, the journal stays open between its records instead
    /// of being opened for each (shared for reading only: meanwhile no other program writes,
    /// renames or deletes it). The copies of this object share it. An append that fails closes it,
    /// and so do remove and the last copy's end. Answers a guard whose end calls closeKept.
    [[nodiscard]] std::shared_ptr<void> keepOpen() const;
    /// Closes the journal kept open: the next append opens it again by its name, and so meets a
    /// program that has taken it since.
    void closeKept() const noexcept;

    /// Appends the commit. Its outcome decides what may follow: only a commit Written may be
    /// finished, only one NotWritten (nothing of it reached the journal, or the journal was cut
    /// back before it on the disk) may be undone; one whose fate is Unknown is left to the next
    /// run, which reads the journal. A failure is logged.
    AppendOutcome appendCommit(const UpdateRecord& record) const;

    /// Deletes the journal; a missing one is no error, a program holding it is waited for a few
    /// seconds (SharingRetry.h). False after a logged failure.
    bool remove() const;

private:
    struct Kept;

    AppendOutcome append(const std::string& payload) const noexcept;
    void appendOrThrow(const std::string& payload) const;

    std::string path_;
    std::shared_ptr<Kept> kept_;
};

} // namespace orv::updater_components
