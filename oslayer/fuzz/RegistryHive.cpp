// The registry's hive file reader, through the store's own load: a file it accepts is written by
// the store's writer into a text that loads to the same tree, and writing that tree again gives the
// same text.
#include "oslayer/registry/RegistryStore.h"
#include "testing/fuzz/FuzzInput.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    testing_support::fuzz::useScratchMachine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace oslayer;
    const RegistryHive hive = RegistryHive::LocalMachine;
    testing_support::fuzz::writeMachineFile(hiveFile(hive), data, size);
    RegistryKeyNode root;
    if (registryLoadHive(hive, root) != ERROR_SUCCESS) {
        return 0;
    }
    const std::string written = formatRegistryTree(RegistryPath{hive, ""}, root);
    testing_support::fuzz::writeMachineFile(hiveFile(hive), reinterpret_cast<const std::uint8_t*>(written.data()),
                                            written.size());
    RegistryKeyNode again;
    if (registryLoadHive(hive, again) != ERROR_SUCCESS) {
        std::abort();
    }
    if (formatRegistryTree(RegistryPath{hive, ""}, again) != written) {
        std::abort();
    }
    return 0;
}
