#pragma once
// Seeding the registry (oslayer/registry/RegistryStore.h): keys, their own rights and values, set or removed
// whatever the rights, each change one transaction as the store's own operations are.

#include "oslayer/registry/RegistryStore.h"

#include <optional>
#include <string>

namespace oslayer {

/// Creates the key (and parents) and sets its own right (none: inherit the parent's).
ErrorCode registrySeedKey(const RegistryPath& key, std::optional<RegistryAccess> access);
/// Sets a value, creating the key (and parents) without changing rights.
ErrorCode registrySeedValue(const RegistryPath& key, const RegistryValue& value);
/// Removes a value, or with no name the whole key; a missing one is ERROR_FILE_NOT_FOUND.
ErrorCode registrySeedRemove(const RegistryPath& key, const std::optional<std::string>& valueName);

} // namespace oslayer
