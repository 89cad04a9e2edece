/*
 * Turns per-component byte counts into overall progress: construction sums the file sizes and
 * announces the total, slot calls then report the running sum, and destruction closes a run that
 * had begun. The visualisation is held by reference and must outlive the handler.
 */
#include "updater/app/ProgressVisualization.h"

#include "logging/LogTemplate.h"

namespace holvex::updater_shared {

void NullVisualizator::showMessage(const std::string& text, int, int)
{
    logging::logError("{}", text);
}

ProgressNotificationHandler::ProgressNotificationHandler(const orv::updater_components::ComponentMap& components,
                                                         IProgressVisualization& visualization)
    : visualization_(visualization)
{
    std::uint64_t total = 0;
    for (const auto& [name, component] : components) {
        ComponentProgressStruct entry{name, 0, 0};
        for (const auto& file : component->files) {
            entry.totalBytes += file->size;
        }
        total += entry.totalBytes;
        components_.push_back(std::move(entry));
    }
    visualization_.progress(0, total);
}

ProgressNotificationHandler::~ProgressNotificationHandler()
{
    if (started_) {
        visualization_.finished();
    }
}

void ProgressNotificationHandler::handleComponentBytesUpdated(std::uint64_t progress)
{
    std::uint64_t done = 0;
    for (ComponentProgressStruct& entry : components_) {
        if (entry.name == currentComponent_) {
            // The count is absolute for the current component and replaces the old one: with A
            // left at 100, B at 30 yields 130. A name matching no entry changes nothing, yet the
            // sum is still reported.
            entry.bytesDone = progress;
        }
        done += entry.bytesDone;
    }
    if (!started_) {
        started_ = true;
        visualization_.started();
    }
    visualization_.progressed(done);
}

} // namespace holvex::updater_shared
