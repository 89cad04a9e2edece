#pragma once
// One registry key, opened on its full path ("HKEY_LOCAL_MACHINE\SOFTWARE\QuvCorp\Holvex"),
// read-only or writable. The callers' key class on Windows has the same operations and failures:
//
// - the key is opened on first use: read-only it must exist (Poco::NotFoundException otherwise);
//   writable it is created when missing, and an existing key must grant write access;
// - a failure to open, read or write throws a Poco exception carrying the Windows error number as
//   its code and sets the thread's last error to that number:
//   Poco::NotFoundException (ERROR_FILE_NOT_FOUND) for a missing key or value,
//   Poco::SystemException for any other error (ERROR_ACCESS_DENIED for a key whose rights refuse
//   the access, or any write through a read-only key),
//   Poco::DataFormatException (ERROR_INVALID_DATA) when a value has another type than asked;
// - a path without a known root ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_USERS") throws
//   Poco::InvalidArgumentException from the constructor.
//
// Every operation is a separate transaction on the shared store (oslayer/registry/RegistryStore.h).

#include "oslayer/registry/RegistryStore.h"

#include <cstdint>
#include <string>
#include <vector>

namespace oslayer {

class RegistryKey {
public:
    using Keys = std::vector<std::string>;
    using Values = std::vector<std::string>;

    enum Type {
        REGT_NONE = 0,
        REGT_STRING = 1,
        REGT_STRING_EXPAND = 2,
        REGT_BINARY = 3,
        REGT_DWORD = 4,
        REGT_QWORD = 11,
    };

    explicit RegistryKey(const std::string& key, bool readOnly = false);
    RegistryKey(RegistryHive hive, const std::string& subKey, bool readOnly = false);

    /// An empty name is the key's default value.
    void setString(const std::string& name, const std::string& value);
    std::string getString(const std::string& name);
    void setStringExpand(const std::string& name, const std::string& value);
    /// The value with every %NAME% of a set environment variable replaced by its value.
    std::string getStringExpand(const std::string& name);
    void setBinary(const std::string& name, const std::vector<char>& value);
    std::vector<char> getBinary(const std::string& name);
    void setInt(const std::string& name, int value);
    int getInt(const std::string& name);
    void setInt64(const std::string& name, std::int64_t value);
    /// A QWORD, or a DWORD widened.
    std::int64_t getInt64(const std::string& name);

    void deleteValue(const std::string& name);
    /// Deletes the key and all its subkeys.
    void deleteKey();

    /// Whether the key exists and may be opened for reading; never throws.
    bool exists();
    /// Whether the key can be read and holds the value; never throws.
    bool exists(const std::string& name);
    /// The value's type; REGT_NONE when it does not exist.
    Type type(const std::string& name);

    /// Appends the names of the subkeys (case-insensitive name order) / of the values (creation order).
    void subKeys(Keys& keys);
    void values(Values& names);

    bool isReadOnly() const { return readOnly_; }
    const RegistryPath& path() const { return path_; }

private:
    void open();
    void requireWritable();
    RegistryValue query(const std::string& name);
    void set(const RegistryValue& value);
    [[noreturn]] void fail(ErrorCode code, const std::string& what) const;

    RegistryPath path_;
    bool readOnly_;
    bool opened_ = false;
};

} // namespace oslayer
