// The machine's environment.json over any file: loading never fails (a bad file gives the defaults
// after a logged line), and the log file counts and sizes it gives are usable.
#include "environment/EnvironmentSettings.h"
#include "testing/fuzz/FuzzInput.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = testing_support::fuzz::writeScratchFile("environment.json", data, size);
    const auto settings = holvex::environment::EnvironmentSettings::load(path);
    if (settings.maxLogFiles <= 0 || settings.maxLogFileSize <= 0) {
        std::abort();
    }
    return 0;
}
