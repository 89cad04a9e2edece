// The registry's tree: names and paths, values, key nodes, finding a key with the right in force,
// and the operations with the system's rules (rights checked), each one transaction on a hive file
// (RegistryHiveFiles.cpp).

#include "oslayer/registry/RegistryStore.h"
#include "oslayer/registry/RegistryStoreInternal.h"

#include <Poco/UTF8String.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace oslayer {

using internals::components;
using internals::existingKey;
using internals::splitComponents;
using internals::walk;

namespace {

// The one test for "same name" in the lookups of both keys and values.
bool sameName(const std::string& left, const std::string& right)
{
    return Poco::UTF8::icompare(left, right) == 0;
}

// Orders names without case and falls back to the bytes when they differ in case alone, so the
// order is strict: "alpha" comes before "Beta", and "ABC" before "abc".
bool nameLess(const std::string& left, const std::string& right)
{
    const int order = Poco::UTF8::icompare(left, right);
    return order != 0 ? order < 0 : left < right;
}

/// The item (sub key or value) with the name, compared without case; null when there is none.
template <typename Item>
Item* findNamed(std::vector<Item>& items, const std::string& wanted)
{
    // A linear search that returns a pointer into the vector, so the result must not be used after
    // an insertion or removal in the same vector.
    const auto found =
        std::find_if(items.begin(), items.end(), [&](const Item& item) { return sameName(item.name, wanted); });
    return found == items.end() ? nullptr : &*found;
}

/// Removes the item with the name; false when there is none.
template <typename Item>
bool removeNamed(std::vector<Item>& items, const std::string& wanted)
{
    Item* found = findNamed(items, wanted);
    if (found == nullptr) {
        return false;
    }
    // The pointer's distance from the start of the vector is the item's index, which turns it back
    // into the iterator that erase needs.
    items.erase(items.begin() + (found - items.data()));
    return true;
}

} // namespace

