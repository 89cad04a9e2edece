#pragma once
// How the layer's parts find keys in a hive's tree, whatever the rights (the rights-checked
// operations check the right in force on top).

#include "oslayer/registry/RegistryStore.h"

#include <cstddef>
#include <string>
#include <vector>

namespace oslayer::internals {

/// The components of a subkey path, split at backslashes (none for the root; empty ones kept).
std::vector<std::string> splitComponents(const std::string& subKey);

/// The components of a key's path; ERROR_BAD_PATHNAME when one is empty, ERROR_INVALID_PARAMETER
/// when the key lies deeper than a tree may go.
ErrorCode components(const RegistryPath& key, std::vector<std::string>& result);

/// Walks to a key, tracking the right in force. Null when a component is missing.
template <typename Node>
Node* walk(Node& root, const std::vector<std::string>& path, RegistryAccess& access,
           std::size_t* existingDepth = nullptr)
{
    Node* node = &root;
    access = root.access.value_or(RegistryAccess::FullControl);
    std::size_t depth = 0;
    for (const auto& component : path) {
        Node* next = node->findSubKey(component);
        if (next == nullptr) {
            if (existingDepth != nullptr) {
                *existingDepth = depth;
            }
            return nullptr;
        }
        node = next;
        access = node->access.value_or(access);
        ++depth;
    }
    if (existingDepth != nullptr) {
        *existingDepth = depth;
    }
    return node;
}

/// The key's components and its node, whatever the rights; ERROR_FILE_NOT_FOUND when it is missing.
ErrorCode existingKey(RegistryKeyNode& root, const RegistryPath& key, std::vector<std::string>& path,
                      RegistryKeyNode*& node);

} // namespace oslayer::internals
