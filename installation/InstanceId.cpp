#include "installation/InstanceId.h"

#include "foundation/settings/SettingsFiles.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"

#include <QMetaType>
#include <QRegularExpression>
#include <QUuid>
#include <QVariant>

namespace orv::launcher {

namespace {

QString newInstanceId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

/// A UUID in its text form, in any letter case, with or without a pair of braces; not the nil UUID.
bool isUuidText(const QString& text)
{
    static const QRegularExpression form(QStringLiteral(
        "^(\\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\}"
        "|[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})$"));
    return form.match(text).hasMatch() && !QUuid::fromString(text).isNull();
}

/// readInstanceId, taking `fresh` for a new id.
std::string storedOrNewInstanceId(QSettings& settings, const QString& fresh)
{
    static const QString key = QStringLiteral("instanceId");
    const QVariant stored = settings.value(key);
    // A value written as a list comes back as a QStringList, which would still convert to a text
    // when it has one item: only a real text counts.
    if (stored.userType() == QMetaType::QString && !stored.toString().isEmpty()) {
        const QString text = stored.toString();
        if (isUuidText(text)) {
            return text.toStdString();
        }
        // The id goes into a header of every backend request: a text of any other form is not sent.
        holvex::logging::logWarning("The settings' instance id '{}' is no UUID; a new one replaces it.",
                                    holvex::logging::outsideText(text.toStdString()));
    }
    settings.setValue(key, fresh);
    return fresh.toStdString();
}

} // namespace

std::string readInstanceId(QSettings& settings)
{
    return storedOrNewInstanceId(settings, newInstanceId());
}

std::string readInstanceId(const std::string& settingsFile)
{
    // One new id for every attempt of the merge, so that each makes the same change.
    const QString fresh = newInstanceId();
    std::string id;
    holvex::file_system::editSettingsFile(
        settingsFile,
        [&id, &fresh](QSettings& settings, holvex::file_system::SettingsFileState) {
            // Nothing is written when the file already holds an id.
            id = storedOrNewInstanceId(settings, fresh);
            return true;
        },
        holvex::file_system::DamagedSettingsFile::Rewrite);
    return id.empty() ? fresh.toStdString() : id;
}

} // namespace orv::launcher
