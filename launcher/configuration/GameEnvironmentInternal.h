#pragma once
// How the game environment is read: the game directory's two configuration files, and the parsers
// that turn their JSON objects into the environment, one per revision of the game file, a newer
// revision deriving from the older one. For the tests and the fuzz target of the reading.

#include "launcher/configuration/GameEnvironment.h"

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace orv::configuration::internals {

/// The game file's name in the game directory.
inline constexpr const char* gameConfigurationFileName = "launcher-configuration.json";
/// The language file's name in the game directory.
inline constexpr const char* languageConfigurationFileName = "launcher-language.json";

class ConfigurationParser {
public:
    virtual ~ConfigurationParser() = default;
    /// The environment the two objects describe; throws ConfigurationParsingError for a malformed
    /// game object.
    virtual GameEnvironment parse(const Poco::JSON::Object& game, const Poco::JSON::Object& language) const = 0;
};

/// Revision 1: one edition, "default", which is also the fallback.
class ConfigurationParserR01 : public ConfigurationParser {
public:
    GameEnvironment parse(const Poco::JSON::Object& game, const Poco::JSON::Object& language) const override;

protected:
    static environment::OrvGameId readInitialGameId(const Poco::JSON::Object& game);
    static holvex::fundamentals::SupportedPlatform readInitialPlatform(const Poco::JSON::Object& game);
    static holvex::fundamentals::Optional<holvex::fundamentals::language::QuvLanguage>
    readLanguage(const Poco::JSON::Object& language);
};

/// Revision 2: a list of named editions and a fallback edition.
class ConfigurationParserR02 : public ConfigurationParserR01 {
public:
    GameEnvironment parse(const Poco::JSON::Object& game, const Poco::JSON::Object& language) const override;
};

/// The game object and the language object of the game directory. The language object is empty
/// when the language file is missing, empty or no JSON object (each logged); every failure of the
/// game file throws ConfigurationParsingError.
std::pair<Poco::JSON::Object, Poco::JSON::Object> readConfigurationFiles(const std::string& gameDirectory);

/// The game object's revision: 1 when "revision" is absent or null; holvex::json::JsonError when it
/// is no number (or numeric text) from 0 to 255.
std::uint8_t readRevision(const Poco::JSON::Object& game);

/// The parser of revision 1 or 2; ConfigurationParsingError for any other revision.
std::unique_ptr<ConfigurationParser> createParser(std::uint8_t revision);

} // namespace orv::configuration::internals
