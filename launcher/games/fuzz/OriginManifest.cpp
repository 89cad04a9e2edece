// The Origin manifest reader over any file: "present" only for a manifest whose current state is
// one of the three present states, and no error but its own.
#include "foundation/TracedError.h"
#include "launcher/games/OriginHandling.h"
#include "testing/fuzz/FuzzInput.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = testing_support::fuzz::writeScratchFile("game.mfst", data, size);
    const std::string text = testing_support::fuzz::textOf(data, size);
    try {
        if (orv::origin_handling::readCurrentState(path) && text.find("currentstate") == std::string::npos) {
            std::abort();
        }
    } catch (const holvex::error_handling::TracedError&) {
    }
    return 0;
}