namespace internals {

// An empty text gives no components, which stands for the root of the hive. Otherwise empty parts
// are kept, so that components can refuse them: "A\B" gives "A" and "B", while "A\\B" gives "A",
// "" and "B".
std::vector<std::string> splitComponents(const std::string& subKey)
{
    std::vector<std::string> components;
    if (subKey.empty()) {
        return components;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t end = subKey.find('\\', start);
        components.push_back(subKey.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return components;
}

// The gate for paths before the tree is searched. The depth is tested first, so a path that is too
// deep and also has an empty part yields ERROR_INVALID_PARAMETER; a path of exactly
// maxRegistryKeyDepth components is accepted.
ErrorCode components(const RegistryPath& key, std::vector<std::string>& result)
{
    result = splitComponents(key.subKey);
    if (result.size() > maxRegistryKeyDepth) {
        return ERROR_INVALID_PARAMETER;
    }
    for (const auto& component : result) {
        if (component.empty()) {
            return ERROR_BAD_PATHNAME;
        }
    }
    return ERROR_SUCCESS;
}

// Finds a key without judging its rights: the access that walk works out is dropped, and the
// caller must check it. The split path is handed back so that the caller can reach the parent.
ErrorCode existingKey(RegistryKeyNode& root, const RegistryPath& key, std::vector<std::string>& path,
                      RegistryKeyNode*& node)
{
    if (const ErrorCode error = components(key, path); error != ERROR_SUCCESS) {
        return error;
    }
    RegistryAccess access = RegistryAccess::FullControl;
    node = walk(root, path, access);
    return node == nullptr ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

} // namespace internals

namespace {

// ReadOnly grants reading but not writing, and NoAccess grants neither. A value outside the
// enumeration is refused.
bool grants(RegistryAccess access, RegistryAccessNeeded needed)
{
    switch (needed) {
    case RegistryAccessNeeded::Read: return access != RegistryAccess::NoAccess;
    case RegistryAccessNeeded::Write: return access == RegistryAccess::FullControl;
    }
    return false;
}

/// Finds a key that must exist and grant the access.
template <typename Node>
ErrorCode findKey(Node& root, const RegistryPath& key, RegistryAccessNeeded needed, Node*& node)
{
    // Works for a const tree and a changeable one alike, through Node. A missing key is reported
    // before rights are looked at; on ERROR_ACCESS_DENIED node is already set, so callers must go
    // by the returned code and not by the pointer.
    std::vector<std::string> path;
    if (const ErrorCode error = components(key, path); error != ERROR_SUCCESS) {
        return error;
    }
    RegistryAccess access = RegistryAccess::FullControl;
    node = walk(root, path, access);
    if (node == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    return grants(access, needed) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

bool treeGrantsWrite(const RegistryKeyNode& top, RegistryAccess inherited)
{
    // Every key of the tree must be FullControl by its own right or its parent's; a key that is
    // FullControl hands that on, so each key is checked on its own (without recursion).
    if (top.access.value_or(inherited) != RegistryAccess::FullControl) {
        return false;
    }
    // The pending list holds pointers into the tree, which stays unchanged during the check. With
    // a FullControl top, a child without a right of its own passes, but a grandchild marked
    // ReadOnly makes the whole answer false.
    std::vector<const RegistryKeyNode*> pending{&top};
    while (!pending.empty()) {
        const RegistryKeyNode* node = pending.back();
        pending.pop_back();
        for (const auto& child : node->subKeys) {
            if (child.access.value_or(RegistryAccess::FullControl) != RegistryAccess::FullControl) {
                return false;
            }
            pending.push_back(&child);
        }
    }
    return true;
}

// Loads the whole hive for one read and takes no lock; a writer moves a complete new file over the
// old one, so the text read is one or the other. The tree dies on return, so read must copy out
// what it wants to keep.
ErrorCode readHive(RegistryHive hive, const std::function<ErrorCode(const RegistryKeyNode&)>& read)
{
    RegistryKeyNode root;
    if (const ErrorCode error = registryLoadHive(hive, root); error != ERROR_SUCCESS) {
        return error;
    }
    return read(root);
}

} // namespace

// ---- names and paths ----

const char* hiveName(RegistryHive hive) noexcept
{
    switch (hive) {
    case RegistryHive::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case RegistryHive::CurrentUser: return "HKEY_CURRENT_USER";
    case RegistryHive::Users: return "HKEY_USERS";
    }
    return "";
}

// Accepts the long names and their short forms in any case. RegistryPath::text writes the long
// form, so "hklm\Software" comes back as "HKEY_LOCAL_MACHINE\Software".
std::optional<RegistryHive> hiveFromName(const std::string& name)
{
    const std::string upper = Poco::UTF8::toUpper(name);
    if (upper == "HKEY_LOCAL_MACHINE" || upper == "HKLM") {
        return RegistryHive::LocalMachine;
    }
    if (upper == "HKEY_CURRENT_USER" || upper == "HKCU") {
        return RegistryHive::CurrentUser;
    }
    if (upper == "HKEY_USERS" || upper == "HKU") {
        return RegistryHive::Users;
    }
    return std::nullopt;
}

// The root of a hive is written without a trailing backslash.
std::string RegistryPath::text() const
{
    return subKey.empty() ? std::string(hiveName(hive)) : std::string(hiveName(hive)) + '\\' + subKey;
}

RegistryPath RegistryPath::child(const std::string& relativePath) const
{
    if (relativePath.empty()) {
        return *this;
    }
    // The backslash is left out below the hive's root, since a leading one would become an empty
    // component, which components refuses.
    return RegistryPath{hive, subKey.empty() ? relativePath : subKey + '\\' + relativePath};
}

std::optional<RegistryPath> parseRegistryPath(const std::string& path)
{
    const std::size_t separator = path.find('\\');
    const auto hive = hiveFromName(path.substr(0, separator));
    if (!hive) {
        return std::nullopt;
    }
    std::string subKey = separator == std::string::npos ? std::string() : path.substr(separator + 1);
    const std::size_t first = subKey.find_first_not_of('\\');
    // Nothing but backslashes, or nothing at all, followed the root name: the path means the hive
    // itself.
    if (first == std::string::npos) {
        subKey.clear();
    } else {
        subKey = subKey.substr(first, subKey.find_last_not_of('\\') - first + 1);
    }
    return RegistryPath{*hive, subKey};
}

// ---- values ----

RegistryValue RegistryValue::string(std::string name, std::string text)
{
    RegistryValue value;
    value.name = std::move(name);
    value.type = RegistryValueType::String;
    value.text = std::move(text);
    return value;
}

RegistryValue RegistryValue::expandString(std::string name, std::string text)
{
    RegistryValue value = string(std::move(name), std::move(text));
    value.type = RegistryValueType::ExpandString;
    return value;
}

RegistryValue RegistryValue::dword(std::string name, std::uint32_t number)
{
    // Fills the number only; text and bytes keep their defaults, which lets operator== compare all
    // fields whatever the type.
    RegistryValue value;
    value.name = std::move(name);
    value.type = RegistryValueType::DWord;
    value.number = number;
    return value;
}

RegistryValue RegistryValue::qword(std::string name, std::uint64_t number)
{
    RegistryValue value;
    value.name = std::move(name);
    value.type = RegistryValueType::QWord;
    value.number = number;
    return value;
}

RegistryValue RegistryValue::binary(std::string name, std::vector<std::uint8_t> bytes)
{
    RegistryValue value;
    value.name = std::move(name);
    value.type = RegistryValueType::Binary;
    value.bytes = std::move(bytes);
    return value;
}

// Names are compared with case here, unlike in lookups: "Path" and "PATH" find the same value in a
// key but make two unequal values.
bool RegistryValue::operator==(const RegistryValue& other) const
{
    return name == other.name && type == other.type && text == other.text && number == other.number
        && bytes == other.bytes;
}

const char* accessName(RegistryAccess access) noexcept
{
    switch (access) {
    case RegistryAccess::FullControl: return "full";
    case RegistryAccess::ReadOnly: return "read";
    case RegistryAccess::NoAccess: return "none";
    }
    return "";
}

std::optional<RegistryAccess> accessFromName(const std::string& name)
{
    // Searches through accessName, so the two directions cannot drift apart. The match is exact:
    // "full" is known, "Full" is not. A new right must be added to this list as well.
    for (const auto access : {RegistryAccess::FullControl, RegistryAccess::ReadOnly, RegistryAccess::NoAccess}) {
        if (name == accessName(access)) {
            return access;
        }
    }
    return std::nullopt;
}

// ---- nodes ----

RegistryKeyNode* RegistryKeyNode::findSubKey(const std::string& wanted)
{
    return findNamed(subKeys, wanted);
}

const RegistryKeyNode* RegistryKeyNode::findSubKey(const std::string& wanted) const
{
    // The cast serves to share the search; the other overload changes nothing, and the result is
    // const again.
    return const_cast<RegistryKeyNode*>(this)->findSubKey(wanted);
}

// Finds or creates. A new key goes to its sorted place, which is what gives the enumeration its
// order, and has no right of its own, so its parent's applies. The reference holds until the next
// insertion or removal among this node's sub keys.
RegistryKeyNode& RegistryKeyNode::subKey(const std::string& wanted)
{
    if (RegistryKeyNode* existing = findSubKey(wanted)) {
        return *existing;
    }
    const auto place = std::lower_bound(subKeys.begin(), subKeys.end(), wanted,
                                        [](const RegistryKeyNode& node, const std::string& key) {
                                            return nameLess(node.name, key);
                                        });
    return *subKeys.insert(place, RegistryKeyNode{wanted, std::nullopt, {}, {}});
}

RegistryValue* RegistryKeyNode::findValue(const std::string& wanted)
{
    return findNamed(values, wanted);
}

const RegistryValue* RegistryKeyNode::findValue(const std::string& wanted) const
{
    return const_cast<RegistryKeyNode*>(this)->findValue(wanted);
}

void RegistryKeyNode::setValue(RegistryValue value)
{
    // Replacing in place keeps the value's position, so enumeration stays in order of creation;
    // type and data are both taken from the new value.
    if (RegistryValue* existing = findValue(value.name)) {
        // The stored name keeps the case it was created with, as the system does.
        value.name = existing->name;
        *existing = std::move(value);
    } else {
        values.push_back(std::move(value));
    }
}

bool RegistryKeyNode::removeValue(const std::string& wanted)
{
    return removeNamed(values, wanted);
}

// The removed node owns its sub keys, so the whole tree below it goes too.
bool RegistryKeyNode::removeSubKey(const std::string& wanted)
{
    return removeNamed(subKeys, wanted);
}

// ---- operations with rights ----

namespace {
/// Reads the hive and hands the key to read, once found and readable.
template <typename Read>
ErrorCode readKey(const RegistryPath& key, Read&& read)
{
    return readHive(key.hive, [&](const RegistryKeyNode& root) {
        const RegistryKeyNode* node = nullptr;
        if (const ErrorCode error = findKey(root, key, RegistryAccessNeeded::Read, node); error != ERROR_SUCCESS) {
            return error;
        }
        return read(*node);
    });
}

/// Updates the hive through change, given the key once found and writable.
template <typename Change>
ErrorCode updateKey(const RegistryPath& key, Change&& change)
{
    // The right is checked inside the update, on the tree loaded under the lock, so the answer
    // fits what is about to be written. An error from the check or from change ends the update
    // before the file is written.
    return registryUpdateHive(key.hive, [&](RegistryKeyNode& root) {
        RegistryKeyNode* node = nullptr;
        if (const ErrorCode error = findKey(root, key, RegistryAccessNeeded::Write, node); error != ERROR_SUCCESS) {
            return error;
        }
        return change(*node);
    });
}

} // namespace

ErrorCode registryOpenKey(const RegistryPath& key, RegistryAccessNeeded access)
{
    return readHive(key.hive, [&](const RegistryKeyNode& root) {
        const RegistryKeyNode* node = nullptr;
        return findKey(root, key, access, node);
    });
}

ErrorCode registryCreateKey(const RegistryPath& key, bool* created)
{
    if (created != nullptr) {
        *created = false;
    }
    std::vector<std::string> path;
    if (const ErrorCode error = components(key, path); error != ERROR_SUCCESS) {
        return error;
    }
    // An existing key is only opened: no file write unless something is created.
    bool exists = false;
    // A first look without the lock. A key that exists is settled here, either opened or refused
    // for lack of write access.
    const ErrorCode openError = readHive(key.hive, [&](const RegistryKeyNode& root) {
        RegistryAccess access = RegistryAccess::FullControl;
        const RegistryKeyNode* node = walk(root, path, access);
        exists = node != nullptr;
        if (!exists) {
            return ERROR_SUCCESS;
        }
        return grants(access, RegistryAccessNeeded::Write) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    });
    if (openError != ERROR_SUCCESS || exists) {
        return openError;
    }
    return registryUpdateHive(key.hive, [&](RegistryKeyNode& root) {
        RegistryAccess access = RegistryAccess::FullControl;
        std::size_t existingDepth = 0;
        // Looked up again because another process may have changed the hive between the first look
        // and taking the lock.
        RegistryKeyNode* node = walk(root, path, access, &existingDepth);
        if (node == nullptr) {
            // The deepest existing ancestor decides whether creation is allowed. For SOFTWARE\A\B
            // with only SOFTWARE present, existingDepth is 1, the parent path is SOFTWARE, and the
            // loop adds A and then B.
            std::vector<std::string> parentPath(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(existingDepth));
            node = walk(root, parentPath, access);
            if (!grants(access, RegistryAccessNeeded::Write)) {
                return ERROR_ACCESS_DENIED;
            }
            for (std::size_t i = existingDepth; i < path.size(); ++i) {
                // Each step inserts into the node just reached, not into the vector that holds it,
                // so the pointer stays valid.
                node = &node->subKey(path[i]);
            }
            if (created != nullptr) {
                *created = true;
            }
            return ERROR_SUCCESS;
        }
        // Created meanwhile by another process.
        return grants(access, RegistryAccessNeeded::Write) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    });
}

// A missing key and a missing value give the same ERROR_FILE_NOT_FOUND. The value is copied
// because the tree ends with the call, and it is left alone on failure.
ErrorCode registryQueryValue(const RegistryPath& key, const std::string& name, RegistryValue& value)
{
    return readKey(key, [&](const RegistryKeyNode& node) {
        const RegistryValue* found = node.findValue(name);
        if (found == nullptr) {
            return ERROR_FILE_NOT_FOUND;
        }
        value = *found;
        return ERROR_SUCCESS;
    });
}

// Does not create the key: a missing one gives ERROR_FILE_NOT_FOUND, so registryCreateKey must
// come first.
ErrorCode registrySetValue(const RegistryPath& key, const RegistryValue& value)
{
    return updateKey(key, [&](RegistryKeyNode& node) {
        node.setValue(value);
        return ERROR_SUCCESS;
    });
}

ErrorCode registryDeleteValue(const RegistryPath& key, const std::string& name)
{
    return updateKey(key, [&](RegistryKeyNode& node) {
        return node.removeValue(name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

namespace {
ErrorCode deleteKey(const RegistryPath& key, bool tree)
{
    return registryUpdateHive(key.hive, [&](RegistryKeyNode& root) {
        std::vector<std::string> path;
        RegistryKeyNode* node = nullptr;
        if (const ErrorCode error = existingKey(root, key, path, node); error != ERROR_SUCCESS) {
            return error;
        }
        // The root of a hive can never be deleted, and without tree a key that still has sub keys
        // is refused. This test also guarantees a last component for the parent path below.
        if (path.empty() || (!tree && !node->subKeys.empty())) {
            return ERROR_ACCESS_DENIED;
        }
        std::vector<std::string> parentPath(path.begin(), path.end() - 1);
        RegistryAccess parentAccess = RegistryAccess::FullControl;
        RegistryKeyNode* parent = walk(root, parentPath, parentAccess);
        // The parent's right counts only as what the key inherits: a key with its own FullControl
        // can be deleted under a ReadOnly parent. The whole tree is checked before anything is
        // removed, so a refusal leaves it complete.
        if (!treeGrantsWrite(*node, parentAccess)) {
            return ERROR_ACCESS_DENIED;
        }
        // Destroys what node points to, so node must not be used after this.
        parent->removeSubKey(path.back());
        return ERROR_SUCCESS;
    });
}
} // namespace

ErrorCode registryDeleteTree(const RegistryPath& key)
{
    return deleteKey(key, true);
}

ErrorCode registryDeleteKey(const RegistryPath& key)
{
    return deleteKey(key, false);
}

ErrorCode registryEnumSubKeys(const RegistryPath& key, std::vector<std::string>& names)
{
    return readKey(key, [&](const RegistryKeyNode& node) {
        // Cleared only once the key is found and readable; on an error the caller's list keeps its
        // content.
        names.clear();
        for (const auto& child : node.subKeys) {
            names.push_back(child.name);
        }
        return ERROR_SUCCESS;
    });
}

ErrorCode registryEnumValues(const RegistryPath& key, std::vector<RegistryValue>& values)
{
    return readKey(key, [&](const RegistryKeyNode& node) {
        // Copies whole values, data included, in the order they were created.
        values = node.values;
        return ERROR_SUCCESS;
    });
}

} // namespace oslayer
