#include "updater/install/LinkPolicy.h"

#include "logging/LogTemplate.h"
#include "platform/ProcessQueries.h"

#include <mutex>

namespace orv::updater_components {

namespace {

std::mutex policyMutex;
std::optional<bool> answer;

} // namespace

bool linksAreFollowed()
{
    std::lock_guard<std::mutex> lock(policyMutex);
    if (!answer) {
        try {
            answer = !holvex::process_launching::isCurrentProcessElevated();
        } catch (const std::exception& error) {
            holvex::logging::logWarning("Whether this run is elevated is unknown; links in the install are not "
                                        "followed. {}",
                                        error.what());
            answer = false;
        }
    }
    return *answer;
}

void setLinksFollowed(std::optional<bool> followed)
{
    std::lock_guard<std::mutex> lock(policyMutex);
    answer = followed;
}

} // namespace orv::updater_components
