#pragma once
// The game that the launcher stands in front of, as its two files in the game directory describe
// it: "launcher-configuration.json" (game id, store platform, editions, fallback edition) and the
// optional "launcher-language.json" (the language the game was installed in).

#include "foundation/windows/Language.h"
#include "foundation/Optional.h"
#include "foundation/SupportedPlatform.h"
#include "foundation/TracedError.h"
#include "launcher/games/GameIdentifiers.h"

#include <cstdint>
#include <map>
#include <string>

namespace orv::configuration {

/// A game configuration that cannot be read or makes no sense; the message names the file, the key
/// or the value.
class ConfigurationParsingError : public holvex::error_handling::TracedError {
public:
    using TracedError::TracedError;
};

/// Every edition of a game and its executable, relative to the game directory, ordered by name.
using Editions = std::map<EditionName, std::string>;

/// The game's configuration, read once from the game directory.
struct GameEnvironment {
    GameEnvironment(std::uint8_t revision, Editions editions, environment::OrvGameId initialGameId,
                    holvex::fundamentals::SupportedPlatform initialPlatform, EditionName fallbackEdition,
                    holvex::fundamentals::Optional<holvex::fundamentals::language::QuvLanguage> language);

    /// Reads both files of the game directory. Throws ConfigurationParsingError for a game file that
    /// is missing, unreadable or malformed, holvex::json::JsonError for a "revision" that is no
    /// number from 0 to 255, and the platform's own error for an empty "platform". Problems of the
    /// language file are logged and leave the language empty.
    explicit GameEnvironment(const std::string& gameDirectory);

    /// Revision of the game file (1 or 2).
    std::uint8_t revision;
    /// Never empty.
    Editions editions;
    /// The game that the launcher stands in front of.
    environment::OrvGameId initialGameId;
    /// The store through which it is installed.
    holvex::fundamentals::SupportedPlatform initialPlatform;
    /// Started when the frontend cannot be used; not necessarily one of the editions.
    EditionName fallbackEdition;
    /// The installed language, when the language file names one a user may choose.
    holvex::fundamentals::Optional<holvex::fundamentals::language::QuvLanguage> language;
};

} // namespace orv::configuration
