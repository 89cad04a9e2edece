// The desktop client's config.json over any file: reading a number from it never throws and gives
// the default when the file holds no usable number.
#include "environment/ConfigurationProvider.h"
#include "foundation/windows/KnownFolders.h"
#include "testing/fuzz/FuzzInput.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    testing_support::fuzz::useScratchMachine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    testing_support::fuzz::writeMachineFile(holvex::file_system::systemPreferenceFilePath(), data, size);
    (void)holvex::configuration::readIntFromConfigFile("maxConcurrentDownloads", 3);
    (void)holvex::configuration::readIntFromConfigFile("", -1);
    return 0;
}
