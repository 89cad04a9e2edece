/*
 * Supplies the component manager with factories for its network work. Calling
 * makeComponentUpdaters gives a ComponentUpdaters object, whose make wraps a ComponentUpdater for
 * one component. All works from one such object share its downloader, while a second object gets a
 * downloader of its own. Nothing is created until the manager calls a factory.
 */
#include "updater/app/UpdaterServices.h"

#include "updater/app/ComponentUpdater.h"
#include "updater/fetch/UpdateFileDownloader.h"
#include "updater/fetch/WebConfigClient.h"
#include "updater/shared/UpdatableComponent.h"

#include <QObject>

namespace orv::updater_components {

namespace {

using holvex::updater_shared::IUpdaterConfiguration;
using holvex::updater_shared::ProgressNotificationHandler;
using holvex::updater_shared::UpdatableComponent;

// Adapts ComponentUpdater to the work interface: calls are forwarded, and result codes are passed
// on as plain ints.
class ComponentUpdaterWork : public ComponentUpdateWork {
public:
    // The pointer is copied rather than moved into component_, because updater_ is built from it
    // next and would otherwise receive null.
    ComponentUpdaterWork(std::shared_ptr<UpdatableComponent> component, const IUpdaterConfiguration& configuration,
                         holvex::updater_shared::IFileDownloadClient& downloader,
                         holvex::http::RequestSender& requestSender)
        : component_(component), updater_(component, configuration, downloader, requestSender)
    {
    }

    bool isUpdateNeeded() override { return updater_.isUpdateNeeded(); }
    int downloadComponent() override
    {
        // The URI and the file list are read from the shared component at the time of the call, so
        // changes made to it after construction are seen.
        return static_cast<int>(updater_.downloadComponent(component_->baseUri, component_->downloadedFiles));
    }
    int prefetch() override { return static_cast<int>(updater_.prefetch(component_->baseUri)); }
    int trampoline() override { return static_cast<int>(updater_.trampoline()); }
    void connectProgress(ProgressNotificationHandler& handler) override
    {
        // Qt drops this connection when either the updater or the handler is destroyed, so no
        // explicit disconnect is needed.
        QObject::connect(&updater_, &ComponentUpdater::bytesUpdated, &handler,
                         &ProgressNotificationHandler::handleComponentBytesUpdated);
    }

private:
    std::shared_ptr<UpdatableComponent> component_;
    ComponentUpdater updater_;
};

/// The component updaters of one operation over one file downloader.
class ComponentUpdaters : public ComponentUpdateWorkFactory {
public:
    ComponentUpdaters(const IUpdaterConfiguration& configuration, holvex::http::HttpClientManager& httpClientManager)
        : configuration_(configuration), requestSender_(httpClientManager),
          // The limit set through the manager: the downloads' floor stays below it.
          downloader_(httpClientManager, DownloadPace{}, [&httpClientManager] {
              // The limit is looked up on every call instead of being copied once, so a limit
              // changed later takes effect. The captured manager must outlive the downloader.
              return httpClientManager.threadedClient().sessionPool().bandwidthLimiter().bytesPerSecond();
          })
    {
    }

    std::unique_ptr<ComponentUpdateWork> make(std::shared_ptr<UpdatableComponent> component) override
    {
        // The work is given references to the members here, and downloader_ is destroyed together
        // with this factory.
        return std::make_unique<ComponentUpdaterWork>(std::move(component), configuration_, downloader_,
                                                      requestSender_);
    }

private:
    const IUpdaterConfiguration& configuration_;
    holvex::http::RequestSender& requestSender_;
    UpdateFileDownloader downloader_;
};

} // namespace

ComponentManagerServices makeComponentManagerServices(const IUpdaterConfiguration& configuration,
                                                      holvex::http::HttpClientManager& httpClientManager)
{
    ComponentManagerServices services;
    // Both lambdas capture by reference and construct a new object per call, so nothing is shared
    // between two calls except the configuration and the HTTP client manager.
    services.makeManifestClient = [&configuration, &httpClientManager] {
        return std::make_unique<WebConfigClient>(configuration, httpClientManager);
    };
    services.makeComponentUpdaters = [&configuration, &httpClientManager] {
        return std::make_unique<ComponentUpdaters>(configuration, httpClientManager);
    };
    return services;
}

} // namespace orv::updater_components
