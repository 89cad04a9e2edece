// The update manifest parser over any text: a manifest it accepts names only files and links that
// stay inside the component's folder, link targets that do too, and an https base URI.
#include "testing/fuzz/FuzzInput.h"
#include "updater/fetch/WebConfigClient.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace {

bool hasDrive(const std::string& path)
{
    return path.size() >= 2 && path[1] == ':';
}

// Joined to a folder and brought into normal form, the path must still lie below that folder.
bool staysBelow(const std::string& folder, std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty() || path.front() == '/' || hasDrive(path)) {
        return false;
    }
    const std::string joined = (std::filesystem::path(folder) / path).lexically_normal().string();
    return joined.size() > folder.size() + 1 && joined.compare(0, folder.size() + 1, folder + "/") == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string version;
    std::vector<std::shared_ptr<holvex::updater_shared::UpdatableFile>> files;
    std::vector<std::shared_ptr<holvex::updater_shared::UpdatableSymlink>> links;
    std::string baseUri;
    bool forceUpdate = false;
    if (!orv::updater_components::parseFilesJson(testing_support::fuzz::textOf(data, size), version, files, links, baseUri,
                                            forceUpdate)) {
        return 0;
    }
    const std::string folder = "/install/component";
    for (const auto& file : files) {
        if (!staysBelow(folder, file->path)) {
            std::abort();
        }
    }
    for (const auto& link : links) {
        if (!staysBelow(folder, link->path)) {
            std::abort();
        }
        // The target is read from the link's own folder.
        const std::string linkFolder =
            (std::filesystem::path(folder) / link->path).lexically_normal().parent_path().string();
        std::string target = link->target;
        std::replace(target.begin(), target.end(), '\\', '/');
        const std::string resolved = (std::filesystem::path(linkFolder) / target).lexically_normal().string();
        if (target.empty() || target.front() == '/' || hasDrive(target) ||
            resolved.compare(0, folder.size(), folder) != 0 ||
            (resolved.size() > folder.size() && resolved[folder.size()] != '/')) {
            std::abort();
        }
    }
    // A scheme is case-insensitive: "hTtps://" is https too.
    std::string scheme = baseUri.substr(0, 8);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "https://") {
        std::abort();
    }
    return 0;
}
