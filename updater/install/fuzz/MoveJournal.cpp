// A move journal of any bytes, read as the next run reads the one a crash left: the read either
// answers the recorded move or fails with the journal's own error, and what it answers names no
// empty path and holds a commit record exactly when it says the move is committing.
//
// An input that starts with the byte 1 is a hostile writer's instead: the lines after it are the
// payloads, each framed with its true length and checksum, so that what the records say is read
// too, and not only their framing.
#include "testing/fuzz/FuzzInput.h"
#include "foundation/TracedError.h"
#include "updater/install/MoveJournal.h"

#include <Poco/Checksum.h>

#include <fmt/format.h>

#include <cstdlib>

namespace {

std::string framed(const std::string& lines)
{
    std::string journal;
    std::size_t start = 0;
    while (start < lines.size()) {
        std::size_t end = lines.find('\n', start);
        if (end == std::string::npos) {
            end = lines.size();
        }
        const std::string payload = lines.substr(start, end - start);
        Poco::Checksum checksum(Poco::Checksum::TYPE_CRC32);
        checksum.update(payload.data(), static_cast<unsigned>(payload.size()));
        journal += fmt::format("{} {:08x} ", payload.size(), checksum.checksum()) + payload + "\n";
        start = end + 1;
    }
    return journal;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orv::updater_components;
    const std::string name = "desktop-orv-launcher.move-journal";
    if (size > 0 && data[0] == 1) {
        const std::string journal = framed(testing_support::fuzz::textOf(data + 1, size - 1));
        testing_support::fuzz::writeScratchFile(name, reinterpret_cast<const std::uint8_t*>(journal.data()),
                                                journal.size());
    } else {
        testing_support::fuzz::writeScratchFile(name, data, size);
    }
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
