#include "launcher/configuration/GameEnvironment.h"

#include "launcher/configuration/GameEnvironmentInternal.h"

#include "foundation/files/FileOperations.h"
#include "foundation/files/FileReading.h"
#include "foundation/json/Json.h"
#include "foundation/files/Path.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>

#include <fmt/format.h>

#include <typeinfo>
#include <utility>

namespace orv::configuration::internals {

namespace {

using holvex::fundamentals::Optional;
using holvex::fundamentals::SupportedPlatform;
using holvex::fundamentals::language::QuvLanguage;
using holvex::logging::logError;
using holvex::logging::logInformation;
using holvex::logging::logTrace;

const std::string revisionKey = "revision";
const std::string editionsKey = "editions";
const std::string editionKey = "edition";
const std::string executablePathKey = "executablePath";
const std::string gameIdKey = "gameId";
const std::string platformKey = "platform";
const std::string fallbackKey = "fallback";
const std::string languageCodeKey = "languageCode";

const std::string revisionDescription = "Launcher game configuration revision";
const std::string editionsDescription = "Launcher game configuration editions";
const std::string editionNameDescription = "Launcher game configuration edition name";
const std::string editionExecutableDescription = "Launcher game configuration edition executable path";
const std::string singleExecutableDescription = "Launcher Configuration Executable Path";
const std::string gameIdDescription = "Launcher game configuration initial game ID";
const std::string platformDescription = "Launcher game configuration initial game platform";
const std::string fallbackDescription = "Launcher game configuration fallback edition";
const std::string languageCodeDescription = "Launcher language configuration";

// Type names as the conversion messages print them.
const char* const textTypeName = "std::string";
const char* const revisionTypeName = "std::uint8_t";

const EditionName defaultEdition{QStringLiteral("default")};

/// The value converted the way dynamic JSON values convert (numbers and booleans to their text,
/// numeric texts to numbers with a range check); anything else throws the conversion message.
template <typename T>
T convertField(const Poco::Dynamic::Var& value, const std::string& key, const std::string& description,
               const char* typeName)
{
    try {
        return value.convert<T>();
    } catch (const std::exception& cause) {
        throw ConfigurationParsingError(cause, fmt::format(holvex::json::valueConversionErrorFormat, key, description,
                                                           typeName, holvex::json::toJsonText(value)));
    }
}

/// The field's value, which must be there.
Poco::Dynamic::Var requiredField(const Poco::JSON::Object& object, const std::string& key,
                                        const std::string& description)
{
    if (!object.has(key)) {
        throw ConfigurationParsingError(fmt::format(holvex::json::missingFieldFormat, key, description,
                                                    holvex::json::stringify(object)));
    }
    return object.get(key);
}

std::string readText(const Poco::JSON::Object& object, const std::string& key, const std::string& description)
{
    const Poco::Dynamic::Var value = requiredField(object, key, description);
    // Dynamic values print an object or an array as indented JSON text rather than refuse it.
    const std::type_info& type = value.type();
    if (type == typeid(Poco::JSON::Object) || type == typeid(Poco::JSON::Object::Ptr)
        || type == typeid(Poco::JSON::Array) || type == typeid(Poco::JSON::Array::Ptr)) {
        throw ConfigurationParsingError(fmt::format(holvex::json::valueConversionErrorFormat, key, description,
                                                    textTypeName, holvex::json::toJsonText(value)));
    }
    return convertField<std::string>(value, key, description, textTypeName);
}

QString readQText(const Poco::JSON::Object& object, const std::string& key, const std::string& description)
{
    return QString::fromStdString(readText(object, key, description));
}

} // namespace

environment::OrvGameId ConfigurationParserR01::readInitialGameId(const Poco::JSON::Object& game)
{
    environment::OrvGameId gameId(readQText(game, gameIdKey, gameIdDescription));
    logTrace("Read the initial game ID '{}' from the game configuration file.", gameId);
    return gameId;
}

SupportedPlatform ConfigurationParserR01::readInitialPlatform(const Poco::JSON::Object& game)
{
    SupportedPlatform platform(readText(game, platformKey, platformDescription));
    logTrace("Read the initial game platform '{}' from the game configuration file.", platform);
    return platform;
}

Optional<QuvLanguage> ConfigurationParserR01::readLanguage(const Poco::JSON::Object& language)
{
    if (language.isNull(languageCodeKey)) {
        return {};
    }
    const std::string code =
        convertField<std::string>(language.get(languageCodeKey), languageCodeKey, languageCodeDescription, textTypeName);
    Optional<QuvLanguage> found = holvex::fundamentals::language::allowedLanguageFromCode(code);
    if (found) {
        logTrace("Read the language code '{}' from the language configuration file.",
                 holvex::fundamentals::language::toCode(*found));
    }
    return found;
}

GameEnvironment ConfigurationParserR01::parse(const Poco::JSON::Object& game, const Poco::JSON::Object& language) const
{
    Editions editions{{defaultEdition, readText(game, executablePathKey, singleExecutableDescription)}};
    environment::OrvGameId gameId = readInitialGameId(game);
    SupportedPlatform platform = readInitialPlatform(game);
    return GameEnvironment(1, std::move(editions), std::move(gameId), std::move(platform), defaultEdition,
                           readLanguage(language));
}

GameEnvironment ConfigurationParserR02::parse(const Poco::JSON::Object& game, const Poco::JSON::Object& language) const
{
    const auto revision = convertField<std::uint8_t>(requiredField(game, revisionKey, revisionDescription), revisionKey,
                                                     revisionDescription, revisionTypeName);
    logTrace("Read the revision '{}' from the game configuration file.", revision);

    const Poco::Dynamic::Var editionsValue = requiredField(game, editionsKey, editionsDescription);
    Poco::JSON::Array editionsArray;
    try {
        editionsArray = holvex::json::internals::arrayOf(editionsValue);
    } catch (const std::exception& cause) {
        throw ConfigurationParsingError(cause, fmt::format(holvex::json::notAnArrayFormat, editionsKey,
                                                           editionsDescription,
                                                           holvex::json::toJsonText(editionsValue)));
    }
    logTrace("Read {} editions from the game configuration file.", editionsArray.size());
    if (editionsArray.size() == 0) {
        throw ConfigurationParsingError("The launcher game configuration contains no editions.");
    }

    Editions editions;
    for (unsigned int index = 0; index < editionsArray.size(); ++index) {
        const Poco::Dynamic::Var element = editionsArray.get(index);
        Poco::JSON::Object entry;
        try {
            entry = holvex::json::internals::objectOf(element);
        } catch (const std::exception& cause) {
            throw ConfigurationParsingError(cause, fmt::format(holvex::json::notAnObjectFormat, index,
                                                               editionsDescription, holvex::json::toJsonText(element)));
        }
        EditionName name(readQText(entry, editionKey, editionNameDescription));
        std::string executable = readText(entry, executablePathKey, editionExecutableDescription);
        logTrace("Read '{}' edition that executes '{}' from the game configuration file.", name,
                 holvex::logging::outsideText(executable));
        if (!editions.emplace(name, std::move(executable)).second) {
            throw ConfigurationParsingError(
                fmt::format("The Launcher game configuration contains a duplicate edition '{}'.", name));
        }
    }

    environment::OrvGameId gameId = readInitialGameId(game);
    SupportedPlatform platform = readInitialPlatform(game);
    EditionName fallback(readQText(game, fallbackKey, fallbackDescription));
    logTrace("Read the fallback edition '{}' from the game configuration file.", fallback);
    return GameEnvironment(revision, std::move(editions), std::move(gameId), std::move(platform), std::move(fallback),
                           readLanguage(language));
}

std::pair<Poco::JSON::Object, Poco::JSON::Object> readConfigurationFiles(const std::string& gameDirectory)
{
    const holvex::file_system::Path directory(gameDirectory);

    const holvex::file_system::Path gamePath = directory / gameConfigurationFileName;
    logInformation("Reading the launcher game configuration file '{}'.", gamePath);
    if (!holvex::file_system::fileExists(gamePath)) {
        throw ConfigurationParsingError(
            fmt::format("The launcher game configuration file '{}' doesn't exist.", gamePath));
    }
    const Optional<std::string> gameText = holvex::file_system::readFile(gamePath);
    if (!gameText) {
        throw ConfigurationParsingError(
            fmt::format("Failed to read the launcher game configuration file '{}'.", gamePath));
    }
    Optional<Poco::JSON::Object> game = holvex::json::parseObject(*gameText);
    if (!game) {
        throw ConfigurationParsingError(
            fmt::format("Failed to parse the launcher game configuration file '{}'.", gamePath));
    }

    const holvex::file_system::Path languagePath = directory / languageConfigurationFileName;
    logInformation("Reading the launcher language configuration file '{}'.", languagePath);
    if (!holvex::file_system::fileExists(languagePath)) {
        // Reading it below still tells that there is nothing to read.
        logInformation("The launcher language configuration file doesn't exist.");
    }
    Poco::JSON::Object language;
    const Optional<std::string> languageText = holvex::file_system::readFile(languagePath);
    if (!languageText) {
        logError("The launcher language configuration file did not have any contents.");
    } else if (Optional<Poco::JSON::Object> parsed = holvex::json::parseObject(*languageText)) {
        language = std::move(*parsed);
    } else {
        logError("The launcher language configuration file could not be parsed.");
    }
    return {std::move(*game), std::move(language)};
}

std::uint8_t readRevision(const Poco::JSON::Object& game)
{
    if (game.isNull(revisionKey)) {
        return 1;
    }
    const Poco::Dynamic::Var value = game.get(revisionKey);
    try {
        return value.convert<std::uint8_t>();
    } catch (const std::exception& cause) {
        throw holvex::json::JsonError(cause, fmt::format(holvex::json::valueConversionErrorFormat, revisionKey,
                                                         "Object", revisionTypeName, holvex::json::toJsonText(value)));
    }
}

std::unique_ptr<ConfigurationParser> createParser(std::uint8_t revision)
{
    switch (revision) {
    case 1:
        return std::make_unique<ConfigurationParserR01>();
    case 2:
        return std::make_unique<ConfigurationParserR02>();
    default:
        throw ConfigurationParsingError(
            fmt::format("Failed to determine the launcher configuration parser for the revision {}.", revision));
    }
}

} // namespace orv::configuration::internals

namespace orv::configuration {

namespace {

GameEnvironment readGameEnvironment(const std::string& gameDirectory)
{
    const auto [game, language] = internals::readConfigurationFiles(gameDirectory);
    return internals::createParser(internals::readRevision(game))->parse(game, language);
}

} // namespace

GameEnvironment::GameEnvironment(std::uint8_t revision, Editions editions, environment::OrvGameId initialGameId,
                                 holvex::fundamentals::SupportedPlatform initialPlatform, EditionName fallbackEdition,
                                 holvex::fundamentals::Optional<holvex::fundamentals::language::QuvLanguage> language)
    : revision(revision)
    , editions(std::move(editions))
    , initialGameId(std::move(initialGameId))
    , initialPlatform(std::move(initialPlatform))
    , fallbackEdition(std::move(fallbackEdition))
    , language(std::move(language))
{
}

GameEnvironment::GameEnvironment(const std::string& gameDirectory) : GameEnvironment(readGameEnvironment(gameDirectory))
{
}

} // namespace orv::configuration
