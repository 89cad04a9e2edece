#pragma once
// The network side of the component manager as the updater program wires it: the manifest client
// and the component updaters over the program's HTTP client.

#include "online/HttpClientManager.h"
#include "updater/app/ComponentManager.h"

namespace orv::updater_components {

/// The configuration and the HTTP client manager are borrowed and must outlive the services.
ComponentManagerServices makeComponentManagerServices(const holvex::updater_shared::IUpdaterConfiguration& configuration,
                                                      holvex::http::HttpClientManager& httpClientManager);

} // namespace orv::updater_components
