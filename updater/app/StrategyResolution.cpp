/*
 * Decides from the command line which strategy a run follows. The component paths are checked
 * before the strategy name, so a missing path gives Abandon even when the name is unknown.
 */
#include "updater/app/StrategyResolution.h"

#include "logging/LogTemplate.h"
#include "updater/shared/UnrecognisedConversion.h"

#include <map>
#include <stdexcept>

namespace holvex::updater_shared {

using updater_metadata::UpdateStrategy;

UpdateStrategy resolveUpdateStrategy(const commandline::CmdlineOptions& options)
{
    if (options.updateRedist() && !options.redistUpdatePath()) {
        logging::logError("Redist path not provided, while redist update requested. Cannot perform update.");
        return UpdateStrategy::Abandon;
    }
    if (options.updateClient() && !options.clientUpdatePath()) {
        logging::logError("Client component path not provided. Cannot perform update.");
        return UpdateStrategy::Abandon;
    }
    if (!options.updateStrategy()) {
        return UpdateStrategy::Prefetch;
    }
    // Abandon is what a run falls back to, never what a caller may ask for.
    static const std::map<std::string, UpdateStrategy> byName = [] {
        // Built once, on the first call that gets this far, and shared by later ones; initialising
        // a function-local static is thread-safe.
        std::map<std::string, UpdateStrategy> names;
        for (int value = 1; value <= 8; ++value) {
            const auto strategy = static_cast<UpdateStrategy>(value);
            names.emplace(updater_metadata::toString(strategy), strategy);
        }
        return names;
    }();
    const std::string& name = options.updateStrategy().value();
    // The lookup is exact, including letter case, so a name must be spelled as toString writes it.
    const auto found = byName.find(name);
    if (found == byName.end()) {
        throw std::logic_error("Supplied update strategy is unrecognized: " + name);
    }
    return found->second;
}

} // namespace holvex::updater_shared
