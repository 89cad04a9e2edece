/*
 * Changes registry hives on behalf of the seeding functions. Each operation runs as a callback
 * inside registryUpdateHive, which hands it the hive's root node and receives its error code.
 * Setting a key or a value shares one path walk that creates missing keys, while removal demands
 * that the key exists.
 */
#include "oslayer/seeds/RegistrySeeds.h"

#include "oslayer/registry/RegistryStoreInternal.h"

#include <vector>

namespace oslayer {

using internals::components;
using internals::existingKey;
using internals::walk;

namespace {
/// Updates the hive through change, given the key, created where missing, whatever the rights.
template <typename Change>
ErrorCode updateSeededKey(const RegistryPath& key, Change&& change)
{
    return registryUpdateHive(key.hive, [&](RegistryKeyNode& root) {
        std::vector<std::string> path;
        // Checked before any node is touched, so a path that is refused creates no keys.
        if (const ErrorCode error = components(key, path); error != ERROR_SUCCESS) {
            return error;
        }
        RegistryKeyNode* node = &root;
        for (const auto& component : path) {
            node = &node->subKey(component);
        }
        change(*node);
        return ERROR_SUCCESS;
    });
}
} // namespace

ErrorCode registrySeedKey(const RegistryPath& key, std::optional<RegistryAccess> access)
{
    return updateSeededKey(key, [&](RegistryKeyNode& node) { node.access = access; });
}

ErrorCode registrySeedValue(const RegistryPath& key, const RegistryValue& value)
{
    return updateSeededKey(key, [&](RegistryKeyNode& node) { node.setValue(value); });
}

ErrorCode registrySeedRemove(const RegistryPath& key, const std::optional<std::string>& valueName)
{
    return registryUpdateHive(key.hive, [&](RegistryKeyNode& root) {
        std::vector<std::string> path;
        RegistryKeyNode* node = nullptr;
        if (const ErrorCode error = existingKey(root, key, path, node); error != ERROR_SUCCESS) {
            return error;
        }
        if (valueName) {
            return node->removeValue(*valueName) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        }
        // The hive's root has no parent to be removed from, so it is emptied in place and keeps
        // only its name.
        if (path.empty()) {
            root = RegistryKeyNode{root.name, std::nullopt, {}, {}};
            return ERROR_SUCCESS;
        }
        // A key is removed through its parent: for the components A, B the walk ends at A, which
        // then drops B. existingKey has already found the full path, so the parent exists. The
        // access that walk fills in is not used.
        std::vector<std::string> parentPath(path.begin(), path.end() - 1);
        RegistryAccess access = RegistryAccess::FullControl;
        walk(root, parentPath, access)->removeSubKey(path.back());
        return ERROR_SUCCESS;
    });
}

} // namespace oslayer
