#pragma once
// The registry of the emulated machine: hives of keys holding typed values, kept in files that
// several processes share.
//
// Where it lives:
// - with ORV_SYSTEM_ROOT set: <root>/registry/<HIVE NAME>.reg for every hive;
// - otherwise HKEY_LOCAL_MACHINE and HKEY_USERS in /var/lib/orv/registry (machine-wide, written
//   only by accounts that may write there), and HKEY_CURRENT_USER in
//   $XDG_DATA_HOME/orv/registry (default ~/.local/share/orv/registry), the process user's own hive.
// HKEY_CURRENT_USER is the hive of the process's own user; HKEY_USERS holds the hives of the
// users by SID and is a separate tree. The HKEY_LOCAL_MACHINE file is readable by every account;
// the files of HKEY_CURRENT_USER and HKEY_USERS (which hold user secrets) by their owner only.
//
// Each operation is one transaction: reads see the last complete file (files are only ever
// replaced by rename); changes take an exclusive flock on "<hive file>.lock", read the file, change
// it and replace it with a temporary file renamed over it. An operation that fails changes nothing.
// A change waits for the lock up to registryLockWait, then fails with ERROR_TIMEOUT: a writer stopped
// while it holds the lock, or another account that locks the file, does not stop changes for good.
//
// Keys and value names are matched without regard to case and keep the case they were created
// with. Subkeys are listed in case-insensitive name order, values in the order they were created.
//
// Access rights: a key may carry its own right (FullControl, ReadOnly, NoAccess); a key without one
// has its parent's, and a hive root without one has FullControl. Reading a NoAccess key, and any
// change to a key that is not FullControl (values, creating subkeys, deleting it or its subkeys),
// fails with ERROR_ACCESS_DENIED. The seeding functions (oslayer/seeds/RegistrySeeds.h) ignore the
// rights: they are how a test or the orv-oslayer tool sets the machine up.
//
// The functions answer a Windows error number (ERROR_SUCCESS on success) and never throw except
// std::bad_alloc; they do not touch the thread's last error.
//
// By facility: RegistryStore.cpp (the tree and the operations with rights checked),
// RegistryHiveFiles.cpp (the hive files and their transactions), RegistryText.cpp (the text form).

#include "oslayer/WinError.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace oslayer {

enum class RegistryHive { LocalMachine, CurrentUser, Users };

/// The deepest a key may lie below its hive's root, as on the system. An operation on a deeper
/// path fails with ERROR_INVALID_PARAMETER and changes nothing; a hive file that holds a deeper
/// key is malformed (ERROR_BADDB).
inline constexpr std::size_t maxRegistryKeyDepth = 512;

/// How long a change waits for its hive's lock before it fails with ERROR_TIMEOUT. Writers hold it
/// for one read and one durable write of the hive.
inline constexpr std::chrono::seconds registryLockWait{5};

/// "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_USERS".
const char* hiveName(RegistryHive hive) noexcept;

/// The hive of a root name (case-insensitive; "HKLM", "HKCU" and "HKU" are accepted too).
std::optional<RegistryHive> hiveFromName(const std::string& name);

/// A key: its hive and the path below the hive's root ("" for the root; components separated by
/// single backslashes).
struct RegistryPath {
    RegistryHive hive = RegistryHive::LocalMachine;
    std::string subKey;

    /// "HKEY_LOCAL_MACHINE\SOFTWARE\..." (the hive name alone for a root).
    std::string text() const;
    /// The path of a subkey of this key.
    RegistryPath child(const std::string& relativePath) const;
};

/// Splits "HKEY_LOCAL_MACHINE\SOFTWARE\QuvCorp" into hive and subkey; nothing for an unknown root.
/// Leading and trailing backslashes of the subkey are dropped; an empty component (two backslashes)
/// is kept and later refused with ERROR_BAD_PATHNAME.
std::optional<RegistryPath> parseRegistryPath(const std::string& path);

/// Value types, numbered as the system numbers them.
enum class RegistryValueType : std::uint32_t {
    None = 0,
    String = 1,       ///< REG_SZ
    ExpandString = 2, ///< REG_EXPAND_SZ
    Binary = 3,       ///< REG_BINARY
    DWord = 4,        ///< REG_DWORD
    QWord = 11,       ///< REG_QWORD
};

/// A value's name ("" is the key's default value), type and data. Text types hold UTF-8 text.
struct RegistryValue {
    std::string name;
    RegistryValueType type = RegistryValueType::String;
    std::string text;                ///< String, ExpandString
    std::uint64_t number = 0;        ///< DWord (low 32 bits), QWord
    std::vector<std::uint8_t> bytes; ///< Binary

    static RegistryValue string(std::string name, std::string text);
    static RegistryValue expandString(std::string name, std::string text);
    static RegistryValue dword(std::string name, std::uint32_t number);
    static RegistryValue qword(std::string name, std::uint64_t number);
    static RegistryValue binary(std::string name, std::vector<std::uint8_t> bytes);

