#pragma once
// Reading the registry: a key reader with the operations of Qt's settings (Registry, and
// WindowsRegistry over the machine's registry), a string reader, the compatibility-layer flags the
// system keeps for programs, and the desktop client's program file.

#include "foundation/Optional.h"
#include "foundation/files/Path.h"

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <string>
#include <vector>

namespace holvex::operating_system {

/// Reads one registry key and the keys below it. Keys given to contains and value may name a
/// subkey path with "/" (as Qt's settings do): "paths/client" is the value "client" of the
/// subkey "paths" of the current group.
class Registry {
public:
    virtual ~Registry() = default;
    /// Makes a subkey (relative to the current group) the current group.
    virtual void beginGroup(const QString& group) = 0;
    /// Returns to the group before the last beginGroup.
    virtual void endGroup() = 0;
    /// The current group's subkeys.
    virtual QStringList childGroups() const = 0;
    /// Whether the current group holds the value.
    virtual bool contains(const QString& key) const = 0;
    /// The value (text as QString, DWORD as int, QWORD as qint64, binary as QByteArray), or the
    /// default when it is missing or unreadable; an empty key gives an invalid QVariant, as in Qt.
    virtual QVariant value(const QString& key, const QVariant& defaultValue = QVariant()) const = 0;
    /// NoError, or the first error met: AccessError for a key whose rights refuse reading,
    /// FormatError for an unreadable store.
    virtual QSettings::Status status() const = 0;
};

/// A Registry on the machine's registry (oslayer/registry/RegistryKey.h), opened read-only on a full key
/// path such as "HKEY_LOCAL_MACHINE\SOFTWARE\QuvCorp\HolvexClient". A path without a known root
/// reads as an empty key with the status AccessError. Never throws.
class WindowsRegistry : public Registry {
public:
    explicit WindowsRegistry(const QString& keyPath);

    void beginGroup(const QString& group) override;
    void endGroup() override;
    QStringList childGroups() const override;
    bool contains(const QString& key) const override;
    QVariant value(const QString& key, const QVariant& defaultValue = QVariant()) const override;
    QSettings::Status status() const override;

private:
    /// The full path of the current group joined with a relative path ("/" or "\" separated).
    std::string groupPath(const QString& relative) const;
    void noteError(unsigned long error) const;

    std::string root_;
    bool validRoot_ = false;
    QStringList groups_;
    mutable QSettings::Status status_ = QSettings::NoError;
};

/// Opens the key read-only; when it and the value exist, sets `value` to the string value and
/// answers whether it is non-empty. A missing key or value, another type, or any failure: false.
bool readRegistryString(const std::string& keyPath, const std::string& valueName, std::string& value);

/// The flags of a compatibility-layer value: words separated by spaces, every "~" removed, empty
/// words dropped. "~ RUNASADMIN WIN8RTM" gives RUNASADMIN and WIN8RTM.
std::vector<std::string> splitCompatibilityFlags(const std::string& value);

/// Whether the program (its path is the value name) carries the flag (exact, case-sensitive) in the
/// machine-wide compatibility layers, else in the current user's. Any failure: false.
bool hasCompatibilityFlag(const std::string& programPath, const std::string& flag);

/// The desktop client's program file: the "client" folder of
/// HKEY_LOCAL_MACHINE\SOFTWARE\QuvCorp\HolvexClient\paths joined with the "clientExecutable" value
/// of HKEY_LOCAL_MACHINE\SOFTWARE\QuvCorp\HolvexClient. Empty, after an error line, when either is
/// missing or empty.
fundamentals::Optional<file_system::Path> holvexClientExecutablePath();

} // namespace holvex::operating_system
