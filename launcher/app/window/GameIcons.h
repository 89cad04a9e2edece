#pragma once
// The launcher window's icon, chosen by the game the launcher stands in front of. The icons are Qt
// resources of this library (resources/icons.qrc).

#include "foundation/Optional.h"
#include "launcher/games/GameData.h"
#include "launcher/games/GameIdentifiers.h"

#include <QString>

namespace orv::launcher_application {

inline const QString nexvalePrimeFemaleIcon = QStringLiteral(":/icons/Nexvale Prime Female");
inline const QString nexvalePrimeMaleIcon = QStringLiteral(":/icons/Nexvale Prime Male");
inline const QString tarnelIcon = QStringLiteral(":/icons/TARNEL");
inline const QString tarnelEmberholdIcon = QStringLiteral(":/icons/TARNEL: Ember Hold");
inline const QString launcherIcon = QStringLiteral(":/icons/ORVlauncher");

/// The icon of the initial game: for the first game the Female icon only when the newest save's body
/// gender is known and Female, else the Male one; the launcher's own icon for any game without one.
QString gameIconResource(const environment::OrvGameId& initialGame,
                         const holvex::fundamentals::Optional<game_handling::GameData>& newestSave);

/// Makes the icons available as resources; a static library's resources are not registered until
/// this runs. Safe to call more than once.
void initialiseGameIconResources();

} // namespace orv::launcher_application
