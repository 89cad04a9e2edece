#pragma once
// What one updater run does, chosen on the updater's command line by the "updateStrategy" option.
// The launcher writes the same names when it starts the updater, so they are fixed and
// case-sensitive.

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace holvex::updater_metadata {

enum class UpdateStrategy : std::int32_t {
    Abandon = 0,
    BackgroundNormal = 1,
    BackgroundPrefetch = 2,
    DisplayError = 3,
    Move = 4,
    Normal = 5,
    Prefetch = 6,
    Ready = 7,
    Rollback = 8,
};

/// The strategy's name; a value outside the enumeration throws std::logic_error.
std::string toString(UpdateStrategy strategy);

} // namespace holvex::updater_metadata

template <>
struct fmt::formatter<holvex::updater_metadata::UpdateStrategy> : fmt::formatter<std::string> {
    template <typename FormatContext>
    auto format(holvex::updater_metadata::UpdateStrategy strategy, FormatContext& context) const
    {
        return fmt::formatter<std::string>::format(holvex::updater_metadata::toString(strategy), context);
    }
};