    bool operator==(const RegistryValue& other) const;
    bool operator!=(const RegistryValue& other) const { return !(*this == other); }
};

enum class RegistryAccess { FullControl, ReadOnly, NoAccess };

/// "full", "read", "none".
const char* accessName(RegistryAccess access) noexcept;
std::optional<RegistryAccess> accessFromName(const std::string& name);

/// One key and everything below it, as loaded from a hive file.
struct RegistryKeyNode {
    std::string name;
    std::optional<RegistryAccess> access; ///< its own right; none: the parent's
    std::vector<RegistryValue> values;    ///< in creation order
    std::vector<RegistryKeyNode> subKeys; ///< in case-insensitive name order

    RegistryKeyNode* findSubKey(const std::string& name);
    const RegistryKeyNode* findSubKey(const std::string& name) const;
    /// The subkey of that name, created in its sorted place when missing.
    RegistryKeyNode& subKey(const std::string& name);
    RegistryValue* findValue(const std::string& name);
    const RegistryValue* findValue(const std::string& name) const;
    /// Replaces the value of the same name in its place, or appends it.
    void setValue(RegistryValue value);
    bool removeValue(const std::string& name);
    bool removeSubKey(const std::string& name);
};

/// The file that holds a hive.
std::filesystem::path hiveFile(RegistryHive hive);

/// What an operation needs of a key.
enum class RegistryAccessNeeded { Read, Write };

// ---- Operations with the system's rules (rights checked) ----

/// Whether the key exists and grants the access: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND or
/// ERROR_ACCESS_DENIED.
ErrorCode registryOpenKey(const RegistryPath& key, RegistryAccessNeeded access);

/// Opens the key for writing, creating it and any missing parent first. Creating needs write access
/// to the nearest existing parent; an existing key needs write access to itself.
/// `created` tells whether the key was new.
ErrorCode registryCreateKey(const RegistryPath& key, bool* created = nullptr);

ErrorCode registryQueryValue(const RegistryPath& key, const std::string& name, RegistryValue& value);
/// The key must exist; the value is created or replaced in its place.
ErrorCode registrySetValue(const RegistryPath& key, const RegistryValue& value);
ErrorCode registryDeleteValue(const RegistryPath& key, const std::string& name);
/// Deletes the key and everything below it. Every key of that tree must grant write access; a
/// hive's root cannot be deleted (ERROR_ACCESS_DENIED).
ErrorCode registryDeleteTree(const RegistryPath& key);
/// Deletes the key only when it has no subkeys (ERROR_ACCESS_DENIED otherwise, as the system does).
ErrorCode registryDeleteKey(const RegistryPath& key);
ErrorCode registryEnumSubKeys(const RegistryPath& key, std::vector<std::string>& names);
ErrorCode registryEnumValues(const RegistryPath& key, std::vector<RegistryValue>& values);

// ---- Whole hives (rights ignored; oslayer/seeds/RegistrySeeds.h seeds keys and values) ----

/// The whole hive as stored now (an empty root when it has no file yet).
ErrorCode registryLoadHive(RegistryHive hive, RegistryKeyNode& root);
/// Applies a change to a hive in one transaction; the change answers an error to leave the hive
/// as it was.
ErrorCode registryUpdateHive(RegistryHive hive, const std::function<ErrorCode(RegistryKeyNode& root)>& change);

// ---- Text form ----
//
//     [HKEY_LOCAL_MACHINE\SOFTWARE\QuvCorp\HolvexClient] access=read
//     "clientExecutable"=sz:"Holvex.exe"
//     @=sz:"the default value"
//     "count"=dword:5
//     "big"=qword:12345678901
//     "blob"=binary:0a0bff
//     "path"=expand_sz:"%HOME%\\bin"
//
// Numbers are decimal, or hexadecimal after "0x" ("dword:0x10" is 16; "dword:010" is 10).
// Key lines name the key in full; "%", "]" and control characters of key names are written as
// "%" and two hex digits. Quoted texts escape "\" and '"' with a backslash and control characters
// as \n, \r, \t or \xHH. "access=" appears only on keys with their own right. Lines starting
// with ";" and blank lines are ignored. Hive files are written in this form too.

/// Writes the tree below `key` (the node of that key), parents before children.
std::string formatRegistryTree(const RegistryPath& key, const RegistryKeyNode& node);

/// One parsed key section: its path, its own right (when given) and its values.
struct RegistrySection {
    RegistryPath key;
    std::optional<RegistryAccess> access;
    std::vector<RegistryValue> values;
};

/// Parses the text form; throws std::invalid_argument naming the line on malformed input.
std::vector<RegistrySection> parseRegistryText(const std::string& text);

} // namespace oslayer
