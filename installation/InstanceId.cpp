#include "installation/InstanceId.h"

#include <QMetaType>
#include <QUuid>
#include <QVariant>

namespace orv::launcher {

std::string readInstanceId(QSettings& settings)
{
    static const QString key = QStringLiteral("instanceId");
    const QVariant stored = settings.value(key);
    // A value written as a list comes back as a QStringList, which would still convert to a text
    // when it has one item: only a real text counts.
    if (stored.userType() == QMetaType::QString && !stored.toString().isEmpty()) {
        return stored.toString().toStdString();
    }
    const QString created = QUuid::createUuid().toString(QUuid::WithoutBraces);
    settings.setValue(key, created);
    return created.toStdString();
}

} // namespace orv::launcher
