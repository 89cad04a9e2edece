#include "launcher/configuration/LauncherSettings.h"

#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "logging/QtFormatters.h"

#include <QStringList>
#include <QVariant>

#include <exception>
#include <string>

namespace orv::launcher {

namespace {

using holvex::fundamentals::Optional;
using holvex::fundamentals::UserIdType;
using holvex::logging::logError;
using holvex::logging::logInformation;
using holvex::logging::logWarning;

const QString lastUpdateCheckKey = QStringLiteral("lastUpdateCheck");
const QString languageKey = QStringLiteral("language");
const QString lastKnownUserIdKey = QStringLiteral("lastKnownUserId");
const QString editionsLastPlayedGroup = QStringLiteral("EditionsLastPlayed");
const QString userGameModsEnabledGroup = QStringLiteral("UserGameModsEnabled");
const QString loginRewardsUnlockedGroup = QStringLiteral("LoginRewardsUnlocked");

QString userGroup(UserIdType user)
{
    return QString::number(user);
}

/// Calls `entry` with each key of the user's sub-group of `group` and its value, in the order the
/// settings list the keys, while both groups are open.
template <typename Entry>
void forEachUserEntry(QSettings& settings, const QString& group, UserIdType user, Entry entry)
{
    const GroupOpener outer(settings, group);
    const GroupOpener inner(settings, userGroup(user));
    for (const QString& key : settings.childKeys()) {
        entry(key, settings.value(key));
    }
}

/// A value as the text it was written as: an unquoted "a,b" reads as a list, which is put back
/// together; never a null text, which the settings would take for a missing value once written.
QString textOf(const QVariant& value)
{
    const QString text = value.type() == QVariant::StringList ? value.toStringList().join(',') : value.toString();
    return text.isNull() ? QStringLiteral("") : text;
}

} // namespace

GroupOpener::GroupOpener(QSettings& settings, const QString& group)
    : ScopedAction("Opening Settings Group: " + group.toStdString(), [&settings] { settings.endGroup(); })
{
    settings.beginGroup(group);
}

TickTimePoint readLastUpdateCheck(QSettings& settings)
{
    bool converted = false;
    const qulonglong seconds = settings.value(lastUpdateCheckKey).toULongLong(&converted);
    if (!converted) {
        return TickTimePoint();
    }
    // Every tick count the system clock can hold also fits the 64-bit ticks.
    constexpr auto latest =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();
    if (seconds > static_cast<qulonglong>(latest)) {
        logWarning("The last update check '{}' lies beyond the system clock's range; no update check is assumed.",
                   seconds);
        return TickTimePoint();
    }
    return TickTimePoint(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

OptionalLanguage readPersistedLanguage(QSettings& settings)
{
    const QVariant stored = settings.value(languageKey);
    if (!stored.isValid()) {
        return {};
    }
    try {
        return OptionalLanguage(holvex::fundamentals::language::fromCode(stored.toString().toStdString()));
    } catch (const std::exception& error) {
        logError("Failed to parse persisted language. Error: {}", holvex::logging::outsideText(error.what()));
        return {};
    }
}

void persistLanguage(QSettings& settings, Language language)
{
    settings.setValue(languageKey, QString::fromStdString(holvex::fundamentals::language::toCode(language)));
}

PersistedLanguage persistedLanguage(QSettings& settings)
{
    return PersistedLanguage{[&settings] { return readPersistedLanguage(settings); },
                             [&settings](Language language) { persistLanguage(settings, language); }};
}

std::map<environment::OrvGameId, configuration::EditionName> readLastPlayedEditions(QSettings& settings,
                                                                                   UserIdType user)
{
    std::map<environment::OrvGameId, configuration::EditionName> editions;
    forEachUserEntry(settings, editionsLastPlayedGroup, user, [&](const QString& key, const QVariant& value) {
        if (value.isNull()) {
            return;
        }
        const configuration::EditionName edition(textOf(value));
        if (!editions.emplace(environment::OrvGameId(key), edition).second) {
            logWarning("Discovered a duplicated game edition entry, '{}', of the game '{}' for user '{}'. This entry "
                       "will be ignored.",
                       edition, key, user);
        }
    });
    return editions;
}

std::map<environment::OrvGameId, bool> readGameModsEnabled(QSettings& settings, UserIdType user)
{
    std::map<environment::OrvGameId, bool> enabled;
    forEachUserEntry(settings, userGameModsEnabledGroup, user, [&](const QString& key, const QVariant& value) {
        if (value.isNull()) {
            logWarning("Discovered a mod entry without its enable status in the game '{}' for user '{}'. This entry "
                       "will be ignored.",
                       holvex::logging::outsideText(key.toStdString()), user);
            return;
        }
        if (!enabled.emplace(environment::OrvGameId(key), value.toBool()).second) {
            logWarning("Discovered a duplicated game mod entry, '{}', of the game '{}' for user '{}'. This entry will be "
                       "ignored.",
                       value.toString(), key, user);
        }
    });
    return enabled;
}

void writeGameModEnabled(QSettings& settings, UserIdType user, const environment::OrvGameId& game, bool enabled)
{
    const GroupOpener outer(settings, userGameModsEnabledGroup);
    const GroupOpener inner(settings, userGroup(user));
    settings.setValue(game.toQString(), enabled);
}

void writeLastPlayedEdition(QSettings& settings, UserIdType user, const environment::OrvGameId& game,
                            const configuration::EditionName& edition)
{
    const GroupOpener outer(settings, editionsLastPlayedGroup);
    const GroupOpener inner(settings, userGroup(user));
    settings.setValue(game.toQString(), edition.toQString());
}

Optional<UserIdType> readLastKnownUserId(QSettings& settings)
{
    bool converted = false;
    const UserIdType user = settings.value(lastKnownUserIdKey).toULongLong(&converted);
    if (!converted) {
        logInformation("No user ID in the settings file.");
        return {};
    }
    logInformation("Read user ID '{}' from the settings file.", user);
    return Optional<UserIdType>(user);
}

void writeLastKnownUserId(QSettings& settings, UserIdType user)
{
    settings.setValue(lastKnownUserIdKey, QVariant::fromValue<qulonglong>(user));
}

Optional<bool> readLoginRewardsUnlocked(QSettings& settings, UserIdType user)
{
    const GroupOpener group(settings, loginRewardsUnlockedGroup);
    const QVariant stored = settings.value(userGroup(user));
    return stored.isNull() ? Optional<bool>() : Optional<bool>(stored.toBool());
}

void writeLoginRewardsUnlocked(QSettings& settings, UserIdType user)
{
    const GroupOpener group(settings, loginRewardsUnlockedGroup);
    settings.setValue(userGroup(user), true);
}

} // namespace orv::launcher
