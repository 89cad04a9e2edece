#include "foundation/settings/SettingsValues.h"

#include <QDataStream>
#include <QTextCodec>

#include <algorithm>

namespace holvex::file_system {

namespace {

QTextCodec* stockUtf8()
{
    static QTextCodec* const codec = QTextCodec::codecForMib(106);
    return codec;
}

/// UTF-8 that keeps surrogate pairs whole when they come one unit at a time (see
/// settingsTextCodec).
class SettingsUtf8Codec final : public QTextCodec {
public:
    QByteArray name() const override { return QByteArrayLiteral("ORV-settings-UTF-8"); }
    /// Not one of the registered numbers, so that no lookup by number finds this codec instead.
    int mibEnum() const override { return 0x4F52; }

protected:
    QString convertToUnicode(const char* in, int length, ConverterState* state) const override
    {
        return stockUtf8()->toUnicode(in, length, state);
    }

    QByteArray convertFromUnicode(const QChar* in, int length, ConverterState* state) const override
    {
        if (state != nullptr) {
            // A caller that keeps a state gets pairs across calls from the stock codec.
            return stockUtf8()->fromUnicode(in, length, state);
        }
        // The settings class writes a value one unit at a time, without a state: the first half
        // of a pair waits for the second. Its calls for one file come from one thread.
        thread_local QChar held;
        QString units;
        if (!held.isNull()) {
            // A first half whose second does not come next had none (the value ended there): it
            // goes, rather than into whatever this thread writes next, maybe another file.
            if (length > 0 && in[0].isLowSurrogate()) {
                units += held;
            }
            held = QChar();
        }
        units.append(in, length);
        if (!units.isEmpty() && QChar(units.back()).isHighSurrogate()) {
            held = QChar(units.back());
            units.chop(1);
        }
        return stockUtf8()->fromUnicode(units);
    }
};

/// Whether the settings can reach the key by its name: allKeys() also names keys with an empty part
/// ("a//b"), which value() and setValue() take for another key.
bool addressable(const QString& key)
{
    return !key.isEmpty() && !key.startsWith(QLatin1Char('/')) && !key.endsWith(QLatin1Char('/'))
           && !key.contains(QLatin1String("//"));
}

} // namespace

QTextCodec* settingsTextCodec()
{
    // The codec registry owns its codecs from their construction to the process's end.
    static QTextCodec* const codec = new SettingsUtf8Codec;
    return codec;
}

SettingsValues valuesOf(const QSettings& settings)
{
    SettingsValues values;
    for (const QString& key : settings.allKeys()) {
        if (addressable(key)) {
            values.emplace(key, settings.value(key));
        }
    }
    return values;
}

QStringList valueAsRead(const QVariant& value)
{
    if (!value.isValid()) {
        return {};
    }
    if (value.userType() == QMetaType::QStringList) {
        return value.toStringList();
    }
    if (value.canConvert<QString>()) {
        return {value.toString()};
    }
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << value;
    return {QStringLiteral("@"), QString::fromLatin1(bytes.toBase64())};
}

bool sameSettingsValue(const QVariant& first, const QVariant& second)
{
    return valueAsRead(first) == valueAsRead(second);
}

bool sameSettingsValues(const SettingsValues& first, const SettingsValues& second)
{
    return first.size() == second.size()
           && std::equal(first.begin(), first.end(), second.begin(), [](const auto& one, const auto& other) {
                  return one.first == other.first && sameSettingsValue(one.second, other.second);
              });
}

void SettingsChanges::add(const SettingsChanges& later)
{
    for (const QString& key : later.removed) {
        set.erase(key);
        removed.insert(key);
    }
    for (const auto& [key, value] : later.set) {
        removed.erase(key);
        set[key] = value;
    }
}

SettingsChanges SettingsChanges::between(const SettingsValues& before, const SettingsValues& after)
{
    SettingsChanges changes;
    for (const auto& [key, value] : after) {
        const auto old = before.find(key);
        if (old == before.end() || !sameSettingsValue(old->second, value)) {
            changes.set.emplace(key, value);
        }
    }
    for (const auto& [key, value] : before) {
        if (after.count(key) == 0) {
            changes.removed.insert(key);
        }
    }
    return changes;
}

SettingsAtTopLevel::SettingsAtTopLevel(QSettings& settings) : settings_(settings), group_(settings.group())
{
    while (!settings_.group().isEmpty()) {
        settings_.endGroup();
    }
}

SettingsAtTopLevel::~SettingsAtTopLevel()
{
    if (!group_.isEmpty()) {
        settings_.beginGroup(group_);
    }
}

} // namespace holvex::file_system
