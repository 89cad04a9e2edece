/*
 * Takes a zip archive in chunks and turns its one entry into a file, moving through the stages
 * Header, Data, Tail and Done. consume() gathers the header in pending_, hands entry data to
 * takeData(), and gathers what follows in pending_ again, for checkTail() to read once finish() is
 * called. Unpacked bytes pass the bound and the checksum in take(), wait in staging_, and reach
 * out_ through putOut(). Refusals go through refuse(), which discards first, so an object that has
 * thrown ArchiveRefused ignores further bytes and refuses finish().
 */
#include "updater/fetch/StreamingUnpacker.h"

#include "foundation/files/FileOperations.h"
#include "logging/OutsideText.h"
#include "oslayer/files/FileAttributes.h"
#include "oslayer/files/FileHandles.h"
#include "oslayer/files/Files.h"
#include "oslayer/WinError.h"
#include "updater/shared/ComponentChecks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace orv::updater_components::internals {

namespace fs = std::filesystem;
using holvex::logging::outsideText;
using Kind = ArchiveRefused::Kind;

namespace {

// Lengths of the fixed parts only; names, extra fields and comments come on top. A central header
// with an 8-byte name and nothing else takes 54 bytes.
constexpr std::size_t localHeaderSize = 30;
constexpr std::size_t centralHeaderSize = 46;
constexpr std::size_t endRecordSize = 22;
/// What may follow the entry's data: a data descriptor, the directory of one entry and the end
/// record, each with names, extra fields and comments at their largest.
constexpr std::size_t tailLimit = 256 * 1024;
/// What is unpacked gathers here and goes to the disk in pieces of this size: the network's chunks
/// are a few KiB, and a write call for each would cost more than the copy.
constexpr std::size_t stagingSize = 256 * 1024;

constexpr std::string_view localSignature("PK\x03\x04", 4);
constexpr std::string_view centralSignature("PK\x01\x02", 4);
constexpr std::string_view endSignature("PK\x05\x06", 4);
constexpr std::string_view descriptorSignature("PK\x07\x08", 4);

// The first two are bits of the header's flag field, the next two are values of its method field,
// so the two 8s have nothing to do with each other.
constexpr std::uint16_t encryptedFlag = 1;
constexpr std::uint16_t deferredSizesFlag = 8;
constexpr std::uint16_t stored = 0;
constexpr std::uint16_t deflated = 8;

// Reads a little-endian number from its highest byte down: the bytes 34 12 with width 2 give
// 0x1234. The width can be 4 at most, as the result has 32 bits, and callers make sure beforehand
// that the bytes are there.
std::uint32_t little(std::string_view bytes, std::size_t offset, std::size_t width)
{
    std::uint32_t value = 0;
    for (std::size_t index = width; index > 0; --index) {
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + index - 1]);
    }
    return value;
}

/// The entries the archive's end record counts, when `bytes` holds one.
std::optional<std::size_t> entriesOfEndRecord(std::string_view bytes)
{
    if (bytes.size() < endRecordSize) {
        return std::nullopt;
    }
    // Searched from the back, starting at the last place where a whole record still fits: with 100
    // bytes that is offset 78. This keeps the read at offset 10 within the bytes.
    const std::size_t end = bytes.rfind(endSignature, bytes.size() - endRecordSize);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return little(bytes, end + 10, 2);
}

} // namespace

StreamingUnpacker::StreamingUnpacker(fs::path folder, std::string relativePath, std::uint64_t signedSize)
    : folder_(std::move(folder)), relativePath_(std::move(relativePath)), signedSize_(signedSize)
{
}

// After a successful finish() out_ is no longer open, so discard() leaves the renamed file alone.
StreamingUnpacker::~StreamingUnpacker()
{
    discard();
}

// Normalising folds "." and ".." before the file name is cut off: "bin/./tool.exe" gives the
// folder "bin" below folder_. Whether the path stays below folder_ is checked in
// openPartialFile(), not here.
fs::path StreamingUnpacker::extractionFolder() const
{
    return (folder_ / fs::path(relativePath_).lexically_normal()).parent_path();
}

fs::path StreamingUnpacker::target() const
{
    return extractionFolder() / fs::path(relativePath_).lexically_normal().filename();
}

fs::path StreamingUnpacker::partialFile() const
{
    return extractionFolder() / (fs::path(relativePath_).lexically_normal().filename().string() + ".part");
}

