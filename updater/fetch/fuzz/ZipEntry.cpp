// The downloader's zip entry reader over any body, whole and in pieces as a download delivers it.
//
// The input: one byte whose low four bits give a count n, then n bytes that choose the lengths of
// the pieces (cycled; a byte below 0x80 is 1 to 128 bytes, one from 0x80 is 1 to 128 KiB), then the
// archive. With n = 0 the archive arrives as one piece.
//
// What must hold: the whole body is unpacked to exactly the file's own path below the download
// folder and nothing else, an archive it refuses leaves the folder as it was; the archive fed in
// pieces is accepted or refused as the whole body is, with the same file bytes; nothing beyond the
// signed size is ever on disk while the pieces arrive; a refused archive leaves no partial file.
#include "testing/fuzz/FuzzInput.h"
#include "updater/fetch/StreamingUnpacker.h"
#include "updater/fetch/UpdateFileDownloader.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using orv::updater_components::internals::ArchiveRefused;
using orv::updater_components::internals::StreamingUnpacker;

namespace {

// The signed size bounds what may be written; an entry that inflates past it is refused.
constexpr std::uintmax_t signedSize = 64 * 1024;
constexpr std::string_view filePath = "bin/tool.dll";

/// Every file and folder below the folder, as paths relative to it.
std::vector<std::string> contents(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        found.push_back(entry.path().lexically_relative(folder).string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

void makeEmptyFolder(const fs::path& folder)
{
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder / "bin");
}

/// The unpacked file's bytes when the folder holds exactly it, nothing when it holds nothing else
/// than its empty "bin" folder; anything else is a fault.
std::optional<std::string> outcome(const fs::path& folder, bool accepted)
{
    const std::vector<std::string> expected =
        accepted ? std::vector<std::string>{"bin", "bin/tool.dll"} : std::vector<std::string>{"bin"};
    if (contents(folder) != expected) {
        std::abort();
    }
    if (!accepted) {
        return std::nullopt;
    }
    const fs::path file = folder / filePath;
    if (!fs::is_regular_file(file) || fs::file_size(file) > signedSize) {
        std::abort();
    }
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

std::size_t pieceLength(std::uint8_t choice)
{
    return choice < 0x80 ? choice + 1u : (choice - 0x7fu) * 1024u;
}

/// Feeds the archive to an unpacker in the chosen pieces, as the download's body consumer does, and
/// finishes it as the download's end does. False when it was refused.
bool unpackInPieces(const fs::path& folder, std::string_view archive, std::string_view choices)
{
    StreamingUnpacker unpacker(folder, std::string(filePath), signedSize);
    const fs::path partial = unpacker.partialFile();
    try {
        std::size_t next = 0;
        for (std::size_t at = 0; at < archive.size();) {
            const std::size_t length =
                choices.empty() ? archive.size() : pieceLength(static_cast<std::uint8_t>(choices[next++ % choices.size()]));
            unpacker.consume(archive.substr(at, length));
            at += std::min(length, archive.size() - at);
            std::error_code error;
            const auto onDisk = fs::file_size(partial, error);
            if (unpacker.written() > signedSize || (!error && onDisk > unpacker.written())) {
                std::abort();
            }
        }
        unpacker.finish();
    } catch (const ArchiveRefused&) {
        if (fs::exists(fs::symlink_status(partial))) {
            std::abort();
        }
        return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::size_t count = std::min<std::size_t>(data[0] & 0x0f, size - 1);
    const std::string_view choices(reinterpret_cast<const char*>(data + 1), count);
    const std::string archive = testing_support::fuzz::textOf(data + 1 + count, size - 1 - count);

    const fs::path folder = testing_support::fuzz::scratchFolder() / "download";
    makeEmptyFolder(folder);
    orv::updater_components::internals::FileDownloadContext context;
    context.url.scheme = "https";
    context.url.host = "files.example";
    context.url.port = 443;
    context.url.resource = "bin/tool.dll.zip";
    context.folder = folder.string();
    context.file = std::make_shared<holvex::updater_shared::UpdatableFile>();
    context.file->path = std::string(filePath);
    context.file->resource = "bin/tool.dll.zip";
    context.file->size = signedSize;
    const bool whole = orv::updater_components::internals::unpackDownloadedFile(context, archive);
    const std::optional<std::string> wholeFile = outcome(folder, whole);

    makeEmptyFolder(folder);
    const bool pieces = unpackInPieces(folder, archive, choices);
    if (outcome(folder, pieces) != wholeFile) {
        std::abort();
    }
    return 0;
}
