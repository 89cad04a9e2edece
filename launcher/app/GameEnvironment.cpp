#include "launcher/app/GameEnvironment.h"

#include "launcher/app/ConfigurationParsers.h"

#include <utility>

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