void StreamingUnpacker::discard() noexcept
{
    endInflating();
    // An open handle is the sign that there is a partial file to remove; it is closed before the
    // file is deleted.
    if (out_ != oslayer::INVALID_HANDLE_VALUE) {
        oslayer::closeHandle(out_);
        out_ = oslayer::INVALID_HANDLE_VALUE;
        oslayer::deleteFile(partialFile().string());
    }
    if (stage_ != Stage::Done) {
        stage_ = Stage::Done;
    }
    pending_.clear();
    pending_.shrink_to_fit();
    staged_ = 0;
}

void StreamingUnpacker::endInflating() noexcept
{
    // inflateEnd() frees what zlib allocated, so it must run before the stream is dropped. The
    // null check lets takeData() and discard() both call this.
    if (inflater_) {
        inflateEnd(inflater_.get());
        inflater_.reset();
    }
}

// The reason is a finished string before discard() runs, so callers can build it from pending_ or
// the last system error without the clean-up changing either.
void StreamingUnpacker::refuse(Kind kind, const std::string& reason, std::size_t entries)
{
    discard();
    throw ArchiveRefused(kind, reason, entries);
}

void StreamingUnpacker::consume(std::string_view bytes)
{
    // One chunk can cross several stages: takeData() returns what lies behind the entry, and the
    // next round puts that into the tail.
    while (!bytes.empty()) {
        switch (stage_) {
        case Stage::Header: {
            pending_.append(bytes.data(), bytes.size());
            bytes = {};
            // Fewer than four bytes decide nothing yet: a first chunk of "PK" waits for the next
            // one.
            if (pending_.size() >= localSignature.size() && pending_.compare(0, 4, localSignature) != 0) {
                // What arrived stays where it is, bounded like everything after it. (A view of the
                // string taken out of pending_ would dangle once that temporary is gone.)
                stage_ = Stage::NotAZip;
                if (pending_.size() > tailLimit) {
                    refuse(Kind::EntryCount, "no zip archive", 0);
                }
                continue;
            }
            // Leaves the stage at Header while the header is incomplete. An empty stored entry
            // goes straight to Tail, and what followed its header stays in pending_ as the start
            // of the tail.
            takeHeader();
            if (stage_ == Stage::Data) {
                // What followed the header in this chunk is entry data.
                std::string rest = std::exchange(pending_, std::string());
                // Goes one level deep only, since the stage is Data by now. The rest was taken out
                // of pending_ first because the tail gathers there.
                consume(rest);
            }
            break;
        }
        case Stage::Data: bytes = takeData(bytes); break;
        case Stage::Tail:
        case Stage::NotAZip:
            // Tested before appending, so that pending_ does not grow past the limit here: with
            // 262000 bytes held, 144 more are taken and 145 refused.
            if (pending_.size() + bytes.size() > tailLimit) {
                if (stage_ == Stage::NotAZip) {
                    refuse(Kind::EntryCount, "no zip archive", 0);
                }
                refuse(Kind::Extraction,
                       fmt::format("the archive holds more than its one entry '{}'", outsideText(entryName_)));
            }
            pending_.append(bytes.data(), bytes.size());
            bytes = {};
            break;
        case Stage::Done: return;
        }
    }
}

