/*
 * Puts typed getters and setters over the store's operations and turns the error codes they return
 * into exceptions. Between calls an object keeps its parsed path and two flags, not the key's
 * content, so a value is read afresh each time it is asked for. Getters go through query and
 * setters through set; both open the key first, which on a writable object creates a missing key.
 * The opened flag is set after a successful open and cleared by deleteKey, so the next use opens
 * or creates the key again. The two exists calls skip the opening, so asking never creates
 * anything.
 */
#include "oslayer/registry/RegistryKey.h"

#include <Poco/Exception.h>

#include <cstdlib>

namespace oslayer {

namespace {
// Checks the root name only. An empty component inside the path, as in HKLM\A\\B, passes here and
// fails at the first use of the key with ERROR_BAD_PATHNAME.
RegistryPath parsedOrThrow(const std::string& key)
{
    const auto path = parseRegistryPath(key);
    if (!path) {
        setLastError(ERROR_INVALID_PARAMETER);
        throw Poco::InvalidArgumentException("Not a valid registry key", key, static_cast<int>(ERROR_INVALID_PARAMETER));
    }
    return *path;
}

// Expands in a single pass: text that came from a variable is not searched for further references.
// With HOME set to /root, "100%%HOME%" first finds the empty name between the two signs at 3 and
// 4, keeps one '%', then reads HOME from sign 4 and gives "100%/root".
std::string expandEnvironment(const std::string& text)
{
    std::string result;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t open = text.find('%', position);
        const std::size_t close = open == std::string::npos ? std::string::npos : text.find('%', open + 1);
        // No closing sign is left, so the rest, a lone '%' included, is copied unchanged.
        if (close == std::string::npos) {
            result += text.substr(position);
            break;
        }
        result += text.substr(position, open - position);
        const std::string name = text.substr(open + 1, close - open - 1);
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        // A variable that is set but empty is replaced by nothing; one that is not set stays as
        // written.
        if (value != nullptr) {
            result += value;
            position = close + 1;
        } else {
            // Left as written; the closing '%' may open the next reference.
            result += text.substr(open, close - open);
            position = close;
        }
    }
    return result;
}
} // namespace

RegistryKey::RegistryKey(const std::string& key, bool readOnly) : path_(parsedOrThrow(key)), readOnly_(readOnly)
{
}

// Joins the two parts and parses them again, so extra backslashes around subKey are trimmed and an
// empty subKey means the root of the hive.
RegistryKey::RegistryKey(RegistryHive hive, const std::string& subKey, bool readOnly)
    : path_(parsedOrThrow(std::string(hiveName(hive)) + '\\' + subKey)), readOnly_(readOnly)
{
}

void RegistryKey::fail(ErrorCode code, const std::string& what) const
{
    setLastError(code);
    const int number = static_cast<int>(code);
    switch (code) {
    case ERROR_FILE_NOT_FOUND: throw Poco::NotFoundException(what, number);
    case ERROR_INVALID_DATA: throw Poco::DataFormatException(what, number);
    default: throw Poco::SystemException(what + " (error " + std::to_string(code) + ")", number);
    }
}

void RegistryKey::open()
{
    if (opened_) {
        return;
    }
    // A writable key goes through the create call, which only opens a key that already exists.
    const ErrorCode error = readOnly_ ? registryOpenKey(path_, RegistryAccessNeeded::Read) : registryCreateKey(path_);
    if (error != ERROR_SUCCESS) {
        fail(error, "Cannot open registry " + path_.text());
    }
    // Set after success only, so a failed open is tried again at the next use. A key deleted later
    // by another process is not noticed here; the store call that follows reports it.
    opened_ = true;
}

// Refuses before open is reached, so a write through a read-only object never touches the store.
void RegistryKey::requireWritable()
{
    if (readOnly_) {
        fail(ERROR_ACCESS_DENIED, "Registry key " + path_.text() + " is opened read-only");
    }
    open();
}

RegistryValue RegistryKey::query(const std::string& name)
{
    open();
    RegistryValue value;
    if (const ErrorCode error = registryQueryValue(path_, name, value); error != ERROR_SUCCESS) {
        fail(error, path_.text() + '\\' + name);
    }
    return value;
}

void RegistryKey::set(const RegistryValue& value)
{
    requireWritable();
    if (const ErrorCode error = registrySetValue(path_, value); error != ERROR_SUCCESS) {
        fail(error, "Failed to set registry value " + path_.text() + '\\' + value.name);
    }
}

void RegistryKey::setString(const std::string& name, const std::string& value)
{
    set(RegistryValue::string(name, value));
}

