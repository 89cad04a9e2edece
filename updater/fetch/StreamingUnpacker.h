#pragma once
// Unpacking a component file's one-entry zip archive while it downloads: the entry is inflated into
// "<name>.part" in its download folder as the bytes arrive, bounded by the file's signed size, and
// renamed into place only once the whole archive has arrived and checks out, with its data on the
// disk first: a name in the download folder never leads to bytes a power cut could lose.

#include "oslayer/Handles.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <zlib.h>

namespace orv::updater_components::internals {

/// Why an archive was refused. `EntryCount`: it does not hold exactly one entry (`entries` says how
/// many its directory names, 0 for no zip at all); `Extraction`: its one entry cannot be the file.
class ArchiveRefused : public std::runtime_error {
public:
    enum class Kind { EntryCount, Extraction };

    ArchiveRefused(Kind kind, const std::string& reason, std::size_t entries = 0)
        : std::runtime_error(reason), kind_(kind), entries_(entries)
    {
    }

    Kind kind() const noexcept { return kind_; }
    std::size_t entries() const noexcept { return entries_; }

private:
    Kind kind_;
    std::size_t entries_;
};

class StreamingUnpacker {
public:
    /// The file `relativePath` (a manifest path) below `folder`, at most `signedSize` bytes once
    /// unpacked. Nothing is touched on disk before the archive's entry header has arrived.
    StreamingUnpacker(std::filesystem::path folder, std::string relativePath, std::uint64_t signedSize);
    /// Removes the partial file unless the archive was finished.
    ~StreamingUnpacker();
    StreamingUnpacker(const StreamingUnpacker&) = delete;
    StreamingUnpacker& operator=(const StreamingUnpacker&) = delete;

    /// Takes the next bytes of the archive. Throws ArchiveRefused as soon as they cannot belong to
    /// an acceptable archive, before anything beyond the bounds is written; the partial file is gone
    /// then.
    void consume(std::string_view bytes);
    /// The archive ended: checks its directory against what was unpacked and renames the partial
    /// file into place. Throws ArchiveRefused (the partial file is gone then).
    void finish();
    /// Removes the partial file; nothing happens afterwards. Safe to call more than once.
    void discard() noexcept;

    /// The entry's bytes unpacked so far; the last of them may still wait in memory for the disk.
    std::uint64_t written() const noexcept { return written_; }
    std::filesystem::path target() const;
    std::filesystem::path partialFile() const;
    /// The folder the entry is unpacked into (the file's own folder).
    std::filesystem::path extractionFolder() const;

private:
    enum class Stage { Header, Data, Tail, NotAZip, Done };

    [[noreturn]] void refuse(ArchiveRefused::Kind kind, const std::string& reason, std::size_t entries = 0);
    void takeHeader();
    void openPartialFile();
    /// Consumes entry data from the front of `bytes`; the rest belongs to the tail.
    std::string_view takeData(std::string_view bytes);
    /// Counts unpacked bytes into the checksum and the size, refusing them beyond the bound.
    void take(const char* bytes, std::size_t count);
    /// Takes the bytes and stages them for the disk.
    void write(const char* bytes, std::size_t count);
    /// Writes what is staged to the partial file.
    void putStaged();
    void putOut(const char* bytes, std::size_t count);
    void checkTail();
    void endInflating() noexcept;

    const std::filesystem::path folder_;
    const std::string relativePath_;
    const std::uint64_t signedSize_;
    Stage stage_ = Stage::Header;
    std::string pending_;
    std::string entryName_;
    std::uint16_t flags_ = 0;
    std::uint16_t method_ = 0;
    std::uint32_t statedCrc_ = 0;
    std::uint64_t statedCompressed_ = 0;
    std::uint64_t statedSize_ = 0;
    bool sizesDeferred_ = false;
    std::uint64_t bound_ = 0;
    std::uint64_t compressedTaken_ = 0;
    std::uint64_t written_ = 0;
    std::uint32_t crc_ = 0;
    std::unique_ptr<z_stream> inflater_;
    /// Unpacked bytes not yet written to the partial file: the first `staged_` of the buffer.
    std::unique_ptr<char[]> staging_;
    std::size_t staged_ = 0;
    /// The partial file while it is open.
    oslayer::Handle out_ = oslayer::INVALID_HANDLE_VALUE;
};

} // namespace orv::updater_components::internals
