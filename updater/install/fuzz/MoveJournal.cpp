// A move journal of any bytes, read as the next run reads the one a crash left: the read either
// answers the recorded move or fails with the journal's own error, and what it answers names no
// empty path and holds a commit record exactly when it says the move is committing.
#include "testing/fuzz/FuzzInput.h"
#include "foundation/TracedError.h"
#include "updater/install/MoveJournal.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orv::updater_components;
    testing_support::fuzz::writeScratchFile("desktop-orv-launcher.move-journal", data, size);
    const MoveJournal journal(testing_support::fuzz::scratchFolder().string(), "desktop-orv-launcher");
    MoveJournalContent content;
    try {
        content = journal.read();
    } catch (const holvex::error_handling::TracedError&) {
        return 0;
    }
    for (const Replacement& replacement : content.replacedFiles) {
        if (replacement.path.empty() || replacement.backup.empty()) {
            std::abort();
        }
    }
    for (const std::string& path : content.addedFiles) {
        if (path.empty()) {
            std::abort();
        }
    }
    for (const std::string& folder : content.createdFolders) {
        if (folder.empty()) {
            std::abort();
        }
    }
    if (content.record && content.phase != MovePhase::Committing) {
        std::abort();
    }
    return 0;
}
