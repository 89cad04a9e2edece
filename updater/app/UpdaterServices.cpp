#include "updater/app/UpdaterServices.h"

#include "logging/LogTemplate.h"
#include "updater/app/UpdatableComponent.h"
#include "updater/app/WebConfigClient.h"

namespace orv::updater_components {

namespace {

// A stand-in until the component updater is wired in: nothing is downloaded.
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

ComponentManagerServices makeComponentManagerServices(const holvex::updater_shared::IUpdaterConfiguration& configuration,
                                                      holvex::http::HttpClientManager& httpClientManager)
{
    ComponentManagerServices services;
    services.makeManifestClient = [&configuration, &httpClientManager] {
        return std::make_unique<WebConfigClient>(configuration, httpClientManager);
    };
    services.makeComponentUpdaters = [] { return std::make_unique<NoComponentUpdates>(); };
    return services;
}

} // namespace orv::updater_components
