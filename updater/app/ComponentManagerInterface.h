#pragma once
// The work that the update strategies have done on the components of an update.

#include "foundation/ReturnCode.h"
#include "updater/app/ProgressVisualization.h"

#include <functional>
#include <string>

namespace holvex::updater_shared {

class ComponentManagerInterface {
public:
    using PostMoveHook = std::function<fundamentals::ReturnCode()>;

    virtual ~ComponentManagerInterface() = default;
    virtual fundamentals::ReturnCode downloadAllComponents(IProgressVisualization& visualization) = 0;
    virtual fundamentals::ReturnCode prefetchUpdater(IProgressVisualization& visualization,
                                                     bool startPrefetchedUpdater) = 0;
    virtual fundamentals::ReturnCode moveAllComponents(IProgressVisualization& visualization) = 0;
    virtual bool hasComponent(const std::string& name) const = 0;
    /// The downloaded update checked against the remote manifests.
    virtual fundamentals::ReturnCode checkPendingUpdate() = 0;
    virtual fundamentals::ReturnCode rollbackAllComponents(IProgressVisualization& visualization) = 0;
    /// Runs after every component moved, in the order added, until one answers non-zero.
    virtual void addPostMoveHook(PostMoveHook hook) = 0;
};

} // namespace holvex::updater_shared
