#pragma once
// Where the machine keeps the user's nation, for the layer's seeding.

#include "oslayer/registry/RegistryStore.h"

namespace oslayer::internals {

inline const RegistryPath geoKey{RegistryHive::CurrentUser, "Control Panel\\International\\Geo"};
inline constexpr const char* nationValue = "Nation";

} // namespace oslayer::internals
