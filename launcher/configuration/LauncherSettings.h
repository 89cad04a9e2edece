#pragma once
// Readers and writers of the launcher's settings file (launcher.ini): the per-user groups of
// last-played editions and enabled mods, the chosen language, the last known user, the instance id
// and the time of the last update check. Each takes the application's settings object first, keeps
// no state and leaves every group it opens closed again.

#include "foundation/windows/Language.h"
#include "foundation/Optional.h"
#include "foundation/ScopedAction.h"
#include "foundation/UserIdType.h"
#include "installation/InstanceId.h"
#include "launcher/configuration/SystemLanguage.h"
#include "launcher/games/GameIdentifiers.h"

#include <QSettings>
#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <ratio>

namespace orv::launcher {

/// Opens a settings group while it lives: begins the group when built and, as the scoped action
/// "Opening Settings Group: <group>", ends it when it goes out of scope. Nested groups take one
/// guard each, the outer one first.
class GroupOpener : public holvex::fundamentals::ScopedAction {
public:
    GroupOpener(QSettings& settings, const QString& group);
};

/// System-clock time in 100-nanosecond ticks since 1970-01-01 UTC.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using TickTimePoint = std::chrono::time_point<std::chrono::system_clock, Ticks>;

/// "lastUpdateCheck" (whole seconds since 1970-01-01 UTC) as a time point; the epoch when it is
/// missing, not an unsigned number, or (after a warning) later than the system clock can hold.
TickTimePoint readLastUpdateCheck(QSettings& settings);

/// "language" as a language code; none when it is missing or (after an error line) unknown. Any
/// known language is answered, supported by the launcher or not.
OptionalLanguage readPersistedLanguage(QSettings& settings);
/// Stores the language's standard code under "language".
void persistLanguage(QSettings& settings, Language language);
/// The stored language of these settings as the start-up's language choice reads and writes it.
PersistedLanguage persistedLanguage(QSettings& settings);

/// The user's last-played edition of each game ("EditionsLastPlayed/<user id>/<game id>"). Keys
/// without a value are skipped.
std::map<environment::OrvGameId, configuration::EditionName> readLastPlayedEditions(QSettings& settings,
                                                                                   holvex::fundamentals::UserIdType user);
/// Stores the user's last-played edition of the game.
void writeLastPlayedEdition(QSettings& settings, holvex::fundamentals::UserIdType user,
                            const environment::OrvGameId& game, const configuration::EditionName& edition);

/// The user's mods switch of each game ("UserGameModsEnabled/<user id>/<game id>"). Keys without a
/// value are skipped with a warning.
std::map<environment::OrvGameId, bool> readGameModsEnabled(QSettings& settings, holvex::fundamentals::UserIdType user);
/// Stores the user's mods switch of the game.
void writeGameModEnabled(QSettings& settings, holvex::fundamentals::UserIdType user, const environment::OrvGameId& game,
                         bool enabled);

/// "lastKnownUserId", when it is there and an unsigned 64-bit number; both outcomes are logged.
holvex::fundamentals::Optional<holvex::fundamentals::UserIdType> readLastKnownUserId(QSettings& settings);
/// Stores the user under "lastKnownUserId".
void writeLastKnownUserId(QSettings& settings, holvex::fundamentals::UserIdType user);

/// Whether the user's login rewards are marked unlocked ("LoginRewardsUnlocked/<user id>"); none
/// when nothing is stored.
holvex::fundamentals::Optional<bool> readLoginRewardsUnlocked(QSettings& settings,
                                                              holvex::fundamentals::UserIdType user);
/// Marks the user's login rewards unlocked.
void writeLoginRewardsUnlocked(QSettings& settings, holvex::fundamentals::UserIdType user);

} // namespace orv::launcher
