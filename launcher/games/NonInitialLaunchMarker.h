#pragma once
// The file "non-initial-launch.json" in the launcher's config folder, written just before a game
// other than the initial one is started through a store platform's own launcher, and removed when
// that launch fails. A reader outside the launcher uses it; nothing here reads it back.

#include "foundation/Optional.h"
#include "foundation/SupportedPlatform.h"
#include "launcher/games/GameIdentifiers.h"

#include <QString>

#include <string>

namespace orv::game_handling {

class NonInitialLaunchMarker {
public:
    /// Names the file; touches nothing on disk.
    NonInitialLaunchMarker();

    /// Replaces the file with {"gameId": <game>, "platform": <platform>}. Throws TracedError
    /// "Failed to serialize JSON file '<path>'." when it cannot be written; the pair is recorded
    /// either way.
    void write(const environment::OrvGameId& game, const holvex::fundamentals::SupportedPlatform& platform);

    /// Deletes the file (a missing one counts as deleted; a failure is only logged) and forgets the
    /// pair. Never throws.
    void remove() noexcept;

    const std::string& filePath() const noexcept { return filePath_; }
    /// The game of the last write; empty before it and after remove.
    const holvex::fundamentals::Optional<QString>& gameId() const noexcept { return gameId_; }
    /// The platform of the last write; empty before it and after remove.
    const holvex::fundamentals::Optional<std::string>& platform() const noexcept { return platform_; }

private:
    std::string filePath_;
    holvex::fundamentals::Optional<QString> gameId_;
    holvex::fundamentals::Optional<std::string> platform_;
};

} // namespace orv::game_handling
