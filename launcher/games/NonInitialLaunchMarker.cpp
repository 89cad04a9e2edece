#include "launcher/games/NonInitialLaunchMarker.h"

#include "foundation/files/FileOperations.h"
#include "foundation/json/JsonSerializer.h"
#include "foundation/files/Path.h"
#include "foundation/TracedError.h"
#include "installation/LauncherFolders.h"
#include "logging/LogTemplate.h"

#include <Poco/JSON/Object.h>

#include <fmt/format.h>

#include <exception>

namespace orv::game_handling {

NonInitialLaunchMarker::NonInitialLaunchMarker()
    : filePath_((holvex::file_system::Path(launcher::configDirectory().toStdString())
                 / "non-initial-launch.json")
                    .text())
{
}

void NonInitialLaunchMarker::write(const environment::OrvGameId& game,
                                   const holvex::fundamentals::SupportedPlatform& platform)
{
    // The old file goes first, so a file that cannot be replaced never keeps a stale pair.
    holvex::file_system::deleteFileOrDirectory(filePath_);
    gameId_ = game.toQString();
    platform_ = platform.toString();

    Poco::JSON::Object::Ptr object(new Poco::JSON::Object);
    object->set("gameId", game.toStdString());
    object->set("platform", platform.toString());
    if (!holvex::json::Serializer::Serialize(filePath_, object, true)) {
        throw holvex::error_handling::TracedError(fmt::format("Failed to serialize JSON file '{}'.", filePath_));
    }
}

void NonInitialLaunchMarker::remove() noexcept
{
    try {
        holvex::file_system::deleteFileOrDirectory(filePath_);
    } catch (const std::exception& error) {
        // The delete logs its own failures; only an allocation failure could get here.
        holvex::logging::logError("Could not remove '{}'. Error: {}", filePath_, error.what());
    }
    gameId_.reset();
    platform_.reset();
}

} // namespace orv::game_handling
