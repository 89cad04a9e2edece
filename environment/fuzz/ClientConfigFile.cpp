// The desktop client's config.json over any file: reading a number from it never throws and gives
// the default when the file holds no usable number.
#include "environment/ConfigurationProvider.h"
#include "foundation/KnownFolders.h"
#include "testing/fuzz/FuzzInput.h"

#include <cstdlib>
#include <filesystem>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The whole machine lives in the scratch folder.
    ::setenv("ORV_SYSTEM_ROOT", testing_support::fuzz::scratchFolder().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path path = holvex::file_system::systemPreferenceFilePath();
    std::filesystem::create_directories(path.parent_path());
    const std::string written = testing_support::fuzz::writeScratchFile(
        path.lexically_relative(testing_support::fuzz::scratchFolder()).string(), data, size);
    if (written != path.string()) {
        std::abort(); // the machine root did not take
    }
    (void)holvex::configuration::readIntFromConfigFile("maxConcurrentDownloads", 3);
    (void)holvex::configuration::readIntFromConfigFile("", -1);
    return 0;
}
