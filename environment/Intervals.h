#pragma once
// The interval kinds whose lengths the remote configuration may change.

#include <cstdint>

namespace holvex::preferences {

enum class Intervals : std::int32_t {
    /// Always 15 seconds.
    Fixed = 0,
    /// "quick", 1 minute unless configured.
    Quick = 1,
    /// "short", 10 minutes unless configured.
    Short = 2,
    /// "normal", 60 minutes unless configured.
    Normal = 3,
    /// "long", 1440 minutes unless configured.
    Long = 4,
    /// "eternity", 10080 minutes unless configured.
    Eternity = 5,
};

} // namespace holvex::preferences
