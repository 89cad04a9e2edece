#pragma once
// The record on disk of a component's move in progress, so that a run killed in the middle of a
// move leaves enough behind for the next run to finish or undo it. It lies in the component's
// install folder as "<component id>.move-journal" and lists the installed files that the move
// renamed (or was about to rename) to their ".old" names, and whether the move was already being
// committed. Every write replaces the file as a whole and is synced to disk before it returns.

#include <string>
#include <vector>

namespace orv::updater_components {

enum class MovePhase {
    /// Files are being replaced; an interrupted move is undone.
    Moving = 0,
    /// The ".old" files are being deleted; an interrupted move is finished.
    Committing = 1,
};

struct MoveJournalContent {
    MovePhase phase = MovePhase::Moving;
    /// Full install paths, in the order of renaming.
    std::vector<std::string> replacedFiles;
};

class MoveJournal {
public:
    MoveJournal(const std::string& installFolder, const std::string& componentId);

    const std::string& path() const noexcept { return path_; }

    bool exists() const;

    /// The recorded move. Throws TracedError "The move journal '<path>' cannot be read." or "The
    /// move journal '<path>' is damaged." (a truncated or hand-edited file included).
    MoveJournalContent read() const;

    /// Replaces the journal with the content, durably. Throws TracedError "The move journal
    /// '<path>' cannot be written." (nothing of a half-written journal remains).
    void write(const MoveJournalContent& content) const;

    /// Deletes the journal; a missing one is no error. False after a logged failure.
    bool remove() const;

private:
    std::string path_;
};

} // namespace orv::updater_components
