/*
 * Takes the machine root from the environment; a variable set to an empty text counts as unset.
 */
#include "oslayer/machine/MachineRoot.h"

#include <cstdlib>

namespace oslayer {

std::optional<std::filesystem::path> machineRoot()
{
    const char* value = std::getenv(machineRootVariable);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

} // namespace oslayer