// Waits until the fixed part, the name and the extra field are all in pending_; an early return
// consumes nothing, and the next chunk starts the reading again. A 9-byte name without an extra
// field needs 39 bytes. The header's own checks come before openPartialFile(), so a header they
// refuse leaves the disk untouched.
void StreamingUnpacker::takeHeader()
{
    if (pending_.size() < localHeaderSize) {
        return;
    }
    const std::size_t nameLength = little(pending_, 26, 2);
    const std::size_t extraLength = little(pending_, 28, 2);
    if (pending_.size() < localHeaderSize + nameLength + extraLength) {
        return;
    }
    flags_ = static_cast<std::uint16_t>(little(pending_, 6, 2));
    method_ = static_cast<std::uint16_t>(little(pending_, 8, 2));
    statedCrc_ = little(pending_, 14, 4);
    statedCompressed_ = little(pending_, 18, 4);
    statedSize_ = little(pending_, 22, 4);
    entryName_ = pending_.substr(localHeaderSize, nameLength);
    sizesDeferred_ = (flags_ & deferredSizesFlag) != 0;

    const std::string expected = fs::path(relativePath_).lexically_normal().filename().string();
    // The entry carries the bare file name, not the manifest path: for "bin/tool.exe" it must be
    // "tool.exe".
    if (entryName_ != expected) {
        refuse(Kind::Extraction,
               fmt::format("entry '{}' is not named '{}'", outsideText(entryName_), outsideText(expected)));
    }
    if (flags_ & encryptedFlag) {
        refuse(Kind::Extraction, fmt::format("entry '{}' is encrypted", outsideText(entryName_)));
    }
    if (method_ != stored && method_ != deflated) {
        refuse(Kind::Extraction, fmt::format("entry '{}' uses the unsupported compression method {}",
                                             outsideText(entryName_), method_));
    }
    // With deferred sizes the header's numbers cannot be relied on, so the limit is then enforced
    // in take() as the bytes come out.
    if (!sizesDeferred_ && statedSize_ > signedSize_) {
        refuse(Kind::Extraction, fmt::format("entry '{}' of {} bytes is larger than its signed size of {} bytes",
                                             outsideText(entryName_), statedSize_, signedSize_));
    }
    // Stored data has no end mark of its own: takeData() finds the end by counting up to the
    // stated size, so that size must be known here.
    if (method_ == stored && (sizesDeferred_ || statedCompressed_ != statedSize_)) {
        refuse(Kind::Extraction, fmt::format("stored entry '{}' does not state its size", outsideText(entryName_)));
    }
    // With a signed size of 1000, a stated size of 800 gives a bound of 800; deferred sizes give
    // 1000.
    bound_ = sizesDeferred_ ? signedSize_ : std::min(statedSize_, signedSize_);
    openPartialFile();
    // Not zeroed: a small file touches only the pages it fills.
    staging_.reset(new char[stagingSize]);
    if (method_ == deflated) {
        inflater_ = std::make_unique<z_stream>();
        *inflater_ = z_stream{};
        // Negative window bits tell zlib to expect raw deflate data without a zlib header, which
        // is how zip entries hold it. On failure the stream is dropped at once, so that
        // endInflating() does not call inflateEnd() on one that was never set up.
        if (inflateInit2(inflater_.get(), -MAX_WBITS) != Z_OK) {
            inflater_.reset();
            refuse(Kind::Extraction, "cannot start inflating");
        }
    }
    crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    pending_.erase(0, localHeaderSize + nameLength + extraLength);
    stage_ = Stage::Data;
    if (method_ == stored && statedCompressed_ == 0) {
        stage_ = Stage::Tail;
    }
}

void StreamingUnpacker::openPartialFile()
{
    // Both path checks come before createFolders(), which could otherwise already make folders
    // outside the download folder.
    if (!holvex::updater_shared::isContainedRelativePath(relativePath_)) {
        refuse(Kind::Extraction, fmt::format("the path '{}' leaves the download folder", outsideText(relativePath_)));
    }
    // A link on the way could lead outside the download folder.
    if (const std::string link = holvex::updater_shared::linkOnTheWay(folder_.string(), relativePath_); !link.empty()) {
        refuse(Kind::Extraction, fmt::format("'{}' is a symbolic link", link));
    }
    // A folder that cannot be made shows in the create below, with its reason.
    holvex::file_system::createFolders(extractionFolder().string());
    const std::string partial = partialFile().string();
    // Whatever stands there (a stale copy, a link) is replaced, never written through.
    oslayer::deleteFile(partial);
    out_ = oslayer::createFile(partial, oslayer::GENERIC_WRITE, oslayer::FILE_SHARE_READ, oslayer::CREATE_NEW,
                               oslayer::FILE_ATTRIBUTE_NORMAL);
    if (out_ == oslayer::INVALID_HANDLE_VALUE) {
        refuse(Kind::Extraction, fmt::format("cannot create '{}': {}", partial,
                                             oslayer::errorMessage(oslayer::getLastError())));
    }
}

void StreamingUnpacker::take(const char* bytes, std::size_t count)
{
    // Reaching the bound exactly is allowed: with 700 of 800 bytes written, 100 more are taken and
    // 101 refused.
    if (written_ + count > bound_) {
        refuse(Kind::Extraction, statedSize_ == bound_ && !sizesDeferred_
                                     ? fmt::format("entry unpacks to more than its stated {} bytes", statedSize_)
                                     : fmt::format("entry unpacks to more than its signed size of {} bytes",
                                                   signedSize_));
    }
    crc_ = static_cast<std::uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(bytes), count));
    written_ += count;
}

void StreamingUnpacker::write(const char* bytes, std::size_t count)
{
    take(bytes, count);
    // Emptying the buffer first keeps the bytes in order. With 200 KiB staged, a piece of 100 KiB
    // sends the 200 out and is then staged itself; a piece of 256 KiB or more follows them
    // directly to the file.
    if (staged_ + count > stagingSize) {
        putStaged();
    }
    if (count >= stagingSize) {
        putOut(bytes, count);
        return;
    }
    std::memcpy(staging_.get() + staged_, bytes, count);
    staged_ += count;
}

