#pragma once
// What every preference store shares: a store of values of one type under text keys (IPreference),
// and where a store keeps them (StoragePolicy: a file path or a registry key path).

#include "logging/LogTemplate.h"

#include <exception>
#include <string>

namespace holvex::preferences {

/// One preference store for values of type T.
template <typename T>
class IPreference {
public:
    virtual ~IPreference() = default;
    virtual void write(const std::string& key, const T& value) = 0;
    virtual void remove(const std::string& key) = 0;
    /// True with `value` set when the key is stored, false otherwise.
    virtual bool read(const std::string& key, T& value) = 0;

    /// Whether `read` finds the key. A read that throws is logged as a warning and answers false.
    virtual bool exists(const std::string& key)
    {
        try {
            T value{};
            return read(key, value);
        } catch (const std::exception&) {
            logging::logWarning("Failed to determine if key '{}' exists.", key);
            return false;
        }
    }
};

/// Where a store keeps its values.
class StoragePolicy {
public:
    virtual ~StoragePolicy() = default;
    /// A file path or a full registry key path.
    virtual std::string location() const = 0;
};

/// A store kept in one file.
class FileStoragePolicy : public StoragePolicy {
public:
    /// Creates the file at `location` empty, with its folders: an existing empty file stays, a
    /// non-empty one is replaced. Throws the file functions' DirectoryError or FileError.
    virtual void prepare();
};

} // namespace holvex::preferences
