#pragma once
// The values of an INI settings file as a program sees them: every key with its value, compared as
// the settings class gives them back after a write, the changes between two sets of them, and the
// text codec the files are read and written with. Reading and changing the files themselves is
// foundation/settings/SettingsFiles.h.

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <map>
#include <set>

class QTextCodec;

namespace holvex::file_system {

/// UTF-8 as settings files are written with it: every Unicode character kept. (The settings class
/// hands its codec one UTF-16 unit at a time; this one holds the first half of a surrogate pair
/// back until the second comes, and drops it when the next unit is no second half.) It reads as the
/// stock UTF-8 codec does.
QTextCodec* settingsTextCodec();

/// Every key of a settings file ("group/key", as allKeys() names it) with its value.
using SettingsValues = std::map<QString, QVariant>;

/// A value as the settings format gives it back: a list as its items (one item reads back as a
/// text), an absent value as none, anything else that has a text as that text (numbers and
/// booleans read back as texts), the rest in its serialised form.
QStringList valueAsRead(const QVariant& value);

/// Whether the values read back alike (valueAsRead).
bool sameSettingsValue(const QVariant& first, const QVariant& second);
bool sameSettingsValues(const SettingsValues& first, const SettingsValues& second);

/// The values the settings hold, every key with its value. A key that allKeys() names but value()
/// cannot reach (one with an empty part, "a//b", which a file may hold as "a\\b") is left out: it
/// is no value of the settings here, and a change keeps its line as it is.
SettingsValues valuesOf(const QSettings& settings);

/// What one program changed in a settings file: the keys it set, with their values, and the keys
/// it removed.
struct SettingsChanges {
    SettingsValues set;
    std::set<QString> removed;

    bool empty() const noexcept { return set.empty() && removed.empty(); }
    /// Adds changes made after these: for each key the later change counts.
    void add(const SettingsChanges& later);
    /// The changes that turn `before` into `after`: the keys whose value is new or different, and
    /// those no longer there.
    static SettingsChanges between(const SettingsValues& before, const SettingsValues& after);
};

/// Leaves the settings' groups while it lives, so that keys are named from the top whichever
/// group a caller is in, and enters them again at its end.
class SettingsAtTopLevel {
public:
    explicit SettingsAtTopLevel(QSettings& settings);
    ~SettingsAtTopLevel();
    SettingsAtTopLevel(const SettingsAtTopLevel&) = delete;
    SettingsAtTopLevel& operator=(const SettingsAtTopLevel&) = delete;

private:
    QSettings& settings_;
    const QString group_;
};

} // namespace holvex::file_system
