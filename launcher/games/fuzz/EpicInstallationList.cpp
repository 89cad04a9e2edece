// The Epic installation list reader over any file: it answers entries that each name an app and a
// location, or throws its own error, and nothing else escapes it.
#include "foundation/TracedError.h"
#include "launcher/games/EpicHandling.h"
#include "testing/fuzz/FuzzInput.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = testing_support::fuzz::writeScratchFile("LauncherInstalled.dat", data, size);
    try {
        for (const auto& entry : orv::epic_handling::readInstallationList(path)) {
            if (entry.installLocation.text().empty()) {
                std::abort();
            }
        }
    } catch (const holvex::error_handling::TracedError&) {
    }
    return 0;
}
