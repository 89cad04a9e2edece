/*
 * Passes each reported step name to one process-wide callback; while that is empty, steps go
 * unreported.
 */
#include "updater/install/CrashPointObserver.h"

namespace orv::updater_components {

namespace {

std::function<void(const char*)>& observer()
{
    static std::function<void(const char*)> instance;
    return instance;
}

} // namespace

void setMoveStepObserver(std::function<void(const char* step)> observer)
{
    // The parameter hides the accessor of the same name, hence the full qualification.
    orv::updater_components::observer() = std::move(observer);
}

void moveStepDone(const char* step)
{
    if (observer()) {
        observer()(step);
    }
}

} // namespace orv::updater_components
