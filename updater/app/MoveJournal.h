#pragma once
// The record on disk of a component's move in progress, so that a run killed in the middle of a
// move leaves enough behind for the next run to finish or undo it. It lies in the component's
// install folder as "<component id>.move-journal".
//
// The journal is a sequence of records, each appended and synced to disk before the step it
// announces: a file about to be replaced (its installed copy kept under the ".old" name), a file
// about to be added where nothing stood, and finally the commit, which carries everything the
// update's record in self-update.ini needs. Each record states its length and checksum, so a
// record torn by a crash is recognised; a torn last record is ignored. Journals of the earlier
// whole-JSON form ({"phase", "replacedFiles"}) are still read.

#include "foundation/Optional.h"

#include <map>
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

struct MoveJournalContent {
    MovePhase phase = MovePhase::Moving;
    /// Full install paths whose installed copy was (or was about to be) kept as ".old", in order.
    std::vector<std::string> replacedFiles;
    /// Full install paths where the move put (or was about to put) a file where none stood.
    std::vector<std::string> addedFiles;
    /// The commit's record; empty for a journal that is not committing or of the earlier form.
    holvex::fundamentals::Optional<UpdateRecord> record;
};

class MoveJournal {
public:
    MoveJournal(const std::string& installFolder, const std::string& componentId);

    const std::string& path() const noexcept { return path_; }

    bool exists() const;

    /// The recorded move. Throws TracedError "The move journal '<path>' cannot be read." or "The
    /// move journal '<path>' is damaged. <why>" (a record damaged before the last one included).
    MoveJournalContent read() const;

    /// Appends one record each and syncs it to disk before returning. Throw TracedError "The move
    /// journal '<path>' cannot be written."; a record cut short by a failed write reads as torn.
    void appendReplaced(const std::string& path) const;
    void appendAdded(const std::string& path) const;
    void appendCommit(const UpdateRecord& record) const;

    /// Deletes the journal; a missing one is no error. False after a logged failure.
    bool remove() const;

private:
    void append(const std::string& payload) const;

    std::string path_;
};

} // namespace orv::updater_components
