#pragma once
// Where the machine keeps the user's interface language and the seeded failures of locale facts,
// for the layer's seeding.

#include "oslayer/registry/RegistryStore.h"

namespace oslayer::internals {

inline const RegistryPath desktopKey{RegistryHive::CurrentUser, "Control Panel\\Desktop"};
inline constexpr const char* uiLanguageValue = "PreferredUILanguages";

inline constexpr const char* failureSeed = "national-language";

} // namespace oslayer::internals
