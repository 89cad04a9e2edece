#include "updater/app/UpdaterServices.h"

#include "logging/LogTemplate.h"
#include "updater/app/UpdatableComponent.h"

namespace orv::updater_components {

namespace {

// Stand-ins until the manifest client and the component updater are wired in: every retrieval
// fails, so no run changes a file.
class NoManifestClient : public holvex::updater_shared::IWebConfigClient {
public:
    holvex::updater_metadata::MetadataRetrievalResult retrieveMetadata(
        const std::shared_ptr<holvex::updater_shared::UpdatableComponent>& component) override
    {
        holvex::logging::logError("No manifest client for component '{}'.", component->id);
        return holvex::updater_metadata::MetadataRetrievalResult::OtherError;
    }
};

class NoComponentUpdate : public ComponentUpdateWork {
public:
    bool isUpdateNeeded() override { return false; }
    int downloadComponent() override { return 3; }
    int prefetch() override { return 3; }
    int trampoline() override { return 3; }
    void connectProgress(holvex::updater_shared::ProgressNotificationHandler&) override {}
};

class NoComponentUpdates : public ComponentUpdateWorkFactory {
public:
    std::unique_ptr<ComponentUpdateWork> make(std::shared_ptr<holvex::updater_shared::UpdatableComponent>) override
    {
        return std::make_unique<NoComponentUpdate>();
    }
};

} // namespace

ComponentManagerServices makeComponentManagerServices(const holvex::updater_shared::IUpdaterConfiguration&,
                                                      holvex::http::HttpClientManager&)
{
    ComponentManagerServices services;
    services.makeManifestClient = [] { return std::make_unique<NoManifestClient>(); };
    services.makeComponentUpdaters = [] { return std::make_unique<NoComponentUpdates>(); };
    return services;
}

} // namespace orv::updater_components
