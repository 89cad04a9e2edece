#pragma once
// The values that the contexts' native slots and request signals carry, registered with Qt's
// meta-type system so that the main window may relay them through queued connections and tests
// may record them.

#include "foundation/windows/Language.h"
#include "foundation/SupportedPlatform.h"
#include "launcher/games/GameIdentifiers.h"
#include "online/AuthenticationResults.h"

#include <QMetaType>

#include <map>
#include <set>

namespace orv::launcher_frontend {

/// The games that store detection found, per platform.
using DetectedGamesByPlatform = std::map<holvex::fundamentals::SupportedPlatform, std::set<environment::OrvGameId>>;
using GameIdSet = std::set<environment::OrvGameId>;
/// The edition last played, per game.
using LastPlayedEditionsByGame = std::map<environment::OrvGameId, configuration::EditionName>;

/// Registers the types above (under their full and their short names), the authentication results,
/// the language and the game handling's values. Safe to call more than once. The platform has no
/// empty value, so it cannot be a meta-type: relays that carry it use direct connections.
void registerFrontendMetaTypes();

} // namespace orv::launcher_frontend

Q_DECLARE_METATYPE(holvex::fundamentals::language::QuvLanguage)
Q_DECLARE_METATYPE(orv::launcher_frontend::DetectedGamesByPlatform)
Q_DECLARE_METATYPE(orv::launcher_frontend::GameIdSet)
Q_DECLARE_METATYPE(orv::launcher_frontend::LastPlayedEditionsByGame)
