#pragma once
// Where the updater's long operations report their progress: the visualisation interface, the
// updater's only visualisation (which shows nothing and logs messages), and the handler that turns
// the per-component byte counters of downloads and moves into overall progress.

#include "updater/app/ComponentScheduling.h"

#include <QObject>

#include <cstdint>
#include <string>
#include <vector>

namespace holvex::updater_shared {

class IProgressVisualization {
public:
    virtual ~IProgressVisualization() = default;
    virtual void started() = 0;
    virtual void finished() = 0;
    /// The third argument is not used by the updater's visualisation.
    virtual void showMessage(const std::string& text, int severity, int flags) = 0;
    virtual void progress(std::uint64_t bytesDone, std::uint64_t bytesTotal) = 0;
    virtual void progressed(std::uint64_t bytesDone) = 0;
};

/// Shows nothing: a message is logged at error level, everything else is dropped.
class NullVisualizator : public IProgressVisualization {
public:
    void started() override {}
    void finished() override {}
    void showMessage(const std::string& text, int severity, int flags) override;
    void progress(std::uint64_t, std::uint64_t) override {}
    void progressed(std::uint64_t) override {}
};

struct ComponentProgressStruct {
    std::string name;
    std::uint64_t totalBytes = 0;
    std::uint64_t bytesDone = 0;
};

/// Made for one operation over the component map. Construction reports progress 0 of the sum of
/// every component's file sizes; each update of the current component's counter reports the sum of
/// all counters (the first one also "started"); destruction reports "finished" once started.
class ProgressNotificationHandler : public QObject {
    Q_OBJECT
public:
    ProgressNotificationHandler(const orv::updater_components::ComponentMap& components,
                                IProgressVisualization& visualization);
    ~ProgressNotificationHandler() override;

    void setCurrentComponent(const std::string& name) { currentComponent_ = name; }
    const std::vector<ComponentProgressStruct>& components() const noexcept { return components_; }

public slots:
    void handleComponentBytesUpdated(std::uint64_t progress);

private:
    IProgressVisualization& visualization_;
    std::vector<ComponentProgressStruct> components_;
    std::string currentComponent_;
    bool started_ = false;
};

} // namespace holvex::updater_shared
