#pragma once
// The work of the update strategies on the two components of an update, the launcher and the
// updater: download them, prefetch and start a new updater copy, check a downloaded update against
// the remote manifests, move it into place and roll a move back. Each operation that changes files
// holds the updater's single-instance lock for its whole duration.
//
// The per-component network work (fetching manifests, downloading files, building the updater copy)
// comes through ComponentManagerServices, so the application wires in the real clients and tests
// their fakes.

#include "foundation/Optional.h"
#include "foundation/ScopedAction.h"
#include "updater/app/ComponentManagerInterface.h"
#include "updater/app/ComponentScheduling.h"
#include "updater/app/UpdaterInstance.h"
#include "updater/app/UpdaterLaunching.h"
#include "updater/fetch/MetadataRetrieval.h"
#include "updater/shared/UpdaterConfiguration.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orv::updater_components {

/// One component updater: the download or the updater copy of one component.
class ComponentUpdateWork {
public:
    virtual ~ComponentUpdateWork() = default;
    virtual bool isUpdateNeeded() = 0;
    /// Downloads what is missing into the download folder and lists the component's downloaded
    /// files; the component updater's result value.
    virtual int downloadComponent() = 0;
    /// Builds the updated component in the prefetch folder; the result value.
    virtual int prefetch() = 0;
    /// Copies the installed component into the prefetch folder; the result value.
    virtual int trampoline() = 0;
    /// Reports the component's byte counter to the handler from now on.
    virtual void connectProgress(holvex::updater_shared::ProgressNotificationHandler& handler) = 0;
};

/// Makes the component updaters of one operation, which share one file downloader.
class ComponentUpdateWorkFactory {
public:
    virtual ~ComponentUpdateWorkFactory() = default;
    virtual std::unique_ptr<ComponentUpdateWork> make(
        std::shared_ptr<holvex::updater_shared::UpdatableComponent> component) = 0;
};

struct ComponentManagerServices {
    /// A manifest client for one operation.
    std::function<std::unique_ptr<holvex::updater_shared::IWebConfigClient>()> makeManifestClient;
    /// The component updaters of one operation.
    std::function<std::unique_ptr<ComponentUpdateWorkFactory>()> makeComponentUpdaters;
    /// Starts the verified updater copy, detached.
    holvex::updater_shared::ProcessStarter startDetached = holvex::updater_shared::launchPlainly;
    std::function<bool(holvex::process_launching::Pid)> bringToForeground =
        holvex::updater_shared::bringWindowsToForeground;
    std::function<bool(const std::string&, const std::string&)> verifyUpdater =
        holvex::updater_metadata::verifyUpdater;
    /// The backend environment whose channel components are updated from; the launcher's when empty.
    std::function<std::string()> environment;
    /// The single-instance guard; the process's when null.
    instance::UpdaterInstance* instance = nullptr;
};

inline constexpr const char* updaterExecutableName = "ORVupdater.exe";

class ComponentManager : public holvex::updater_shared::ComponentManagerInterface {
public:
    /// The configuration and the self-update settings are borrowed and must outlive the manager.
    ComponentManager(const holvex::updater_shared::IUpdaterConfiguration& configuration,
                     const SelfUpdateSettingsFile& selfUpdateSettings, ComponentManagerServices services);

    holvex::fundamentals::ReturnCode downloadAllComponents(
        holvex::updater_shared::IProgressVisualization& visualization) override;
    holvex::fundamentals::ReturnCode prefetchUpdater(holvex::updater_shared::IProgressVisualization& visualization,
                                                     bool startPrefetchedUpdater) override;
    holvex::fundamentals::ReturnCode moveAllComponents(
        holvex::updater_shared::IProgressVisualization& visualization) override;
    bool hasComponent(const std::string& name) const override;
    holvex::fundamentals::ReturnCode checkPendingUpdate() override;
    holvex::fundamentals::ReturnCode rollbackAllComponents(
        holvex::updater_shared::IProgressVisualization& visualization) override;
    void addPostMoveHook(PostMoveHook hook) override;

    const ComponentMap& components() const noexcept { return components_; }

private:
    /// Takes the instance lock for the operation; empty (after the log line) when it cannot, with
    /// `failure` saying why: updaterRunning when another updater holds it, setUpFailed when its
    /// file cannot be written (a full disk must not read as a running updater).
    holvex::fundamentals::Optional<holvex::fundamentals::ScopedAction>
    lockInstance(holvex::fundamentals::ReturnCode& failure);
    holvex::fundamentals::ReturnCode retrieveComponents();
    /// The pending check, with the lock taken (and kept for the move) first.
    holvex::fundamentals::ReturnCode checkPendingUpdateLocked();
    /// Leaves an empty download folder of its own: one with anything in it is renamed and deleted,
    /// and so are those earlier preparations renamed and could not delete.
    void prepareDownloadFolder();
    holvex::fundamentals::ReturnCode updateComponents(holvex::updater_shared::IProgressVisualization& visualization);
    /// Whether a component of either source needs an update (or its manifest could not be had).
    bool anyUpdateAvailable();
    std::string environmentName() const;
    /// Whether a move journal exists or the state says a move was in progress.
    bool interruptedUpdateWaits() const;
    /// Makes the state files exist and say InProgress.
    void markInterruptedUpdate() const;
    /// Finishes or undoes the interrupted move; false after a logged error.
    bool resolveInterruptedUpdate();

    const holvex::updater_shared::IUpdaterConfiguration& configuration_;
    const SelfUpdateSettingsFile& selfUpdateSettings_;
    ComponentManagerServices services_;
    ComponentMap components_;
    /// The instance lock that the pending check took for the move that follows.
    std::unique_ptr<holvex::fundamentals::ScopedAction> heldLock_;
    std::mutex hooksMutex_;
    std::vector<PostMoveHook> postMoveHooks_;
};

} // namespace orv::updater_components