void StreamingUnpacker::putStaged()
{
    putOut(staging_.get(), staged_);
    staged_ = 0;
}

void StreamingUnpacker::putOut(const char* bytes, std::size_t count)
{
    // An empty piece writes nothing, so finish() can call putStaged() even when nothing is staged,
    // as for an empty file.
    std::uint32_t put = 0;
    // Pieces are far below 4 GiB: the staging buffer or the network's chunks.
    if (count > 0 && !oslayer::writeFile(out_, bytes, static_cast<std::uint32_t>(count), &put)) {
        refuse(Kind::Extraction, fmt::format("cannot write '{}': {}", partialFile().string(),
                                             oslayer::errorMessage(oslayer::getLastError())));
    }
}

std::string_view StreamingUnpacker::takeData(std::string_view bytes)
{
    if (method_ == stored) {
        // With 1000 bytes stated and 900 taken, a chunk of 300 gives 100 to the entry, and the
        // other 200 go back to consume() as the tail.
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), statedCompressed_ - compressedTaken_));
        write(bytes.data(), count);
        compressedTaken_ += count;
        if (compressedTaken_ == statedCompressed_) {
            stage_ = Stage::Tail;
        }
        return bytes.substr(count);
    }
    z_stream& stream = *inflater_;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    // Chunks from the network are far below the 4 GiB a single call can take.
    stream.avail_in = static_cast<uInt>(bytes.size());
    int result = Z_OK;
    // A full output buffer may mean that zlib has more to give, so the loop goes on. Room left
    // over means that the input is used up or the stream has ended.
    do {
        // Inflated straight behind what is staged; a full staging buffer goes to the disk first.
        if (staged_ == stagingSize) {
            putStaged();
        }
        char* const room = staging_.get() + staged_;
        stream.next_out = reinterpret_cast<Bytef*>(room);
        stream.avail_out = static_cast<uInt>(stagingSize - staged_);
        result = inflate(&stream, Z_NO_FLUSH);
        // Z_BUF_ERROR only says that no progress was possible, as when the round before filled the
        // buffer to its last byte and used up the input. The next chunk lets it go on, so it is
        // not damage.
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            refuse(Kind::Extraction, fmt::format("the data of entry '{}' is damaged", outsideText(entryName_)));
        }
        // Checked against the bounds before it is staged, so before a byte of it reaches the disk.
        const std::size_t produced = stagingSize - staged_ - stream.avail_out;
        take(room, produced);
        staged_ += produced;
    } while (stream.avail_out == 0 && result != Z_STREAM_END);
    const std::size_t used = bytes.size() - stream.avail_in;
    compressedTaken_ += used;
    // Too few bytes cannot be judged here, as more may follow; checkTail() compares the totals.
    if (!sizesDeferred_ && compressedTaken_ > statedCompressed_) {
        refuse(Kind::Extraction,
               fmt::format("the data of entry '{}' runs past its stated {} bytes", outsideText(entryName_),
                           statedCompressed_));
    }
    // Deflate marks its own end, so input left unread here already belongs to the tail.
    if (result == Z_STREAM_END) {
        endInflating();
        stage_ = Stage::Tail;
    }
    return bytes.substr(used);
}

void StreamingUnpacker::finish()
{
    // Only Tail goes on to the checks below. refuse() does not return, so no case runs into the
    // next.
    switch (stage_) {
    case Stage::Header:
        if (const auto entries = entriesOfEndRecord(pending_)) {
            refuse(Kind::EntryCount, "no entry", *entries);
        }
        refuse(Kind::Extraction, "the archive ends within its entry's header");
    // An empty zip begins with its end record instead of a local header, so it arrives here and
    // reports 0 entries, as does data without an end record.
    case Stage::NotAZip: refuse(Kind::EntryCount, "no zip archive", entriesOfEndRecord(pending_).value_or(0));
    case Stage::Data:
        refuse(Kind::Extraction, fmt::format("the archive ends within entry '{}'", outsideText(entryName_)));
    case Stage::Done: refuse(Kind::Extraction, "the archive was refused before");
    case Stage::Tail: break;
    }
    // Comes first, so a failing archive costs no further write. A file smaller than the staging
    // buffer is written for the first time by the putStaged() that follows.
    checkTail();
    putStaged();
    // The data reaches the disk before a name leads to it.
    const bool flushed = oslayer::flushFileBuffers(out_);
    // Read before closeHandle(), which could replace the last error.
    const oslayer::ErrorCode flushError = oslayer::getLastError();
    oslayer::closeHandle(out_);
    out_ = oslayer::INVALID_HANDLE_VALUE;
    const std::string partial = partialFile().string();
    if (!flushed) {
        // out_ is closed already, so the discard() within refuse() would leave this file behind.
        // The failed rename below needs the same deletion.
        oslayer::deleteFile(partial);
        refuse(Kind::Extraction, fmt::format("cannot write '{}': {}", partial, oslayer::errorMessage(flushError)));
    }
    if (!oslayer::moveFileEx(partial, target().string(), oslayer::MOVEFILE_REPLACE_EXISTING)) {
        const oslayer::ErrorCode error = oslayer::getLastError();
        oslayer::deleteFile(partial);
        refuse(Kind::Extraction, fmt::format("cannot rename '{}' to '{}': {}", partial, target().string(),
                                             oslayer::errorMessage(error)));
    }
    stage_ = Stage::Done;
    pending_.clear();
}

