// The downloader's zip entry reader over any body: it unpacks exactly the file's own path below the
// download folder and nothing else, and an archive it refuses leaves the folder as it was.
#include "testing/fuzz/FuzzInput.h"
#include "updater/app/UpdateFileDownloader.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Every file and folder below the folder, as paths relative to it.
std::vector<std::string> contents(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        found.push_back(entry.path().lexically_relative(folder).string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path folder = testing_support::fuzz::scratchFolder() / "download";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder / "bin");

    orv::updater_components::internals::FileDownloadContext context;
    context.url.scheme = "https";
    context.url.host = "files.example";
    context.url.port = 443;
    context.url.resource = "bin/tool.dll.zip";
    context.folder = folder.string();
    context.file = std::make_shared<holvex::updater_shared::UpdatableFile>();
    context.file->path = "bin/tool.dll";
    context.file->resource = "bin/tool.dll.zip";
    // The signed size bounds what may be written; an entry that inflates past it is refused.
    constexpr std::uintmax_t signedSize = 64 * 1024;
    context.file->size = signedSize;

    const bool unpacked =
        orv::updater_components::internals::unpackDownloadedFile(context, testing_support::fuzz::textOf(data, size));
    const std::vector<std::string> expected =
        unpacked ? std::vector<std::string>{"bin", "bin/tool.dll"} : std::vector<std::string>{"bin"};
    if (contents(folder) != expected) {
        std::abort();
    }
    if (unpacked && (!fs::is_regular_file(folder / "bin" / "tool.dll") ||
                     fs::file_size(folder / "bin" / "tool.dll") > signedSize)) {
        std::abort();
    }
    return 0;
}
