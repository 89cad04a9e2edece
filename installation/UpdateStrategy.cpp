#include "installation/UpdateStrategy.h"

#include <stdexcept>

namespace holvex::updater_metadata {

std::string toString(UpdateStrategy strategy)
{
    switch (strategy) {
    case UpdateStrategy::Abandon: return "Abandon";
    case UpdateStrategy::BackgroundNormal: return "BackgroundNormal";
    case UpdateStrategy::BackgroundPrefetch: return "BackgroundPrefetch";
    case UpdateStrategy::DisplayError: return "DisplayError";
    case UpdateStrategy::Move: return "Move";
    case UpdateStrategy::Normal: return "Normal";
    case UpdateStrategy::Prefetch: return "Prefetch";
    case UpdateStrategy::Ready: return "Ready";
    case UpdateStrategy::Rollback: return "Rollback";
    }
    throw std::logic_error("Unrecognised conversion of the strong enumeration type UpdateStrategy("
                           + std::to_string(static_cast<int>(strategy)) + ") to its weak type mapping.");
}

} // namespace holvex::updater_metadata