// Expects an optional data descriptor, one directory header and the end record, and compares what
// they say with what was counted while unpacking.
void StreamingUnpacker::checkTail()
{
    const std::string_view tail = pending_;
    const auto entries = entriesOfEndRecord(tail);
    if (!entries) {
        refuse(Kind::Extraction, "the archive has no directory");
    }
    if (*entries != 1) {
        refuse(Kind::EntryCount, "not one entry", *entries);
    }
    // Becomes the start of the directory: 0 when the local header gave the sizes, 12 behind a
    // plain descriptor, 16 behind one that opens with its optional signature.
    std::size_t position = 0;
    std::uint32_t crc = statedCrc_;
    std::uint64_t compressed = statedCompressed_;
    std::uint64_t size = statedSize_;
    if (sizesDeferred_) {
        if (tail.substr(0, 4) == descriptorSignature) {
            position = 4;
        }
        if (tail.size() < position + 12) {
            refuse(Kind::Extraction, "the archive's data descriptor is missing");
        }
        crc = little(tail, position, 4);
        compressed = little(tail, position + 4, 4);
        size = little(tail, position + 8, 4);
        position += 12;
    }
    // A second local header means another entry, even though the end record counts only one.
    if (tail.substr(position, 4) == localSignature) {
        refuse(Kind::Extraction, fmt::format("the archive holds more than its one entry '{}'", outsideText(entryName_)));
    }
    // Also guarantees the 46 bytes that the fixed offsets below read from.
    if (tail.size() < position + centralHeaderSize || tail.substr(position, 4) != centralSignature) {
        refuse(Kind::Extraction, "the archive's directory does not follow its entry");
    }
    const std::string_view central = tail.substr(position);
    const std::size_t nameLength = little(central, 28, 2);
    if (central.size() < centralHeaderSize + nameLength) {
        refuse(Kind::Extraction, "the archive's directory is cut short");
    }
    const std::string_view centralName = central.substr(centralHeaderSize, nameLength);
    if (centralName != entryName_) {
        refuse(Kind::Extraction, fmt::format("the archive's directory names '{}', not '{}'",
                                             outsideText(std::string(centralName)), outsideText(entryName_)));
    }
    if (little(central, 10, 2) != method_) {
        refuse(Kind::Extraction,
               fmt::format("the archive's directory and entry '{}' disagree on its compression", outsideText(entryName_)));
    }
    constexpr unsigned unixHost = 3;
    constexpr std::uint32_t fileTypeMask = 0170000;
    constexpr std::uint32_t symbolicLink = 0120000;
    const unsigned host = static_cast<unsigned char>(central[5]);
    // The upper 16 bits of the external attributes hold the Unix file mode. A mode of 0120777
    // masked with 0170000 gives 0120000, a link; 0100755 gives 0100000 and passes.
    if (host == unixHost && ((little(central, 38, 4) >> 16) & fileTypeMask) == symbolicLink) {
        refuse(Kind::Extraction, fmt::format("entry '{}' is a symbolic link", outsideText(entryName_)));
    }
    // Three sources must agree: the bytes counted while unpacking, the local header or descriptor,
    // and the directory. An entry stated as 800 bytes that gave 799 is refused here. The checksum
    // is compared the same way below.
    if (written_ != size || compressedTaken_ != compressed || little(central, 24, 4) != size ||
        little(central, 20, 4) != compressed) {
        refuse(Kind::Extraction, fmt::format("entry gave {} of its {} bytes", written_, size));
    }
    if (crc_ != crc || little(central, 16, 4) != crc) {
        refuse(Kind::Extraction, "CRC failure");
    }
}

} // namespace orv::updater_components::internals
