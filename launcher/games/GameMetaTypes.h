#pragma once
// Registration of the values that game handling, the frontend and the launcher application pass
// through queued Qt signals.

namespace orv::game_handling {

/// Registers the game id, the edition name and its optional, the online status, and the game data
/// and its optional with Qt's meta-type system under their full names. Safe to call more than once.
void registerGameMetaTypes();

} // namespace orv::game_handling
