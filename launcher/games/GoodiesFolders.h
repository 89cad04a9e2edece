#pragma once
// The goodies folders a store's goodies handler has found, one per game: the first folder found for
// a game stays for the whole run. Opening one shows it in the system's file browser. A detection
// remembers folders on its own thread while the launcher's thread may ask or open: every call
// takes the object's lock.

#include "foundation/SupportedPlatform.h"
#include "launcher/games/GameIdentifiers.h"

#include <map>
#include <mutex>
#include <string>

namespace orv::game_handling {

class GoodiesFolders {
public:
    /// Remembers the folder unless the game has one already.
    void remember(const environment::OrvGameId& game, const std::string& folder);
    bool has(const environment::OrvGameId& game) const;
    /// Opens the game's folder (debug line "Opening goodies directory for '<game>' on <platform>."),
    /// or logs the error "Goodies for game '<game>' on <platform> requested, but none were detected.".
    void open(const environment::OrvGameId& game, const holvex::fundamentals::SupportedPlatform& platform) const;

    std::map<environment::OrvGameId, std::string> folders() const;

private:
    mutable std::mutex mutex_;
    std::map<environment::OrvGameId, std::string> folders_;
};

} // namespace orv::game_handling
