/*
 * Puts the game values into Qt's meta-type system by name, so that a queued signal can copy them
 * into an event and hand them to a slot in another thread.
 */
#include "launcher/games/GameMetaTypes.h"

#include "launcher/games/GameData.h"
#include "launcher/games/GameIdentifiers.h"

namespace orv::game_handling {

void registerGameMetaTypes()
{
    qRegisterMetaType<environment::OrvGameId>("orv::environment::OrvGameId");
    qRegisterMetaType<environment::OnlineStatus>("orv::environment::OnlineStatus");
    qRegisterMetaType<configuration::EditionName>("orv::configuration::EditionName");
    // Qt treats each template instance as a type of its own, so registering EditionName does not
    // cover its optional.
    qRegisterMetaType<holvex::fundamentals::Optional<configuration::EditionName>>(
        "holvex::fundamentals::Optional<orv::configuration::EditionName>");
    qRegisterMetaType<GameData>("orv::game_handling::GameData");
    qRegisterMetaType<holvex::fundamentals::Optional<GameData>>(
        "holvex::fundamentals::Optional<orv::game_handling::GameData>");
}

} // namespace orv::game_handling
