// The game directory's configuration files over any bytes: the first two bytes give the length of
// launcher-configuration.json, the rest is launcher-language.json. Reading them gives a revision 1
// or 2 game with at least one edition, or throws one of the documented errors.
#include "foundation/TracedError.h"
#include "launcher/configuration/GameEnvironment.h"
#include "launcher/configuration/GameEnvironmentInternal.h"
#include "testing/fuzz/FuzzInput.h"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orv::configuration;
    if (size < 2) {
        return 0;
    }
    const std::size_t gameSize = std::min<std::size_t>((std::size_t{data[0]} << 8) | data[1], size - 2);
    testing_support::fuzz::writeScratchFile(std::string("game/") + internals::gameConfigurationFileName, data + 2,
                                            gameSize);
    testing_support::fuzz::writeScratchFile(std::string("game/") + internals::languageConfigurationFileName,
                                            data + 2 + gameSize, size - 2 - gameSize);
    try {
        const GameEnvironment game((testing_support::fuzz::scratchFolder() / "game").string());
        if ((game.revision != 1 && game.revision != 2) || game.editions.empty()) {
            std::abort();
        }
    } catch (const holvex::error_handling::TracedError&) {
        // ConfigurationParsingError, JsonError and the platform's error are all TracedErrors.
    }
    return 0;
}
