/*
 * Keeps a map from game to folder that a detection fills and the launcher reads. Each method locks
 * the one mutex for itself and calls no other method of the class while holding it, as a
 * std::mutex must not be locked twice by the same thread.
 */
#include "launcher/games/GoodiesFolders.h"

#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "platform/ProcessQueries.h"

namespace orv::game_handling {

void GoodiesFolders::remember(const environment::OrvGameId& game, const std::string& folder)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // emplace leaves an existing entry untouched, so a later folder for the same game is dropped
    // silently.
    folders_.emplace(game, folder);
}

bool GoodiesFolders::has(const environment::OrvGameId& game) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return folders_.count(game) != 0;
}

std::map<environment::OrvGameId, std::string> GoodiesFolders::folders() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return folders_;
}

void GoodiesFolders::open(const environment::OrvGameId& game,
                          const holvex::fundamentals::SupportedPlatform& platform) const
{
    // The folder is copied out under the lock, so that logging and opening run without it and
    // cannot hold up a detection.
    std::string folder;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = folders_.find(game);
        if (found != folders_.end()) {
            folder = found->second;
        }
    }
    if (folder.empty()) {
        holvex::logging::logError("Goodies for game '{}' on {} requested, but none were detected.",
                                  holvex::logging::outsideText(game.toStdString()), platform);
        return;
    }
    holvex::logging::logDebug("Opening goodies directory for '{}' on {}.", holvex::logging::outsideText(game.toStdString()), platform);
    holvex::process_launching::openPath(folder);
}

} // namespace orv::game_handling
