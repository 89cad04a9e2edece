#include "launcher/games/GoodiesFolders.h"

#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "platform/ProcessQueries.h"

namespace orv::game_handling {

void GoodiesFolders::remember(const environment::OrvGameId& game, const std::string& folder)
{
    folders_.emplace(game, folder);
}

bool GoodiesFolders::has(const environment::OrvGameId& game) const
{
    return folders_.count(game) != 0;
}

void GoodiesFolders::open(const environment::OrvGameId& game,
                          const holvex::fundamentals::SupportedPlatform& platform) const
{
    const auto folder = folders_.find(game);
    if (folder == folders_.end()) {
        holvex::logging::logError("Goodies for game '{}' on {} requested, but none were detected.",
                                  holvex::logging::outsideText(game.toStdString()), platform);
        return;
    }
    holvex::logging::logDebug("Opening goodies directory for '{}' on {}.", holvex::logging::outsideText(game.toStdString()), platform);
    holvex::process_launching::openPath(folder->second);
}

} // namespace orv::game_handling