std::string RegistryKey::getString(const std::string& name)
{
    const RegistryValue value = query(name);
    // Both text types are accepted and the text is returned unexpanded; getStringExpand does the
    // replacing.
    if (value.type != RegistryValueType::String && value.type != RegistryValueType::ExpandString) {
        fail(ERROR_INVALID_DATA, "Registry value " + path_.text() + '\\' + name + " is not a string");
    }
    return value.text;
}

void RegistryKey::setStringExpand(const std::string& name, const std::string& value)
{
    set(RegistryValue::expandString(name, value));
}

std::string RegistryKey::getStringExpand(const std::string& name)
{
    return expandEnvironment(getString(name));
}

void RegistryKey::setBinary(const std::string& name, const std::vector<char>& value)
{
    set(RegistryValue::binary(name, std::vector<std::uint8_t>(value.begin(), value.end())));
}

std::vector<char> RegistryKey::getBinary(const std::string& name)
{
    const RegistryValue value = query(name);
    if (value.type != RegistryValueType::Binary) {
        fail(ERROR_INVALID_DATA, "Registry value " + path_.text() + '\\' + name + " is not binary");
    }
    return std::vector<char>(value.bytes.begin(), value.bytes.end());
}

void RegistryKey::setInt(const std::string& name, int value)
{
    set(RegistryValue::dword(name, static_cast<std::uint32_t>(value)));
}

int RegistryKey::getInt(const std::string& name)
{
    const RegistryValue value = query(name);
    if (value.type != RegistryValueType::DWord) {
        fail(ERROR_INVALID_DATA, "Registry value " + path_.text() + '\\' + name + " is not a DWORD");
    }
    // Undoes the cast in setInt: -1 is stored as 4294967295 and comes back as -1.
    return static_cast<int>(static_cast<std::uint32_t>(value.number));
}

void RegistryKey::setInt64(const std::string& name, std::int64_t value)
{
    set(RegistryValue::qword(name, static_cast<std::uint64_t>(value)));
}

std::int64_t RegistryKey::getInt64(const std::string& name)
{
    const RegistryValue value = query(name);
    // A DWORD is widened without its sign, so a -1 written by setInt reads here as 4294967295.
    if (value.type != RegistryValueType::QWord && value.type != RegistryValueType::DWord) {
        fail(ERROR_INVALID_DATA, "Registry value " + path_.text() + '\\' + name + " is not a QWORD");
    }
    return static_cast<std::int64_t>(value.number);
}

void RegistryKey::deleteValue(const std::string& name)
{
    requireWritable();
    if (const ErrorCode error = registryDeleteValue(path_, name); error != ERROR_SUCCESS) {
        fail(error, path_.text() + '\\' + name);
    }
}

void RegistryKey::deleteKey()
{
    // Tests the flag itself instead of calling requireWritable, whose open would create a missing
    // key just to delete it. A missing key therefore ends in Poco::NotFoundException.
    if (readOnly_) {
        fail(ERROR_ACCESS_DENIED, "Registry key " + path_.text() + " is opened read-only");
    }
    if (const ErrorCode error = registryDeleteTree(path_); error != ERROR_SUCCESS) {
        fail(error, "Failed to delete registry key " + path_.text());
    }
    opened_ = false;
}

bool RegistryKey::exists()
{
    return registryOpenKey(path_, RegistryAccessNeeded::Read) == ERROR_SUCCESS;
}

bool RegistryKey::exists(const std::string& name)
{
    RegistryValue value;
    return registryQueryValue(path_, name, value) == ERROR_SUCCESS;
}

RegistryKey::Type RegistryKey::type(const std::string& name)
{
    open();
    RegistryValue value;
    if (registryQueryValue(path_, name, value) != ERROR_SUCCESS) {
        return REGT_NONE;
    }
    // The cast relies on RegistryValueType having the same numbers as Type; a new value type must
    // be added to both.
    return static_cast<Type>(value.type);
}

void RegistryKey::subKeys(Keys& keys)
{
    open();
    // The store clears the list it is given, so the names are gathered apart and then appended;
    // the caller's earlier entries survive, also when the call fails.
    Keys names;
    if (const ErrorCode error = registryEnumSubKeys(path_, names); error != ERROR_SUCCESS) {
        fail(error, "Cannot list the subkeys of " + path_.text());
    }
    keys.insert(keys.end(), names.begin(), names.end());
}

void RegistryKey::values(Values& names)
{
    open();
    std::vector<RegistryValue> found;
    if (const ErrorCode error = registryEnumValues(path_, found); error != ERROR_SUCCESS) {
        fail(error, "Cannot list the values of " + path_.text());
    }
    for (const auto& value : found) {
        names.push_back(value.name);
    }
}

} // namespace oslayer
